"""The main job: a parallel Spark JDBC read planned by vyn.compute.jdbc_utils.

    python -m jobs.partitioned_read [--partitions N] [--rows N]
    python -m jobs.partitioned_read --profile mydb.toml [--table T]
    python -m jobs.partitioned_read --conn type=postgres --conn host=db ...

With no connection given it starts a throwaway PostgreSQL server, seeds
public.orders and reads that.  Then, for the chosen table:
credentials -> build_jdbc_config -> auto_detect_partition_column ->
estimate_partition_bounds -> spark.read.jdbc(url, table, column, lowerBound,
upperBound, numPartitions, properties) on a local[*] session, and prints
the plan, each partition's row count, and the total against SELECT count(*).
Exit status: 0 when the read returned every row, 1 on any error (reported
as one line), 130 when interrupted.
"""

from __future__ import annotations

import argparse
import logging
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import tomllib
import zipfile
from contextlib import ExitStack, contextmanager
from typing import Any, Iterator, Sequence

import vyn.compute.jdbc_utils as jdbc_utils
from vyn.adapters.contracts.connection import Credentials, is_secret_key

from jobs.embedded_postgres import (DEMO_SCHEMA, DEMO_TABLE, Unavailable, exit_on_signals,
                                    running_postgres, seed_demo_table, terminate)
from jobs.sql_names import quoted_name

DEFAULT_PARTITIONS = 4
DEFAULT_ROWS = 300_000

# Where the JDBC driver comes from when no jar is named: Debian's package,
# else Spark fetches it from Maven (only works online).
DEBIAN_JARS = {"postgres": "/usr/share/java/postgresql.jar"}
MAVEN_PACKAGES = {"postgres": "org.postgresql:postgresql:42.7.4",
                  "mysql": "com.mysql:mysql-connector-j:8.4.0"}


class JobError(Exception):
    """A failure with a message meant for the user as it is."""


# -- progress and tables -------------------------------------------------

class Progress:
    """Timestamped progress lines on stderr; a live timer on a terminal."""

    def __init__(self, stream=sys.stderr) -> None:
        self.stream = stream
        self.t0 = time.monotonic()
        self.live = stream.isatty()
        self._lock = threading.Lock()
        self._ticking = False

    def _stamp(self) -> str:
        return f"[{time.monotonic() - self.t0:6.1f}s]"

    def say(self, message: str) -> None:
        with self._lock:
            clear = "\r\033[K" if self._ticking else ""
            try:
                print(f"{clear}{self._stamp()} {message}", file=self.stream, flush=True)
            except OSError:
                pass  # a closed stderr must not stop the job, nor its cleanup

    @contextmanager
    def step(self, message: str) -> Iterator[None]:
        start = time.monotonic()
        stamp = self._stamp()
        done = threading.Event()

        def tick() -> None:
            while not done.wait(0.25):
                with self._lock:
                    self._ticking = True
                    self.stream.write(f"\r{stamp} {message} ... {time.monotonic() - start:.1f}s")
                    self.stream.flush()

        if self.live:
            ticker = threading.Thread(target=tick, daemon=True)
            ticker.start()
        else:
            self.say(f"{message} ...")
        outcome = "failed"
        try:
            yield
            outcome = "done"
        finally:
            done.set()
            line = f"{message}: {outcome} in {time.monotonic() - start:.1f}s"
            if self.live:
                ticker.join()
                with self._lock:
                    self._ticking = False
                    print(f"\r\033[K{self._stamp()} {line}", file=self.stream, flush=True)
            else:
                self.say(line)


def render_table(rows: Sequence[Sequence[str]], header: Sequence[str] | None = None) -> str:
    """An ASCII table; a row of None draws a rule."""
    body = [list(map(str, r)) for r in rows if r is not None]
    cols = len(header or body[0])
    widths = [max(len(r[i]) for r in ([list(header)] if header else []) + body) for i in range(cols)]
    rule = "+" + "+".join("-" * (w + 2) for w in widths) + "+"

    def line(r: Sequence[str]) -> str:
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"

    out = [rule]
    if header:
        out += [line(header), rule]
    for r in rows:
        out.append(rule if r is None else line(r))
    out.append(rule)
    return "\n".join(out)


