"""The main job on a real Spark standalone cluster: a master and two
workers from the installed pyspark, each executor a process of its own, so
the driver jar and the properties (the snapshot's session statement among
them) must reach them.  VYN_JOB_SNAPSHOT_RUNS sets the runs per engine of
the one-state proof (default 2; 20 for the full proof)."""

from __future__ import annotations

import os
import time

import pytest

from vyn_testing import Unavailable
from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, require_spark, unavailable
from vyn_testing.job_runs import cells, conn_args, partition_rows, run_job
from vyn_testing.snapshot_proof import (BALANCE, GROWTH, ROWS, TABLE, accounts_table, prove_one_state, read_back,
                                        run_job_growing, snapshot_runs)
from vyn_testing.spark_cluster import cluster_processes, running_cluster
from vyn_testing.tables import seed_demo_table
from vyn_testing.writers import Writer

DEMO_ROWS = 20_000
RUNS = snapshot_runs(2)
EXECUTOR = ("--executor-cores", "1", "--executor-memory", "512m")
JARS = {"postgres": PG_JAR, "mariadb": MARIADB_JAR}


@pytest.fixture(scope="module")
def cluster():
    require_spark(PG_JAR)
    groups: tuple[int, ...] = ()
    try:
        with running_cluster(workers=2, cores=1, memory="1g") as c:
            groups = c.groups
            yield c
    except Unavailable as e:
        unavailable(str(e))
    # Stopped, whatever the tests did: no daemon and no executor is left.
    deadline = time.monotonic() + 10
    while cluster_processes(groups) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not cluster_processes(groups), "the Spark cluster left processes behind"


@pytest.mark.spark
def test_a_failing_block_stops_the_cluster():
    require_spark()
    try:
        with pytest.raises(RuntimeError, match="the block failed"):
            with running_cluster(workers=1) as c:
                groups = c.groups
                assert len(cluster_processes(groups)) >= 2  # the master and the worker
                raise RuntimeError("the block failed")
    except Unavailable as e:
        unavailable(str(e))
    assert not cluster_processes(groups)


def _apps(cluster) -> set[str]:
    return {os.path.join(w, a) for w in cluster.work_dirs for a in os.listdir(w)}


def _executor_dirs(cluster, before: set[str]) -> list[str]:
    """The executors' work directories of the applications started since
    ``before`` (app-*/<executor id>)."""
    return sorted(os.path.join(a, e) for a in _apps(cluster) - before for e in os.listdir(a))


def _ran_on_both(cluster, before: set[str], stdout: str, jar: str) -> None:
    """Both executors, each in a worker (a JVM) of its own, read partitions
    and had the driver jar fetched into their own directories."""
    table = cells(stdout)
    executors = {table[f"partition {i}"][3] for i in range(len(partition_rows(stdout)))}
    assert executors == {"0", "1"}, stdout
    dirs = _executor_dirs(cluster, before)
    assert sorted(os.path.basename(d) for d in dirs) == ["0", "1"]
    for d in dirs:
        assert os.path.basename(jar) in os.listdir(d), (d, os.listdir(d))


@pytest.mark.servers
@pytest.mark.spark
def test_job_reads_on_two_workers(cluster, pg_engine):
    seed_demo_table(pg_engine.adapter, DEMO_ROWS, "public", "cluster_orders")
    before = _apps(cluster)
    try:
        proc = run_job(*conn_args(pg_engine.settings()), "--table", "cluster_orders",
                       "--partitions", "6", "--master", cluster.url, *EXECUTOR)
    finally:
        pg_engine.run(f"DROP TABLE {pg_engine.quote('public', 'cluster_orders')}")
    assert proc.returncode == 0, proc.stderr
    assert f"starting Spark ({cluster.url})" in proc.stderr
    parts = partition_rows(proc.stdout)
    assert len(parts) == 6 and sum(parts) == DEMO_ROWS
    assert cells(proc.stdout)["total"][:2] == [f"{DEMO_ROWS:,}", "= SELECT count(*)"]
    _ran_on_both(cluster, before, proc.stdout, PG_JAR)


@pytest.fixture
def accounts(engine):
    """Each engine in turn, its accounts table seeded afresh."""
    require_spark(PG_JAR, MARIADB_JAR)
    with accounts_table(engine):
        yield engine


@pytest.mark.servers
@pytest.mark.spark
def test_every_cluster_run_in_one_state_writes_the_invariant(cluster, accounts, tmp_path, capsys):
    # snapshot on PostgreSQL (every executor joins it through the session
    # statement), lock on MariaDB (its driver jar shipped to the executors)
    engine = accounts
    before = _apps(cluster)
    proof = prove_one_state(engine, RUNS, str(tmp_path), "--master", cluster.url, *EXECUTOR)
    dirs = _executor_dirs(cluster, before)
    assert len(dirs) == 2 * RUNS, dirs  # each run had both executors
    for d in dirs:
        assert os.path.basename(JARS[engine.name]) in os.listdir(d), (d, os.listdir(d))
    with capsys.disabled():
        print(f"\n{engine.name} on the cluster: {RUNS} job runs each wrote exactly the count and sum "
              f"they started from ({proof.commits} commits by the writer, {proof.seconds:.0f} s)")


@pytest.mark.servers
@pytest.mark.spark
def test_a_cluster_read_outside_the_state_sees_the_rows_added(cluster, accounts, tmp_path):
    # The proof's control: without a snapshot or a lock every partition reads
    # after the writer's GROWTH rows have committed, so a partition outside
    # the job's state cannot go unnoticed.  The writer moves nothing here,
    # so that the figures are exact.
    engine = accounts
    writer = Writer(engine.connect, TABLE, ROWS, moves=False)
    writer.start()
    path = str(tmp_path / "out")
    try:
        proc = run_job_growing(engine, writer, "--output", path, "--consistency", "none",
                               "--master", cluster.url, *EXECUTOR)
    finally:
        writer.stop.set()
        writer.join(30)
    assert writer.error is None, writer.error
    assert proc.returncode == 0, proc.stderr[-3000:]
    moved = f"warning: written {ROWS + GROWTH:,} rows but SELECT count(*) said {ROWS:,}"
    assert moved in proc.stdout, proc.stdout
    assert read_back([path]) == [(ROWS + GROWTH, (ROWS + GROWTH) * BALANCE)]
