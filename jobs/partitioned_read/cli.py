"""The command line: arguments, exit statuses, and the one error line.

Exit status: 0 when the read returned every row, 1 on a failure, 2 on a
usage or profile error, 128 + N on signal N (130 Ctrl-C, 143 SIGTERM).
The commit point decides: once the output is in place the run has
succeeded (0), whatever comes after; before it, a failure that follows a
stop signal is that signal's (a call into the JVM cut short by it fails in
its own words).
Only the standard library is imported before the arguments are parsed, so
``--help`` answers at once.
"""

from __future__ import annotations

import argparse
import logging
import os
import signal
import sys
from typing import NoReturn, Sequence

from jobs.partitioned_read import settings as settings_
from jobs.partitioned_read.errors import EXIT_FAILURE, EXIT_OK, OUTCOME, JobError, UsageError, describe, Target

DEFAULT_ROWS = 300_000
# The usage line names the command that was run: a wrapper script that runs
# the job passes its own name in VYN_JOB_PROG (scripts/demo.sh does).
PROG_ENV = "VYN_JOB_PROG"
PROG = "python -m jobs.partitioned_read"
FORMATS = ("parquet", "orc", "json", "csv", "avro")
MODES = ("error", "overwrite", "append")
CONSISTENCY = ("snapshot", "lock", "none")


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see --help)")


def _partitions(text: str) -> int | str:
    value = settings_.partitions_value(text)
    if value is None:
        raise argparse.ArgumentTypeError(f'must be "auto" or an integer of at least 1, not {text!r}')
    return value


def _size(text: str) -> str:
    if settings_.size_bytes(text) is None:
        raise argparse.ArgumentTypeError(f"must be a size such as 512m or 4g, not {text!r}")
    return text


# What --version names: each part the job runs on, as a path its
# distribution installs.
PARTS = (("vyn.compute.jdbc_utils", "vyn/compute/jdbc_utils"), ("vyn.compute.read_plan", "vyn/compute/read_plan"),
         ("host layer (vyn.adapters)", "vyn/adapters/"), ("pyspark", "pyspark/__init__.py"))


def version_lines() -> str:
    """The job's version (its checkout's pyproject.toml) and the installed
    version of each part, read from the packages' metadata: nothing is
    imported, nothing started."""
    import importlib.metadata
    import tomllib

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    try:
        with open(os.path.join(root, "pyproject.toml"), "rb") as f:
            job = str(tomllib.load(f)["project"]["version"])
    except (OSError, KeyError, tomllib.TOMLDecodeError):
        job = "unknown"
    owners: dict[str, str] = {}
    for dist in importlib.metadata.distributions():
        for file in dist.files or ():
            for _, path in PARTS:
                if str(file).startswith(path):
                    owners.setdefault(path, f"{dist.version} ({dist.metadata['Name']})")
    lines = [f"jobs.partitioned_read {job}"]
    lines += [f"{name} {owners.get(path, 'not installed')}" for name, path in PARTS]
    return "\n".join(lines)


class _Version(argparse.Action):
    def __call__(self, parser: argparse.ArgumentParser, *args: object) -> None:
        print(version_lines(), flush=True)
        parser.exit()


def _rows(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"must be an integer of at least 1, not {text!r}")
    return int(text)


def _columns(text: str) -> tuple[str, ...]:
    names = tuple(n.strip() for n in text.split(","))
    if "" in names:
        raise argparse.ArgumentTypeError(f"must be column names separated by commas, with no empty name: {text!r}")
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        raise argparse.ArgumentTypeError(f"names {', '.join(map(repr, twice))} more than once")
    return names