def masked(properties: dict[str, Any]) -> dict[str, str]:
    return {k: ("****" if v else "(empty)") if is_secret_key(k) else str(v) for k, v in properties.items()}


# -- the partition column, explained --------------------------------------

RULES = (
    "rule 1: the table's single-column primary key",
    "rule 2: the first integer column named id or *_id",
    "rule 3: the first timestamp/date column",
    "rule 4: the first integer column",
)


def explain_choice(adapter: Any, schema: str, table: str, column: str) -> str:
    """Which detection rule yields ``column``: for display only.

    The module returns just the name; this re-applies the rules to the same
    metadata the module reads, through its own helpers.
    """
    pk = jdbc_utils._get_primary_key_column(adapter, schema, table)
    columns = jdbc_utils._get_table_columns(adapter, schema, table)
    types = dict(columns)
    is_int, is_time = jdbc_utils._is_integer_type, jdbc_utils._is_timestamp_type
    candidates = (
        [pk] if pk else [],
        [n for n, t in columns if (n.lower() == "id" or n.lower().endswith("_id")) and is_int(t)],
        [n for n, t in columns if is_time(t)],
        [n for n, t in columns if is_int(t)],
    )
    for rule, names in zip(RULES, candidates):
        if names:
            kind = f" ({types[column]})" if column in types else ""
            if names[0] == column:
                return f"{rule}{kind}"
            break
    return "chosen by the module (not re-derived here)"


# -- connection settings -------------------------------------------------

def _scalar(text: str) -> Any:
    return int(text) if text.isdigit() else text


def load_settings(args: argparse.Namespace) -> tuple[dict[str, Any] | None, dict[str, Any]]:
    """(credentials settings or None for the embedded server, read options)."""
    settings: dict[str, Any] = {}
    options: dict[str, Any] = {}
    if args.profile:
        try:
            with open(args.profile, "rb") as f:
                profile = tomllib.load(f)
        except OSError as e:
            raise JobError(f"cannot read profile {args.profile}: {e.strerror}") from None
        except tomllib.TOMLDecodeError as e:
            raise JobError(f"profile {args.profile} is not valid TOML: {e}") from None
        read = profile.pop("read", {})
        if not isinstance(read, dict):
            raise JobError(f"profile {args.profile}: [read] must be a table")
        settings.update(profile)
        options.update(read)
    for item in args.conn or ():
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise JobError(f"--conn takes KEY=VALUE, not {item!r}")
        settings[key] = _scalar(value)
    for key in ("schema", "table", "partitions", "partition_column", "jdbc_jar", "jdbc_driver"):
        value = getattr(args, key)
        if value is not None:
            options[key] = value
    if not settings:
        return None, options
    if "type" not in settings:
        raise JobError("the connection settings need a type (postgres or mysql)")
    if "password" not in settings and os.environ.get("VYN_DB_PASSWORD"):
        settings["password"] = os.environ["VYN_DB_PASSWORD"]
    return settings, options


def open_adapter(credentials: Credentials):
    if credentials.type == "postgres":
        from vyn.adapters.postgres import PostgresAdapter
        return PostgresAdapter(credentials)
    if credentials.type == "mysql":
        from vyn.adapters.mysql import MySQLAdapter
        return MySQLAdapter(credentials, type_name="mysql")
    raise JobError(f"this job reads from postgres or mysql (MariaDB too), not {credentials.type!r}")


# -- Spark ---------------------------------------------------------------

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


def jar_drivers(jar: str) -> list[str]:
    """The java.sql.Driver classes a jar registers."""
    try:
        with zipfile.ZipFile(jar) as z:
            text = z.read("META-INF/services/java.sql.Driver").decode("utf-8", "replace")
    except (KeyError, OSError, zipfile.BadZipFile):
        return []
    return [ln.strip() for ln in text.splitlines() if ln.strip() and not ln.lstrip().startswith("#")]


