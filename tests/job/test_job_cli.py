"""The job on its own: its imports, its usage line, and the rules behind its
labels and progress lines (no server, no Spark)."""

from __future__ import annotations

import ast
import io
import itertools
import os
import pathlib
import subprocess
import sys
import threading
from types import SimpleNamespace

import pytest

from jobs.partitioned_read.console import Progress
from jobs.partitioned_read.drivers import driver_class
from jobs.partitioned_read.errors import Target, describe
from jobs.partitioned_read.partitions import MAX_PARTITIONS, auto_partitions, local_cores
from jobs.partitioned_read.run import partitions_label
from jobs.partitioned_read.spark_status import reporting
from vyn_testing.fixtures import MARIADB_JAR, PG_JAR
from vyn_testing.job_runs import ROOT

JOB = pathlib.Path(ROOT, "jobs")


# -- standing on its own -----------------------------------------------------------

def test_no_job_module_imports_the_testing_package():
    found = []
    for path in sorted(JOB.rglob("*.py")):
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            names = ([a.name for a in node.names] if isinstance(node, ast.Import)
                     else [node.module or ""] if isinstance(node, ast.ImportFrom) else [])
            found += [f"{path.relative_to(ROOT)}: {n}" for n in names if n.split(".")[0] in ("vyn_testing", "tests")]
    assert found == []