def _condition(text: str) -> str:
    if not text.strip():
        raise argparse.ArgumentTypeError("must be a SQL condition, not empty")
    return text


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    p = _Parser(prog=os.environ.get(PROG_ENV) or PROG, allow_abbrev=False,
                description="Plan a balanced partitioned JDBC read with vyn.compute.read_plan and run it on Spark.")
    p.add_argument("--partitions", type=_partitions, metavar="N|auto",
                   help="numPartitions of the read, as Sqoop's --num-mappers (default auto: from the table's size "
                        "and the cores)")
    p.add_argument("--rows", type=_rows, metavar="N",
                   help=f"rows to seed in the embedded server's demo table (default {DEFAULT_ROWS:,}; "
                        "only without --profile and --conn)")
    out = p.add_argument_group("output (default: count the rows read, keep nothing)")
    out.add_argument("--output", metavar="PATH",
                     help="write what was read to the directory PATH (as Sqoop's --target-dir), moved into "
                          "place only when the write and its row count check succeed")
    out.add_argument("--format", choices=FORMATS,
                     help="file format of --output (default parquet; avro needs Spark's avro package)")
    out.add_argument("--incremental", metavar="COLUMN",
                     help="append only the rows past the last run's high-water mark of COLUMN (an integer, "
                          "date or timestamp that only grows: an append-only key or an insert time); the "
                          "first run reads everything, the mark is kept in PATH (see docs/job.md); as Sqoop's "
                          "--incremental append --check-column COLUMN")
    out.add_argument("--mode", choices=MODES,
                     help="when PATH exists: error (default: refuse), overwrite (replaced only on "
                          "success), append (files added)")
    own = p.add_argument_group("your own database (instead of the embedded server)")
    own.add_argument("--profile", metavar="FILE",
                     help="TOML file: credentials keys (type, host, port, database, user, "
                          "password, ...), an optional [read] table with the options below and an optional "
                          "[spark] table of Spark settings")
    own.add_argument("--conn", action="append", default=[], metavar="KEY=VALUE",
                     help="a credentials setting, e.g. --conn type=postgres --conn host=db "
                          "(repeatable; overrides the profile). A password given in neither is taken from "
                          "$VYN_DB_PASSWORD, then for postgres from $PGPASSWORD and the password file "
                          "($PGPASSFILE, else ~/.pgpass) as libpq reads them; the planner and Spark get the "
                          "same one")
    own.add_argument("--schema", help="schema (default: public for postgres, the database for mysql)")
    own.add_argument("--table", help="table to read (default orders)")
    p.add_argument("--consistency", choices=CONSISTENCY,
                   help="snapshot: planning, count(*) and every partition read one state (PostgreSQL; the "
                        "default there); lock: hold LOCK TABLES ... READ on the table for the whole read, "
                        "writers wait (MySQL/MariaDB); none: each partition reads at its own moment (the "
                        "default on MySQL/MariaDB)")
    p.add_argument("--partition-column", metavar="NAME",
                   help="skip detection and use this column (as Sqoop's --split-by)")
    p.add_argument("--columns", type=_columns, metavar="A,B,...",
                   help="read only these columns, named as the table has them (as Sqoop's --columns); an unknown "
                        "name is refused with the table's columns")
    p.add_argument("--where", type=_condition, metavar="CONDITION",
                   help="read only the rows CONDITION selects (as Sqoop's --where): your own SQL, run as it is "
                        "with the connecting user's rights, inside every partition's query, the planning "
                        "statements and the count check")
    p.add_argument("--jdbc-jar", metavar="PATH",
                   help="JDBC driver jar (default: $VYN_JDBC_JAR, then Debian's "
                        "/usr/share/java/postgresql.jar, then Maven through Spark when online)")
    p.add_argument("--jdbc-driver", metavar="CLASS",
                   help="driver class for Spark, replacing the module's (e.g. org.mariadb.jdbc.Driver)")
    spark = p.add_argument_group("Spark")
    spark.add_argument("--master", default="local[*]", metavar="URL",
                       help="Spark master, as spark-submit's --master (default local[*]; spark://HOST:PORT for a "
                            "standalone cluster)")
    spark.add_argument("--executor-cores", type=_rows, metavar="N",
                       help="cores per executor on a cluster, as spark-submit's --executor-cores")
    spark.add_argument("--executor-memory", type=_size, metavar="SIZE",
                       help="memory per executor on a cluster, e.g. 1g, as spark-submit's --executor-memory")
    spark.add_argument("--driver-memory", type=_size, metavar="SIZE",
                       help="the driver's heap (spark.driver.memory, as spark-submit's --driver-memory), e.g. 4g; "
                            "in local mode it runs every task "
                            "(default: sized from the machine's memory and the partitions read at once, see "
                            "docs/job.md)")
    spark.add_argument("--conf", action="append", default=[], metavar="KEY=VALUE",
                       help="a Spark setting, as spark-submit's --conf (repeatable; overrides the profile's "
                            "[spark] table); the job's own (spark.master, spark.jars, ...) are refused")
    spark.add_argument("--driver-host", default="127.0.0.1", metavar="ADDRESS",
                       help="the address executors reach the driver at (default 127.0.0.1)")
    p.add_argument("--engine", choices=("spark", "local"), default="spark",
                   help="spark (default): Spark's JDBC reader, on this machine or a cluster (--master); local: "
                        "on this machine without a JVM, each partition read by an Arrow-native driver into its "
                        "own file (PostgreSQL: ADBC, MySQL/MariaDB: ConnectorX; see docs/job.md)")
    p.add_argument("--docker", action="store_true",
                   help="Docker mode: loopback hosts in the URL become host.docker.internal")
    p.add_argument("--plan-only", action="store_true", help="print the plan, do not start Spark")
    p.add_argument("--verbose", action="store_true",
                   help="show Spark's own warnings, and the full traces of an error")
    p.add_argument("--quiet", action="store_true",
                   help="no progress lines and no tables: only the warning, note and error lines and one "
                        "result line (the plan with --plan-only)")
    p.add_argument("--version", action=_Version, nargs=0, help="print the versions of the job and its parts, "
                                                                "and exit")
    return p.parse_args(argv)