def check_driver_in_jar(jar: str, driver: str) -> None:
    try:
        with zipfile.ZipFile(jar) as z:
            present = driver.replace(".", "/") + ".class" in z.namelist()
    except (OSError, zipfile.BadZipFile):
        raise JobError(f"{jar} is not a readable jar") from None
    if not present:
        found = jar_drivers(jar)
        hint = f"; it has {', '.join(found)}: pass --jdbc-driver {found[0]}" if found else ""
        raise JobError(f"driver class {driver} is not in {jar}{hint}")


def find_java() -> str:
    home = os.environ.get("JAVA_HOME")
    if home and os.access(os.path.join(home, "bin", "java"), os.X_OK):
        return os.path.join(home, "bin", "java")
    java = shutil.which("java")
    if not java:
        raise JobError("Java not found: Spark needs Java 17 "
                       "(apt-get install openjdk-17-jre-headless, or set JAVA_HOME)")
    return java


_LOG4J = """\
rootLogger.level = {level}
rootLogger.appenderRef.stderr.ref = console
# The gateway's logger at the root's level keeps Spark from announcing a
# shell log level of its own.
logger.gateway.name = org.apache.spark.api.python.PythonGatewayServer
logger.gateway.level = {level}
appender.console.type = Console
appender.console.name = console
appender.console.target = SYSTEM_ERR
appender.console.layout.type = PatternLayout
appender.console.layout.pattern = spark %p %c{{1}}: %m%n
"""


def start_spark(jar: str | None = None, packages: str | None = None, verbose: bool = False,
                app: str = "vyn-partitioned-read"):
    """A quiet local[*] session bound to the loopback interface.

    The JVM's own output goes to a log file unless ``verbose``; when the JVM
    does not come up, the log's last error line becomes the message.
    """
    find_java()
    try:
        from pyspark import SparkConf, SparkContext
        from pyspark.java_gateway import launch_gateway
        from pyspark.sql import SparkSession
    except ImportError:
        raise JobError("pyspark is not installed (pip install pyspark)") from None
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    work = tempfile.mkdtemp(prefix="vyn-spark-")
    log4j = os.path.join(work, "log4j2.properties")
    with open(log4j, "w") as f:
        f.write(_LOG4J.format(level="warn" if verbose else "off"))
    conf = (SparkConf().setMaster("local[*]").setAppName(app)
            .set("spark.ui.enabled", "false")
            .set("spark.ui.showConsoleProgress", "false")
            .set("spark.sql.shuffle.partitions", "4")
            .set("spark.driver.host", "127.0.0.1")
            .set("spark.driver.bindAddress", "127.0.0.1")
            .set("spark.driver.extraJavaOptions", f"-Dlog4j.configurationFile=file:{log4j}")
            .set("spark.local.dir", work))
    if jar:
        conf.set("spark.jars", jar)
    if packages:
        conf.set("spark.jars.packages", packages)

    log_path = os.path.join(work, "jvm.log")
    # SparkContext installs a SIGINT handler that calls into the JVM from
    # inside a pending call; plain KeyboardInterrupt is what we want.
    previous_sigint = signal.getsignal(signal.SIGINT)
    gateway = None
    try:
        with open(log_path, "ab") as log:
            redirect = {} if verbose else {"stdout": log, "stderr": log}
            gateway = launch_gateway(conf, popen_kwargs=redirect)
        SparkContext(conf=conf, gateway=gateway)
        spark = SparkSession.builder.getOrCreate()
    except Exception as e:
        if gateway is not None:
            _end_gateway(gateway, graceful=False)
            _forget_gateway()
        problem = _jvm_problem(log_path)
        shutil.rmtree(work, ignore_errors=True)
        if packages:
            raise JobError(f"Spark could not fetch {packages} (offline?): install the driver jar "
                           f"and pass --jdbc-jar{'; ' + problem if problem else ''}") from e
        if problem:
            raise JobError(f"Spark did not start: {problem}") from e
        raise
    except BaseException:
        if gateway is not None:
            _end_gateway(gateway, graceful=False)
            _forget_gateway()
        shutil.rmtree(work, ignore_errors=True)
        raise
    finally:
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, previous_sigint)
    spark._vyn_work_dir = work
    return spark


