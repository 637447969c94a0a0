"""Where the job reads from: the profile and the command line, checked
before anything starts.

A profile is TOML: credentials keys at the top level and optional
``[read]`` and ``[spark]`` tables.  ``--conn KEY=VALUE`` overrides a
credentials key, the read flags override ``[read]``, ``--conf KEY=VALUE``
a ``[spark]`` key.  Every key is checked for its type and
range, unknown keys are named, and the credentials' required keys depend
on their type.

The password is resolved here, once, and the same value goes to the
planner's connection and to Spark's: otherwise libpq would find one that
the JDBC driver never sees.  In order: --conn, the profile,
VYN_DB_PASSWORD, and for PostgreSQL what libpq reads, PGPASSWORD and then
the password file (PGPASSFILE, else ~/.pgpass).  An empty value counts as
none, as it does for libpq.
"""

from __future__ import annotations

import datetime
import os
import re
import stat
import sys
import tomllib
from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

from jobs.partitioned_read.errors import ProfileError

SSLMODES = ("disable", "allow", "prefer", "require", "verify-ca", "verify-full")

# The credentials keys each type reads, and which of them must be set.
CREDENTIAL_KEYS = {
    "postgres": ("host", "port", "database", "user", "password", "sslmode"),
    "mysql": ("host", "port", "database", "user", "password"),
}
REQUIRED_KEYS = ("database", "user")

READ_KEYS = ("schema", "table", "partitions", "partition_column", "jdbc_jar", "jdbc_driver")


def is_secret_key(key: str) -> bool:
    """The host layer's rule for secret keys (imported on first use, so that
    --help needs only the standard library)."""
    from vyn.adapters.contracts.connection import is_secret_key as rule

    return bool(rule(key))


def masked(properties: dict[str, Any]) -> dict[str, str]:
    return {k: ("****" if v else "(empty)") if is_secret_key(k) else str(v) for k, v in properties.items()}


@dataclass(frozen=True)
class ReadOptions:
    schema: str | None = None
    table: str | None = None
    partitions: int | str = "auto"  # "auto": from the table's size and the cores
    partition_column: str | None = None
    jdbc_jar: str | None = None
    jdbc_driver: str | None = None


@dataclass(frozen=True)
class Settings:
    credentials: dict[str, Any] | None  # None: the embedded server
    read: ReadOptions
    password_from: str = ""  # where the password came from ("": none found)
    spark: dict[str, str] = field(default_factory=dict)  # Spark settings: [spark], then --conf


# -- Spark's own settings ----------------------------------------------------

# Settings the job makes itself, each with the option that sets it (if any):
# one given beside them would undo the read's set-up.
JOB_SPARK_KEYS = {
    "spark.master": "--master",
    "spark.app.name": "",
    "spark.jars": "--jdbc-jar",
    "spark.jars.packages": "--jdbc-jar",
    "spark.driver.host": "--driver-host",
    "spark.driver.bindAddress": "--driver-host",
    "spark.local.dir": "",
}
# A size as Spark reads one (JavaUtils.byteStringAs); no unit is MiB for
# the memory settings.
_SIZE = re.compile(r"(\d+)(b|k|kb|m|mb|g|gb|t|tb|p|pb)?", re.I)
_UNIT = {"b": 1, "k": 2**10, "m": 2**20, "g": 2**30, "t": 2**40, "p": 2**50}
SIZE_KEYS = ("spark.driver.memory", "spark.executor.memory")


def size_bytes(text: str) -> int | None:
    """A memory size such as ``512m`` or ``4g`` in bytes (a bare number is
    MiB, as for spark.driver.memory); None when it is not one."""
    m = _SIZE.fullmatch(text.strip())
    if m is None:
        return None
    return int(m[1]) * _UNIT[(m[2] or "m")[0].lower()]


def _spark_value(where: str, key: str, value: Any) -> str:
    """``value`` of the Spark setting ``key`` as Spark takes it (a string),
    refused where the job sets ``key`` itself or it cannot be a value."""
    if key in JOB_SPARK_KEYS:
        option = JOB_SPARK_KEYS[key]
        instead = f"; use {option}" if option else ""
        raise ProfileError(f"{where}: {key} is set by the job itself{instead}")
    if isinstance(value, bool):
        value = "true" if value else "false"
    if isinstance(value, (int, float)):
        value = str(value)
    if not isinstance(value, str):
        raise ProfileError(f"{where}: {key} must be a string, number or boolean, not {_type_name(value)}")
    if key in SIZE_KEYS and size_bytes(value) is None:
        raise ProfileError(f"{where}: {key} must be a size such as 512m or 4g, not {value!r}")
    return value


def _flat(table: dict[str, Any], prefix: str = "") -> dict[str, Any]:
    """A TOML table's keys joined with dots: ``spark.driver.memory = "4g"``
    unquoted in TOML is a nested table."""
    out: dict[str, Any] = {}
    for key, value in table.items():
        if isinstance(value, dict):
            out.update(_flat(value, f"{prefix}{key}."))
        else:
            out[prefix + key] = value
    return out