def exit_on_signals() -> None:
    """Make Ctrl-C raise KeyboardInterrupt and SIGTERM and SIGHUP raise
    SystemExit(128 + N), so cleanups run.

    Python installs its Ctrl-C handler only when SIGINT is at its default at
    startup; started with SIGINT ignored (as a non-interactive shell starts
    a command with &) the job would never see it, so it is installed here.
    A second SIGTERM or SIGHUP while the first one's cleanup runs is
    ignored.  A SIGHUP ignored at startup (nohup) stays ignored.  Each
    handler records its signal in ``OUTCOME`` first.  Main thread only.
    """
    def interrupt(signum: int, frame: object) -> None:
        OUTCOME.stopped_by(signum)
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupt)

    def handler(signum: int, frame: object) -> None:
        OUTCOME.stopped_by(signum)
        for s in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        raise SystemExit(128 + signum)

    for s in (signal.SIGTERM, signal.SIGHUP):
        if s == signal.SIGHUP and signal.getsignal(s) == signal.SIG_IGN:
            continue
        signal.signal(s, handler)


def chosen_consistency(given: str | None, kind: str) -> str:
    """``--consistency`` for a server of ``kind``: the default when not given
    (a snapshot on PostgreSQL, none on MySQL/MariaDB), or a usage error where
    the server cannot give what was asked."""
    if kind == "postgres":
        if given == "lock":
            raise UsageError("--consistency lock is for MySQL/MariaDB; PostgreSQL reads one snapshot without "
                             "blocking writers: use --consistency snapshot (the default) or none")
        return given or "snapshot"
    if given == "snapshot":
        raise UsageError("MySQL/MariaDB cannot share a snapshot between the partitions' sessions: use "
                         "--consistency lock (holds LOCK TABLES ... READ, writers wait for the whole read) "
                         "or --consistency none (the default: not a snapshot)")
    return given or "none"


def _check_incremental(args: argparse.Namespace, chosen: settings_.Settings) -> None:
    """--incremental with the flags it needs, and none it would ignore."""
    if args.output is None:
        raise UsageError("--incremental keeps each run's rows and its mark in --output PATH, which is not given")
    if args.mode is not None:
        raise UsageError(f"--incremental adds each run's new rows to --output as a batch of its own; "
                         f"leave --mode {args.mode} out")
    if chosen.credentials is None:
        raise UsageError("--incremental reads your own database (--profile or --conn): the embedded server is "
                         "a new one, with the same demo rows, at each run")
    column = chosen.read.partition_column
    if column is not None and column != args.incremental:
        raise UsageError(f"--incremental {args.incremental} splits each run's window on {args.incremental}; "
                         f"the partition column {column} cannot be another: leave it out")


def _say_error(message: str, details: str = "", kind: str = "error") -> None:
    try:
        if details:
            sys.stderr.write(details if details.endswith("\n") else details + "\n")
        print(f"{kind}: {message}", file=sys.stderr, flush=True)
    except OSError:
        pass