def test_the_job_imports_without_the_testing_package(tmp_path):
    # The job alone on the path: a tree with jobs/ and no vyn_testing/.
    (tmp_path / "jobs").symlink_to(JOB)
    code = ("import sys, jobs.partitioned_read.cli, jobs.partitioned_read.run;"
            "assert not [m for m in sys.modules if m.startswith('vyn_testing')]")
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(tmp_path)},
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("command, usage", [
    ([sys.executable, "-S", "-m", "jobs.partitioned_read", "--help"], "usage: python -m jobs.partitioned_read "),
    (["bash", "scripts/demo.sh", "--help"], "usage: scripts/demo.sh "),
], ids=["module", "demo.sh"])
def test_help_names_the_command_that_was_run_and_needs_only_the_standard_library(command, usage):
    # -S: no site-packages, so no host layer, module or pyspark.
    env = {k: v for k, v in os.environ.items() if k != "VYN_JOB_PROG"}
    proc = subprocess.run(command, cwd=ROOT, env={**env, "PYTHON": sys.executable}, capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(usage)
    assert "--output PATH" in proc.stdout


# -- auto: size and cores -----------------------------------------------------------

@pytest.mark.parametrize("rows, cores, expected", [
    (None, 8, None),          # no estimate: the planner decides
    (0, 8, 1),
    (5_000, 8, 1),            # too small to split
    (100_000, 8, 5),          # fewer partitions than cores, none tiny
    (300_000, 15, 15),        # a few hundred thousand rows: every core
    (3_000_000, 15, 15),      # the planner alone would say 3
    (3_000_000, 2, 4),        # 1M rows a partition at most, in whole waves
    (20_000_000, 15, 30),     # 20 rounded up to two waves of 15
    (10**10, 15, MAX_PARTITIONS - MAX_PARTITIONS % 15),
    (10**10, 1000, MAX_PARTITIONS),
])
def test_auto_takes_cores_and_size(rows, cores, expected):
    assert auto_partitions(rows, cores) == expected


def test_auto_never_gives_fewer_partitions_than_cores_nor_tiny_ones():
    for cores in (1, 2, 4, 15, 64):
        for rows in (300_000, 500_000, 1_234_567, 3_000_000, 30_000_000, 300_000_000):
            n = auto_partitions(rows, cores)
            assert n is not None and n >= min(cores, MAX_PARTITIONS, rows // 20_000), (rows, cores)
            assert rows / n >= 20_000 and (n <= cores or n % cores == 0 or n == MAX_PARTITIONS), (rows, cores)


@pytest.mark.parametrize("master, cores", [
    ("local", 1), ("local[3]", 3), ("local[2,4]", 2), ("spark://h:7077", None),
])
def test_local_cores(master, cores):
    assert local_cores(master) == cores


def test_local_star_is_every_core_this_process_may_use():
    assert local_cores("local[*]") == len(os.sched_getaffinity(0))


# -- labels that say what happened ----------------------------------------------------

def plan(n, rows, column="id", method="stride", notes=()):
    return SimpleNamespace(num_partitions=n, estimated_rows=rows, column=column, method=method, notes=notes)


@pytest.mark.parametrize("the_plan, given, rows, label", [
    (plan(8, 1000), 8, 1000, "8 (given)"),
    (plan(6, 1000), None, 1000, "6 (auto: 15 cores)"),
    (plan(1, 0, method="single"), 8, 0, "1 (8 given; the table is empty: one partition reads it)"),
    (plan(1, 500, column=None, method="single"), 8, 500,
     "1 (8 given; no column to split on: one partition reads the whole table)"),
    (plan(3, 3), 8, 3, "3 (8 given; no more partitions than the 3 rows the catalog estimates)"),
    (plan(1, 9, method="single", notes=("the driver cannot load the column's values",)), 8, 9,
     "1 (8 given; the driver cannot load the column's values)"),
])
def test_the_partitions_label_says_why_the_count_is_not_the_one_given(the_plan, given, rows, label):
    assert partitions_label(the_plan, given, "auto: 15 cores", rows) == label


@pytest.mark.parametrize("jar, source, setting, expected", [
    (MARIADB_JAR, "Debian package", None, "org.mariadb.jdbc.Driver"),  # the jar's own class
    (MARIADB_JAR, "Debian package", "com.example.D", "com.example.D"),  # what is set wins
    (MARIADB_JAR, "setting", None, "com.mysql.cj.jdbc.Driver"),         # a named jar is checked, not mended
    (None, "Maven, fetched by Spark", None, "com.mysql.cj.jdbc.Driver"),
])
def test_the_debian_mariadb_jar_brings_its_own_driver_class(jar, source, setting, expected):
    if jar and not os.path.isfile(jar):
        pytest.skip(f"{jar} not installed")
    assert driver_class(jar, source, "com.mysql.cj.jdbc.Driver", setting) == expected


def test_a_postgres_jar_keeps_the_module_class():
    if not os.path.isfile(PG_JAR):
        pytest.skip(f"{PG_JAR} not installed")
    assert driver_class(PG_JAR, "Debian package", "org.postgresql.Driver", None) == "org.postgresql.Driver"


# -- error lines that say what to do ---------------------------------------------------

PG_PASSWORD_HINT = ("set VYN_DB_PASSWORD or PGPASSWORD (or password in the profile), or add a line for it to the "
                    "password file (~/.pgpass or $PGPASSFILE, mode 600)")

@pytest.mark.parametrize("kind, message, line", [
    ("postgres", 'connection failed: connection to server at "db", port 5433 failed: '
                 "fe_sendauth: no password supplied",
     f"no password given for db:5433: fe_sendauth: no password supplied; {PG_PASSWORD_HINT}"),
    # What pgjdbc says where libpq found a password that Spark was not given.
    ("postgres", "The server requested SCRAM-based authentication, but the password is an empty string.",
     "no password given for db:5433: The server requested SCRAM-based authentication, but the password is "
     f"an empty string.; {PG_PASSWORD_HINT}"),
    ("postgres", 'connection failed: connection to server at "db", port 5433 failed: '
                 'FATAL:  database "shopz" does not exist',
     'missing database at db:5433: database "shopz" does not exist; choose one with --conn database=NAME '
     "(or database in the profile); psql -h db -p 5433 -U etl -l lists them"),
    ("mysql", "Unknown database 'shopz'",
     "missing database at db:5433: Unknown database 'shopz'; choose one with --conn database=NAME "
     "(or database in the profile); mysql -h db -P 5433 -u etl -p -e 'SHOW DATABASES' lists them"),
], ids=["no-password", "empty-password", "pg-database", "mysql-database"])
def test_connection_errors_name_the_next_step(kind, message, line):
    assert describe(RuntimeError(message), Target(address="db:5433", kind=kind, user="etl")) == line


STANDBY_HINT = ("on the standby set hot_standby_feedback = on or a larger max_standby_streaming_delay, or read "
                "the primary")
CONFLICT_DETAIL = "User query might have needed to see row versions that must be removed."


# The server's words as psycopg gives them (message, DETAIL and HINT lines)
# and as pgjdbc does (severity first, "  Detail:" lines).
@pytest.mark.parametrize("message, line", [
    (f"terminating connection due to conflict with recovery\nDETAIL:  {CONFLICT_DETAIL}\nHINT:  In a moment you "
     "should be able to reconnect to the database and repeat your command.",
     f"a replay conflict on the standby db:5433 ended the job's session ({CONFLICT_DETAIL}); {STANDBY_HINT}"),
    (f"ERROR: canceling statement due to conflict with recovery\n  Detail: {CONFLICT_DETAIL}",
     f"a replay conflict on the standby db:5433 cancelled a read ({CONFLICT_DETAIL}); {STANDBY_HINT}"),
    ("terminating connection due to idle-in-transaction timeout",
     "the server db:5433 ended the job's session at its idle_in_transaction_session_timeout; raise it for "
     "etl (ALTER ROLE etl SET idle_in_transaction_session_timeout = 0 turns it off)"),
    ("FATAL: terminating connection due to transaction timeout",
     "the server db:5433 ended the job's session at its transaction_timeout; raise it for etl "
     "(ALTER ROLE etl SET transaction_timeout = 0 turns it off)"),
    ("ERROR: canceling statement due to statement timeout",
     "the server db:5433 cancelled a read at its statement_timeout; raise it for etl "
     "(ALTER ROLE etl SET statement_timeout = 0 turns it off)"),
    ('ERROR: invalid snapshot identifier: "00000003-00000008-1"',
     'a partition could not join the read snapshot (invalid snapshot identifier: "00000003-00000008-1"): the '
     "job's session that held it had ended first; see the server's log for why (a timeout of this user's, "
     "or on a standby a replay conflict)"),
    ('ERROR: snapshot "00000003-00000008-1" does not exist',
     'a partition could not join the read snapshot (snapshot "00000003-00000008-1" does not exist): the '
     "job's session that held it had ended first; see the server's log for why (a timeout of this user's, "
     "or on a standby a replay conflict)"),
], ids=["standby-terminated", "standby-cancelled", "idle-timeout", "transaction-timeout", "statement-timeout",
        "snapshot-gone", "snapshot-gone-18"])
def test_a_session_ended_by_the_server_names_the_setting(message, line):
    assert describe(RuntimeError(message), Target(address="db:5433", kind="postgres", user="etl")) == line


# -- progress of a long read -------------------------------------------------------------

class Steps:
    """A read that advances one step each time it is asked."""

    partitions = 4

    def __init__(self) -> None:
        self.states = [(0, None), (1, 1000), (1, 1000), (3, 3000), (4, 4000)]
        self.asked = threading.Semaphore(0)

    def done(self):
        state = self.states.pop(0) if len(self.states) > 1 else self.states[0]
        self.asked.release()
        return state


def test_a_long_read_says_partitions_done_and_rows_so_far():
    status, out = Steps(), io.StringIO()
    # A clock of one second a look.
    with reporting(status, Progress(out), every=1, poll=0.01, clock=itertools.count().__next__):
        for _ in range(8):
            assert status.asked.acquire(timeout=30)
    assert [line.split("] ", 1)[1] for line in out.getvalue().splitlines()] == [
        "read 0 of 4 partitions",
        "read 1 of 4 partitions, 1,000 rows so far",  # said once while nothing changes
        "read 3 of 4 partitions, 3,000 rows so far, 1,000 rows/s",
        "read 4 of 4 partitions, 4,000 rows so far, 1,000 rows/s",
    ]