def spark_settings(section: Any, where: str, conf: Sequence[str]) -> dict[str, str]:
    """The Spark settings of a profile's ``[spark]`` table (``section``),
    with ``--conf KEY=VALUE`` items over them, checked."""
    if not isinstance(section, dict):
        raise ProfileError(f"{where}: spark must be a table ([spark]), not {section!r}")
    # Spark's keys all begin with "spark.", which a key in [spark] may leave
    # out: [spark.sql] and spark.sql.x = ... inside [spark] then mean the same.
    named = {key if key.startswith("spark.") else "spark." + key: value for key, value in _flat(section).items()}
    found = {key: _spark_value(f"{where} [spark]", key, value) for key, value in named.items()}
    for item in conf:
        key, sep, value = item.partition("=")
        if not sep or not key.strip():
            raise ProfileError(f"--conf takes KEY=VALUE, not {item!r}")
        found[key.strip()] = _spark_value("--conf", key.strip(), value)
    return found


# -- checks of one value -----------------------------------------------------

def _text(value: Any) -> str | None:
    return None if isinstance(value, str) and value else "a non-empty string"


def _any_text(value: Any) -> str | None:
    return None if isinstance(value, str) else "a string"


def _port(value: Any) -> str | None:
    ok = isinstance(value, int) and not isinstance(value, bool) and 1 <= value <= 65535
    return None if ok else "an integer from 1 to 65535"


def _sslmode(value: Any) -> str | None:
    return None if value in SSLMODES else "one of " + ", ".join(SSLMODES)


def partitions_value(value: Any) -> int | str | None:
    """``value`` as a partition count ("auto" or an int >= 1), else None."""
    if value == "auto":
        return "auto"
    if isinstance(value, str) and value.isdigit():
        value = int(value)
    if isinstance(value, int) and not isinstance(value, bool) and value >= 1:
        return value
    return None


def _partitions(value: Any) -> str | None:
    return None if partitions_value(value) is not None else '"auto" or an integer of at least 1'


CHECKS: dict[str, Callable[[Any], str | None]] = {
    "type": _text, "host": _text, "port": _port, "database": _text, "user": _text,
    "password": _any_text, "sslmode": _sslmode,
    "schema": _text, "table": _text, "partitions": _partitions, "partition_column": _text,
    "jdbc_jar": _text, "jdbc_driver": _text,
}


# TOML's names for what a profile value can be; bool before int, datetime
# before date (subclasses).
_TOML_TYPES: tuple[tuple[type, str], ...] = (
    (str, "a string"), (bool, "a boolean"), (int, "an integer"), (float, "a float"),
    (list, "an array"), (dict, "a table"), (datetime.datetime, "a date-time"),
    (datetime.date, "a date"), (datetime.time, "a time"),
)


def _type_name(value: Any) -> str:
    return next((name for kind, name in _TOML_TYPES if isinstance(value, kind)), type(value).__name__)


def _check(where: str, key: str, value: Any) -> None:
    wanted = CHECKS[key](value)
    if wanted is not None:
        # A secret's value stays out of the message (and so out of job logs).
        shown = _type_name(value) if is_secret_key(key) else repr(value)
        raise ProfileError(f"{where}: {key} must be {wanted}, not {shown}")


# -- loading -----------------------------------------------------------------

def _read_profile(path: str) -> dict[str, Any]:
    try:
        with open(path, "rb") as f:
            profile = tomllib.load(f)
            mode = os.fstat(f.fileno()).st_mode
    except OSError as e:
        raise ProfileError(f"profile {path}: cannot read it: {e.strerror}") from None
    except tomllib.TOMLDecodeError as e:
        raise ProfileError(f"profile {path}: not valid TOML: {e}") from None
    secrets = sorted(k for k, v in profile.items() if is_secret_key(k) and v)
    if secrets and stat.S_IMODE(mode) & 0o077:
        print(f"warning: profile {path} holds a {secrets[0]} and is open to group or others "
              f"(mode {stat.S_IMODE(mode):04o}): chmod 600 {path}", file=sys.stderr, flush=True)
    return profile


def _unknown(where: str, keys: list[str], known: tuple[str, ...]) -> None:
    if keys:
        raise ProfileError(f"{where}: unknown key{'s' if len(keys) > 1 else ''} {', '.join(sorted(keys))} "
                           f"(known: {', '.join(known)})")