def _jvm_problem(log_path: str) -> str:
    try:
        with open(log_path, errors="replace") as f:
            lines = [ln.strip() for ln in f if ln.strip()]
    except OSError:
        return ""
    for line in reversed(lines):
        if not line.startswith("at ") and ("Exception" in line or "Error" in line or "unresolved" in line):
            return line
    return ""


def _end_gateway(gateway, graceful: bool) -> None:
    proc = getattr(gateway, "proc", None)
    if graceful:
        try:
            gateway.shutdown()
        except Exception:
            pass
    terminate(proc, timeout=20)


def _forget_gateway() -> None:
    """Let a later session start a JVM of its own."""
    from pyspark import SparkContext

    SparkContext._gateway = None
    SparkContext._jvm = None
    SparkContext._active_spark_context = None


def stop_spark(spark, graceful: bool = True) -> None:
    """Stop the session and its JVM, so nothing outlives the caller.

    ``graceful=False`` (after an interrupt, when a call into the JVM may be
    half done) skips the orderly stop and ends the JVM process.
    """
    from pyspark import SparkContext

    gateway = SparkContext._gateway
    if graceful:
        try:
            spark.stop()
        except Exception:
            graceful = False
    if gateway is not None:
        _end_gateway(gateway, graceful)
    _forget_gateway()
    shutil.rmtree(getattr(spark, "_vyn_work_dir", ""), ignore_errors=True)


def _stops_spark(spark):
    """An ExitStack exit callback: stop Spark, gracefully unless interrupted."""
    def exit_(exc_type, exc, tb) -> bool:
        stop_spark(spark, graceful=exc_type is None or issubclass(exc_type, Exception))
        return False
    return exit_


def partitioned_read(spark, url: str, properties: dict[str, Any], dbtable: str, column: str,
                     lower: int, upper: int, partitions: int):
    return spark.read.jdbc(url, dbtable, column=column, lowerBound=lower, upperBound=upper,
                           numPartitions=partitions,
                           properties={k: str(v) for k, v in properties.items()})


def partition_counts(df) -> list[int]:
    """Rows per partition of ``df``, in partition order (one Spark job)."""
    from pyspark.sql.functions import spark_partition_id

    counts = dict(df.groupBy(spark_partition_id().alias("p")).count().collect())
    return [counts.get(i, 0) for i in range(df.rdd.getNumPartitions())]


# -- errors --------------------------------------------------------------

def _one_line(text: str) -> str:
    return " ".join(str(text).split())


def _java_root(throwable) -> str:
    seen = 0
    while throwable.getCause() is not None and seen < 20:
        throwable, seen = throwable.getCause(), seen + 1
    message = throwable.getMessage()
    name = throwable.getClass().getSimpleName()
    return f"{message} ({name})" if message else name


def describe_error(exc: BaseException) -> str:
    """One line for the user, without a Java or Python stack."""
    java = getattr(exc, "java_exception", None) or getattr(exc, "_origin", None)
    if java is not None:
        try:
            return _one_line(_java_root(java))
        except Exception:
            pass
    name = type(exc).__name__
    if name.endswith("Exception") and type(exc).__module__.startswith("pyspark"):
        return _one_line(str(exc).splitlines()[0] if str(exc) else name)
    if type(exc).__module__.startswith("pymysql") and len(exc.args) == 2:
        return _one_line(f"{exc.args[1]} (MySQL error {exc.args[0]})")
    text = str(exc).strip().splitlines()[0] if str(exc).strip() else name
    if isinstance(exc, (JobError, Unavailable)):
        return _one_line(text)
    cause = exc.__cause__
    if cause is not None and str(cause).strip() and str(cause).strip().splitlines()[0] not in text:
        text = f"{text}: {describe_error(cause)}"
    if type(exc).__module__.startswith(("psycopg", "vyn")) or name == "VynRuntimeError":
        return _one_line(text)
    return _one_line(f"{name}: {text}")


