"""The job's --consistency, run as a user runs it, under a writer that keeps
an invariant (vyn_testing/writers.py): with a snapshot (PostgreSQL) or the
table lock (MariaDB) every run writes exactly the count and sum it started from;
without one a count that moved is a warning with both figures, not a
failure.  VYN_JOB_SNAPSHOT_RUNS sets the runs per engine (default 3; 20
for the full proof): each run is a job of its own, with its own JVM (on the Spark engine; the
local engine's runs have none).  The
proof itself (vyn_testing/snapshot_proof.py) is shared with the cluster's
(tests/job/test_job_cluster.py)."""

from __future__ import annotations

import re

import pytest

from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, require_spark
from vyn_testing.job_runs import cells, conn_args, only_error_line, run_job
from vyn_testing.snapshot_proof import ROWS, TABLE, accounts_table, prove_one_state, snapshot_runs
from vyn_testing.writers import Writer

RUNS = snapshot_runs(3)
WARNING = re.compile(r"warning: (read|written) ([\d,]+) rows but SELECT count\(\*\) said ([\d,]+); "
                     r"the read is not a snapshot \(--consistency none\) and the table changed while it was read")


@pytest.fixture
def accounts(engine):
    """Each engine in turn, its accounts table seeded afresh."""
    with accounts_table(engine):
        yield engine


def _job(engine, *args: str):
    return run_job(*conn_args(engine.settings()), "--table", TABLE, "--partitions", "4", *args)


# The job's engines: Spark's JDBC reader, and the local one (no JVM).
JOB_ENGINES = [pytest.param("spark", marks=pytest.mark.spark), "local"]


@pytest.mark.servers
@pytest.mark.parametrize("job_engine", JOB_ENGINES)
def test_every_run_in_one_snapshot_writes_the_invariant(accounts, tmp_path, capsys, job_engine):
    if job_engine == "spark":
        require_spark(PG_JAR, MARIADB_JAR)
    engine = accounts
    proof = prove_one_state(engine, RUNS, str(tmp_path), "--engine", job_engine)
    consistency = "lock" if engine.name == "mariadb" else "snapshot"
    with capsys.disabled():
        print(f"\n{engine.name}: {RUNS} {job_engine} job runs with --consistency {consistency} each wrote exactly "
              f"the count and sum they started from ({proof.commits} commits by the writer)")


@pytest.mark.servers
@pytest.mark.parametrize("job_engine", JOB_ENGINES)
def test_no_snapshot_a_moved_count_is_a_warning(accounts, job_engine):
    if job_engine == "spark":
        require_spark(PG_JAR, MARIADB_JAR)
    engine = accounts
    # MariaDB's default is none; PostgreSQL's is a snapshot, so ask.
    args = ("--engine", job_engine, *(("--consistency", "none") if engine.name == "postgres" else ()))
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