def load(profile: str | None, conn: list[str], flags: dict[str, Any], conf: Sequence[str] = ()) -> Settings:
    """The checked settings: ``profile`` (a path or None), ``--conn`` items,
    the read flags given on the command line (None when not given) and
    ``--conf`` items."""
    credentials: dict[str, Any] = {}
    origin: dict[str, str] = {}
    read: dict[str, Any] = {}
    spark: dict[str, Any] = {}
    where = ""
    if profile:
        loaded = _read_profile(profile)
        where = f"profile {profile}"
        spark = loaded.pop("spark", {})
        section = loaded.pop("read", {})
        if not isinstance(section, dict):
            raise ProfileError(f"{where}: read must be a table ([read]), not {section!r}")
        _unknown(f"{where} [read]", [k for k in section if k not in READ_KEYS], READ_KEYS)
        for key, value in section.items():
            _check(f"{where} [read]", key, value)
        read.update(section)
        credentials.update(loaded)
        origin.update(dict.fromkeys(loaded, where))
    for item in conn:
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise ProfileError(f"--conn takes KEY=VALUE, not {item!r}")
        credentials[key] = int(value) if key == "port" and value.isdigit() else value
        origin[key] = "--conn"
    for key, value in flags.items():
        if value is not None:
            _check("--" + key.replace("_", "-"), key, value)
            read[key] = value
    options = ReadOptions(**{**read, "partitions": partitions_value(read.get("partitions", "auto"))})
    spark_conf = spark_settings(spark, where, conf)
    if not credentials:
        return Settings(None, options, spark=spark_conf)

    kind = credentials.get("type")
    if kind is None:
        raise ProfileError('the connection settings need a type ("postgres" or "mysql")')
    if kind not in CREDENTIAL_KEYS:
        raise ProfileError(f'{origin["type"]}: type must be "postgres" or "mysql" (MariaDB too), not {kind!r}')
    known = ("type",) + CREDENTIAL_KEYS[kind]
    for where in sorted(set(origin.values())):
        _unknown(where, [k for k in credentials if origin[k] == where and k not in known], known)
    for key, value in credentials.items():
        _check(origin[key], key, value)
    missing = [k for k in REQUIRED_KEYS if k not in credentials]
    if missing:
        where = " and ".join(sorted(set(origin.values())))
        raise ProfileError(f"{where}: {kind} credentials need {' and '.join(missing)}")
    password_from = _resolve_password(credentials, origin.get("password", ""))
    return Settings(credentials, options, password_from, spark_conf)


# -- the password ------------------------------------------------------------

PASSWORD_ENV = "VYN_DB_PASSWORD"


def _resolve_password(credentials: dict[str, Any], given_in: str) -> str:
    """Sets ``credentials["password"]`` from the first source that has one
    (see the module's docstring); returns that source's name, "" for none."""
    if credentials.get("password"):
        return given_in
    credentials.pop("password", None)
    found: list[tuple[str, str | None]] = [(PASSWORD_ENV, os.environ.get(PASSWORD_ENV))]
    if credentials["type"] == "postgres":
        found.append(("PGPASSWORD", os.environ.get("PGPASSWORD")))
    for source, value in found:
        if value:
            credentials["password"] = value
            return source
    if credentials["type"] == "postgres":
        path = os.environ.get("PGPASSFILE") or os.path.join(os.path.expanduser("~"), ".pgpass")
        value = _password_from_file(path, credentials)
        if value:
            credentials["password"] = value
            return f"password file {path}"
    return ""


def _pgpass_field(line: str, value: str) -> str | None:
    """The rest of ``line`` after its first field, if that field matches
    ``value``; libpq's rule, character by character: "*" alone matches
    anything, "\\" makes the next character plain."""
    if line.startswith("*:"):
        return line[2:]
    i = j = 0
    while i < len(line):
        escaped = line[i] == "\\"
        if escaped:
            i += 1
            if i == len(line):
                return None
        if line[i] == ":" and j == len(value) and not escaped:
            return line[i + 1:]
        if j == len(value) or line[i] != value[j]:
            return None
        i, j = i + 1, j + 1
    return None


def _password_from_file(path: str, credentials: dict[str, Any]) -> str | None:
    """The password of the first line of libpq's password file ``path``
    (host:port:database:user:password) that matches ``credentials``; None
    when none does, or the file is missing, not a plain file, or open to
    group or others (which libpq refuses too)."""
    # Checked before it is opened, as libpq does: a FIFO or a device is
    # never read (PGPASSFILE=/dev/null turns the file off).
    try:
        mode = os.stat(path).st_mode
        if not stat.S_ISREG(mode):
            return None
        if stat.S_IMODE(mode) & 0o077:
            print(f"warning: password file {path} is open to group or others (mode {stat.S_IMODE(mode):04o}), "
                  f"so it is not read (libpq ignores it too): chmod 600 {path}", file=sys.stderr, flush=True)
            return None
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().split("\n")
    except OSError:
        return None
    # libpq's defaults for what is not set.
    wanted = (str(credentials.get("host") or "localhost"), str(credentials.get("port") or 5432),
              str(credentials["database"]), str(credentials["user"]))
    for line in lines:
        rest: str | None = line.rstrip("\r\n")
        if not rest or rest.startswith("#"):
            continue
        for value in wanted:
            rest = _pgpass_field(rest, value) if rest is not None else None
        if rest is not None:
            # The password ends at the first ":" that is not escaped.
            password, i = [], 0
            while i < len(rest) and rest[i] != ":":
                if rest[i] == "\\" and i + 1 < len(rest):
                    i += 1
                password.append(rest[i])
                i += 1
            return "".join(password)
    return None