def _stopped(signum: int) -> int:
    """The end of a run that ``signum`` stopped: before the commit point its
    error line and 128 + N; after it a success, the signal mentioned."""
    if OUTCOME.committed:
        _say_error(f"{signal.Signals(signum).name} arrived after the output was committed: the run succeeded, "
                   "only its cleanup was cut short", kind="note")
        return EXIT_OK
    _say_error("interrupted" if signum == signal.SIGINT else f"stopped by signal {signum}")
    return 128 + signum


def _failed(message: str, details: str, status: int) -> int:
    """The end of a run that failed with ``message``, unless the commit point
    or a stop signal decides it."""
    if OUTCOME.committed:
        _say_error(f"{message} (after the output was committed: the run succeeded)", kind="warning")
        return EXIT_OK
    if OUTCOME.signal is not None:
        return _stopped(OUTCOME.signal)
    _say_error(message, details)
    return status


def main(argv: Sequence[str] | None = None) -> int:
    OUTCOME.reset()
    exit_on_signals()
    verbose = False
    try:
        args = parse_args(argv)
        verbose = args.verbose
        flags = {k: getattr(args, k) for k in settings_.READ_KEYS}
        chosen = settings_.load(args.profile, args.conn, flags, args.conf)
        if args.rows is not None and chosen.credentials is not None:
            raise UsageError("--rows seeds the embedded server's demo table and does not apply to a database "
                             "named by --profile or --conn; leave it out")
        for flag in ("format", "mode"):
            if args.output is None and getattr(args, flag) is not None:
                raise UsageError(f"--{flag} applies to --output, which is not given")
        if args.quiet and args.verbose:
            raise UsageError("--quiet and --verbose ask for opposite things; give one of them")
        if args.output is not None and args.plan_only:
            raise UsageError("--output writes what a read returns; --plan-only reads nothing")
        if args.incremental is not None:
            _check_incremental(args, chosen)
        if args.engine == "local":
            from jobs.partitioned_read.local_engine import check_options

            check_options(args.format, args.master, {"--jdbc-jar": args.jdbc_jar, "--jdbc-driver": args.jdbc_driver})
        consistency = chosen_consistency(args.consistency, (chosen.credentials or {}).get("type", "postgres"))
        output = None
        if args.output is not None:
            from jobs.partitioned_read.output import OutputTarget

            output = OutputTarget.checked(args.output, args.format or FORMATS[0],
                                          "incremental" if args.incremental else args.mode or MODES[0])
        if not verbose:
            # py4j reports a broken call through logging; the error line says enough.
            logging.getLogger().addHandler(logging.NullHandler())
        from jobs.partitioned_read.console import Progress
        from jobs.partitioned_read.run import RunOptions, run

        # spark-submit's rule: a flag wins over --conf.
        deploy = {"spark.executor.cores": args.executor_cores, "spark.executor.memory": args.executor_memory,
                  "spark.driver.memory": args.driver_memory}
        run(RunOptions(chosen, rows=args.rows or DEFAULT_ROWS, docker=args.docker, output=output,
                       plan_only=args.plan_only, verbose=verbose, master=args.master, quiet=args.quiet,
                       progress=Progress(open(os.devnull, "w") if args.quiet else None),
                       deploy={**chosen.spark, **{k: str(v) for k, v in deploy.items() if v}},
                       driver_host=args.driver_host,
                       consistency=consistency, incremental=args.incremental, columns=args.columns,
                       where=args.where, engine=args.engine))
        if OUTCOME.signal is not None and not OUTCOME.committed:
            # A stop signal whose exception something on the way swallowed
            # (raised inside a finalizer, say): the run was still asked to stop.
            return _stopped(OUTCOME.signal)
        if OUTCOME.signal is not None:  # held while the output was committed
            _say_error(f"{signal.Signals(OUTCOME.signal).name} arrived while the output was committed: the "
                       "commit was completed first, and the run succeeded", kind="note")
        return EXIT_OK
    except KeyboardInterrupt:
        return _stopped(signal.SIGINT)
    except SystemExit as e:
        if isinstance(e.code, int) and e.code > 128:
            return _stopped(e.code - 128)
        raise
    except JobError as e:
        return _failed(str(e), e.details if verbose else "", e.status)
    except Exception as e:  # outside the translated part: still one line
        import traceback

        return _failed(describe(e, Target()), "".join(traceback.format_exception(e)) if verbose else "",
                       EXIT_FAILURE)
