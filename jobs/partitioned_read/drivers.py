"""JDBC driver jars: where the job finds one, and what a jar holds."""

from __future__ import annotations

import os
import zipfile

from jobs.partitioned_read.errors import JobError

# Where the JDBC driver comes from when no jar is named: Debian's package,
# else Spark fetches it from Maven (only works online).  For mysql Debian
# has MariaDB's driver (libmariadb-java), which also reads MySQL servers and
# jdbc:mysql: URLs (Connector/J 2.x; 3.x wants permitMysqlScheme), with a
# class of its own.
DEBIAN_JARS = {"postgres": "/usr/share/java/postgresql.jar",
               "mysql": "/usr/share/java/mariadb-java-client.jar"}
MAVEN_PACKAGES = {"postgres": "org.postgresql:postgresql:42.7.4",
                  "mysql": "com.mysql:mysql-connector-j:8.4.0"}


def driver_jar(adapter_type: str, setting: str | None) -> tuple[str | None, str | None, str]:
    """(jar path, Maven coordinates, where it came from) for the JDBC driver."""
    setting = setting or os.environ.get("VYN_JDBC_JAR")
    if setting:
        if not os.path.isfile(setting):
            raise JobError(f"JDBC driver jar not found: {setting}")
        return setting, None, "setting"
    debian = DEBIAN_JARS.get(adapter_type)
    if debian and os.path.isfile(debian):
        return debian, None, "Debian package"
    if adapter_type in MAVEN_PACKAGES:
        return None, MAVEN_PACKAGES[adapter_type], "Maven, fetched by Spark"
    raise JobError(f"no JDBC driver known for {adapter_type!r}; pass --jdbc-jar")


def driver_class(jar: str | None, jar_source: str, module_class: str, setting: str | None) -> str:
    """The driver class Spark is to load: the one set, else the module's,
    except that a Debian jar picked by the job that lacks the module's
    class brings its own (MariaDB's for mysql)."""
    if setting:
        return setting
    if jar and jar_source == "Debian package" and module_class and not _has_class(jar, module_class):
        own = jar_drivers(jar)
        if own:
            return own[0]
    return module_class


def _has_class(jar: str, name: str) -> bool:
    try:
        with zipfile.ZipFile(jar) as z:
            return name.replace(".", "/") + ".class" in z.namelist()
    except (OSError, zipfile.BadZipFile):
        return False


def jar_drivers(jar: str) -> list[str]:
    """The java.sql.Driver classes a jar registers."""
    try:
        with zipfile.ZipFile(jar) as z:
            text = z.read("META-INF/services/java.sql.Driver").decode("utf-8", "replace")
    except (KeyError, OSError, zipfile.BadZipFile):
        return []
    return [ln.strip() for ln in text.splitlines() if ln.strip() and not ln.lstrip().startswith("#")]


def check_driver_in_jar(jar: str, driver: str) -> None:
    """Refuse a driver class the jar lacks, before Spark starts."""
    if not zipfile.is_zipfile(jar):
        raise JobError(f"{jar} is not a readable jar")
    if not _has_class(jar, driver):
        found = jar_drivers(jar)
        has = f" (it has {', '.join(found)})" if found else ""
        raise JobError(f"missing driver class: {driver} is not in {jar}{has}; pass the jar that holds it "
                       "with --jdbc-jar, or its own class with --jdbc-driver")