# -- the job -------------------------------------------------------------

def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="python -m jobs.partitioned_read",
        description="Plan a partitioned JDBC read with vyn.compute.jdbc_utils and run it on Spark.")
    p.add_argument("--partitions", type=int, metavar="N",
                   help=f"numPartitions of the read (default {DEFAULT_PARTITIONS})")
    p.add_argument("--rows", type=int, default=DEFAULT_ROWS, metavar="N",
                   help=f"rows to seed in the embedded server's demo table (default {DEFAULT_ROWS:,})")
    own = p.add_argument_group("your own database (instead of the embedded server)")
    own.add_argument("--profile", metavar="FILE",
                     help="TOML file: credentials keys (type, host, port, database, user, "
                          "password, ...) and an optional [read] table with the options below")
    own.add_argument("--conn", action="append", metavar="KEY=VALUE",
                     help="a credentials setting, e.g. --conn type=postgres --conn host=db "
                          "(repeatable; overrides the profile; VYN_DB_PASSWORD supplies a missing password)")
    own.add_argument("--schema", help="schema (default: public for postgres, the database for mysql)")
    own.add_argument("--table", help=f"table to read, a plain name (default {DEMO_TABLE})")
    p.add_argument("--partition-column", metavar="NAME", help="skip detection and use this column")
    p.add_argument("--jdbc-jar", metavar="PATH",
                   help="JDBC driver jar (default: $VYN_JDBC_JAR, then Debian's "
                        "/usr/share/java/postgresql.jar, then Maven through Spark when online)")
    p.add_argument("--jdbc-driver", metavar="CLASS",
                   help="driver class for Spark, replacing the module's (e.g. org.mariadb.jdbc.Driver)")
    p.add_argument("--docker", action="store_true",
                   help="Docker mode: loopback hosts in the URL become host.docker.internal")
    p.add_argument("--plan-only", action="store_true", help="print the plan, do not start Spark")
    p.add_argument("--verbose", action="store_true", help="show Spark's own warnings")
    args = p.parse_args(argv)
    if args.partitions is not None and args.partitions < 1:
        p.error("--partitions must be at least 1")
    if args.rows < 1:
        p.error("--rows must be at least 1")
    return args


