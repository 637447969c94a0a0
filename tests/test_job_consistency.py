"""The job's --consistency, run as a user runs it, under a writer that keeps
an invariant (vyn_testing/writers.py): with a snapshot (PostgreSQL) or the
table lock (MariaDB) every run writes exactly the seeded count and sum;
without one a count that moved is a warning with both figures, not a
failure.  VYN_JOB_SNAPSHOT_RUNS sets the runs per engine (default 3; 20
for the full proof): each run is a job of its own, with its own JVM."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys

import pytest

from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, require_spark
from vyn_testing.job_runs import JOB_TIMEOUT, cells, conn_args, only_error_line, run_job
from vyn_testing.writers import Writer

ROWS = 5_000
BALANCE = 1_000
TABLE = "vyn_job_accounts"
RUNS = int(os.environ.get("VYN_JOB_SNAPSHOT_RUNS", "3"))
NUMBERS = {"postgres": f"generate_series(1, {ROWS}) AS s(g)",
           "mariadb": f"(SELECT seq AS g FROM seq_1_to_{ROWS}) AS s"}
WARNING = re.compile(r"warning: (read|written) ([\d,]+) rows but SELECT count\(\*\) said ([\d,]+); "
                     r"the read is not a snapshot \(--consistency none\) and the table changed while it was read")

# Count and sum of bal of each Parquet directory given, in one JVM.
READ_BACK = """
import json, sys
from pyspark.sql import SparkSession, functions as F
spark = SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false").getOrCreate()
try:
    for path in sys.argv[1:]:
        n, total = spark.read.parquet(path).agg(F.count("*"), F.sum("bal")).first()
        print(json.dumps([n, total]))
finally:
    spark.stop()
"""


def read_back(paths: list[str]) -> list[tuple[int, int]]:
    proc = subprocess.run([sys.executable, "-c", READ_BACK, *paths], capture_output=True, text=True,
                          timeout=JOB_TIMEOUT, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return [tuple(json.loads(line)) for line in proc.stdout.splitlines() if line.startswith("[")]


@pytest.fixture
def accounts(engine):
    """Each engine in turn, its accounts table seeded afresh."""
    engine.run(f"DROP TABLE IF EXISTS {TABLE}")
    engine.run(f"CREATE TABLE {TABLE} (id integer PRIMARY KEY, bal bigint NOT NULL)")
    engine.run(f"INSERT INTO {TABLE} SELECT 2 * g - 1, {BALANCE} FROM {NUMBERS[engine.name]}")
    engine.analyze(TABLE)
    try:
        yield engine
    finally:
        engine.run(f"DROP TABLE IF EXISTS {TABLE}")


def _job(engine, *args: str):
    return run_job(*conn_args(engine.settings()), "--table", TABLE, "--partitions", "4", *args)


@pytest.mark.spark
def test_every_run_in_one_snapshot_writes_the_invariant(accounts, tmp_path, capsys):
    require_spark(PG_JAR, MARIADB_JAR)
    engine = accounts
    consistency = "lock" if engine.name == "mariadb" else "snapshot"
    writer = Writer(engine.connect, TABLE, ROWS)
    writer.start()
    paths = []
    try:
        for i in range(RUNS):
            path = str(tmp_path / f"run{i}")
            proc = _job(engine, "--output", path, "--consistency", consistency)
            assert proc.returncode == 0, proc.stderr[-3000:]
            assert writer.error is None, writer.error
            table = cells(proc.stdout)
            assert table["consistency"][0].startswith(f"{consistency}:")
            assert table["total"][:2] == [f"{ROWS:,}", "= SELECT count(*)"]
            assert "warning:" not in proc.stdout
            paths.append(path)
    finally:
        writer.stop.set()
        writer.join(30)
    assert writer.error is None, writer.error
    assert read_back(paths) == [(ROWS, ROWS * BALANCE)] * RUNS
    assert writer.commits > RUNS  # the writer went on beside the runs
    with capsys.disabled():
        print(f"\n{engine.name}: {RUNS} job runs with --consistency {consistency} wrote exactly "
              f"{ROWS:,} rows and the sum ({writer.commits} commits by the writer)")


@pytest.mark.spark
def test_no_snapshot_a_moved_count_is_a_warning(accounts):
    require_spark(PG_JAR, MARIADB_JAR)
    engine = accounts
    # MariaDB's default is none; PostgreSQL's is a snapshot, so ask.
    args = ("--consistency", "none") if engine.name == "postgres" else ()
    writer = Writer(engine.connect, TABLE, ROWS)
    writer.start()
    try:
        proc = _job(engine, *args)
    finally:
        writer.stop.set()
        writer.join(30)
    assert writer.error is None, writer.error
    assert proc.returncode == 0, proc.stderr[-3000:]
    table = cells(proc.stdout)
    assert table["consistency"][0].startswith("none: NOT a snapshot")
    total, verdict = table["total"][:2]
    if verdict != "= SELECT count(*)":
        m = WARNING.search(proc.stdout)
        assert m, proc.stdout
        assert m.group(2) == total and verdict == f"!= SELECT count(*) = {m.group(3)}"
    else:
        assert not WARNING.search(proc.stdout)


@pytest.mark.parametrize("kind, given, hint", [
    ("mysql", "snapshot", "--consistency lock"),
    ("postgres", "lock", "--consistency snapshot"),
])
def test_consistency_the_server_cannot_give_is_a_usage_error(kind, given, hint):
    # Refused before any connection: the address need not answer.
    proc = run_job("--conn", f"type={kind}", "--conn", "host=127.0.0.1", "--conn", "port=9",
                   "--conn", "user=u", "--conn", "database=d", "--consistency", given)
    assert proc.returncode == 2
    line = only_error_line(proc)
    assert hint in line and "none" in line