def run(args: argparse.Namespace, progress: Progress) -> int:
    started = time.monotonic()
    settings, options = load_settings(args)
    partitions = int(options.get("partitions") or DEFAULT_PARTITIONS)
    with ExitStack() as stack:
        if settings is None:
            with progress.step("starting the embedded PostgreSQL server"):
                server = stack.enter_context(running_postgres(progress=progress.say))
            settings = {"type": "postgres", **server.settings()}
            source = f"embedded PostgreSQL {server.version} on {server.host}:{server.port}"
            seed_rows = args.rows
        else:
            source = f"{settings['type']} at {settings.get('host', 'localhost')}"
            seed_rows = None
        credentials = Credentials(**settings)
        adapter = stack.enter_context(open_adapter(credentials))
        schema = options.get("schema") or (settings.get("database") if credentials.type == "mysql"
                                           else DEMO_SCHEMA)
        table = options.get("table") or DEMO_TABLE
        if not schema:
            raise JobError("no schema to read from: pass --schema (or, for mysql, a database)")
        # Every name in SQL the job sends goes quoted, as the plain name it is.
        quoted_table = quoted_name(credentials.type, schema, table)
        if seed_rows is not None:
            with progress.step(f"seeding {schema}.{table} with {seed_rows:,} rows"):
                seed_demo_table(adapter, seed_rows, schema, table)

        jdbc_utils.set_docker_mode(args.docker)
        url, properties = jdbc_utils.build_jdbc_config(credentials)

        with progress.step(f"planning the read of {schema}.{table}"):
            _, result = adapter.execute(f"SELECT count(*) FROM {quoted_table}")
            expected = int(result.rows[0][0])
            column = options.get("partition_column")
            if column:
                why = "given with --partition-column"
            else:
                column = jdbc_utils.auto_detect_partition_column(adapter, schema, table)
                if column is None:
                    raise JobError(f"no partition column found in {schema}.{table} (no primary key, "
                                   "id, timestamp or integer column): pass --partition-column")
                why = explain_choice(adapter, schema, table, column)
            # The bounds take names as SQL writes them; detection takes plain names.
            lower, upper = jdbc_utils.estimate_partition_bounds(
                adapter, *(quoted_name(credentials.type, n) for n in (schema, table, column)))

        driver = options.get("jdbc_driver")
        plan = [("source", source), ("table", f"{schema}.{table} ({expected:,} rows)"),
                ("JDBC URL", url)]
        for key, value in masked(properties).items():
            if key == "driver" and driver and driver != value:
                value = f"{driver} (module: {value})"
            plan.append((f"property {key}", value))
        plan += [("partition column", column), ("why", why),
                 ("bounds", f"lowerBound={lower}, upperBound={upper}"),
                 ("numPartitions", str(partitions))]
        if args.docker:
            plan.append(("Docker mode", "on: the URL is for Spark workers in containers"))

        if args.plan_only:
            print(render_table(plan))
            return 0

        jar, packages, jar_source = driver_jar(credentials.type, options.get("jdbc_jar"))
        spark_properties = dict(properties)
        if driver:
            spark_properties["driver"] = driver
        if jar and spark_properties.get("driver"):
            check_driver_in_jar(jar, str(spark_properties["driver"]))
        plan.insert(3, ("JDBC driver", f"{jar or packages} ({jar_source})"))
        print(render_table(plan), flush=True)

        with progress.step("starting Spark (local[*])"):
            spark = start_spark(jar, packages, verbose=args.verbose)
            stack.push(_stops_spark(spark))
        with progress.step(f"reading {schema}.{table} through JDBC in {partitions} partitions"):
            read_started = time.monotonic()
            # Spark sends dbtable as written and quotes the column itself.
            df = partitioned_read(spark, url, spark_properties, quoted_table, column,
                                  lower, upper, partitions)
            counts = partition_counts(df)
            read_seconds = time.monotonic() - read_started

        total = sum(counts)
        rows: list[Any] = []
        for i, n in enumerate(counts):
            share = n / total if total else 0.0
            rows.append((f"partition {i}", f"{n:,}", f"{share:6.1%} " + "#" * round(share * 40)))
        verdict = "= SELECT count(*)" if total == expected else f"!= SELECT count(*) = {expected:,}"
        rows += [None, ("total", f"{total:,}", verdict), None,
                 ("elapsed", f"{read_seconds:.1f}s", "Spark read (including schema lookup)")]
        rows.append(("", f"{time.monotonic() - started:.1f}s", "whole job"))
        print(render_table(rows, header=("partition", "rows", "share")), flush=True)
        if total != expected:
            raise JobError(f"Spark read {total:,} rows but SELECT count(*) says {expected:,}")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    exit_on_signals()
    if not args.verbose:
        # py4j reports a broken call through logging; the error line says enough.
        logging.getLogger().addHandler(logging.NullHandler())
    progress = Progress()
    try:
        return run(args, progress)
    except KeyboardInterrupt:
        print("error: interrupted", file=sys.stderr)
        return 130
    except SystemExit as e:
        if isinstance(e.code, int) and e.code > 128:
            print(f"error: stopped by signal {e.code - 128}", file=sys.stderr)
        raise
    except Exception as e:
        print(f"error: {describe_error(e)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
