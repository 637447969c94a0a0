"""The main job on a real Spark standalone cluster: a master and two
workers from the installed pyspark, each executor a process of its own, so
the driver jar and the properties must reach them."""

from __future__ import annotations

import os

import pytest

from vyn_testing import Unavailable
from vyn_testing.fixtures import PG_JAR, require_spark, unavailable
from vyn_testing.job_runs import cells, conn_args, run_job
from vyn_testing.spark_cluster import running_cluster
from vyn_testing.tables import seed_demo_table

ROWS = 20_000


@pytest.fixture(scope="module")
def cluster():
    require_spark(PG_JAR)
    try:
        with running_cluster(workers=2, cores=1, memory="1g") as c:
            yield c
    except Unavailable as e:
        unavailable(str(e))


@pytest.mark.spark
def test_job_reads_on_two_workers(cluster, pg_engine):
    seed_demo_table(pg_engine.adapter, ROWS, "public", "cluster_orders")
    try:
        proc = run_job(*conn_args(pg_engine.settings()), "--table", "cluster_orders",
                       "--partitions", "6", "--master", cluster.url, "--executor-cores", "1",
                       "--executor-memory", "512m")
    finally:
        pg_engine.run(f"DROP TABLE {pg_engine.quote('public', 'cluster_orders')}")
    assert proc.returncode == 0, proc.stderr
    assert f"starting Spark ({cluster.url})" in proc.stderr
    table = cells(proc.stdout)
    parts = [table[f"partition {i}"] for i in range(6)]
    assert sum(int(p[0].replace(",", "")) for p in parts) == ROWS
    assert table["total"][:2] == [f"{ROWS:,}", "= SELECT count(*)"]
    # Each worker ran one executor (ids 0 and 1), and both read partitions.
    executors = {p[3] for p in parts}
    assert executors == {"0", "1"}, proc.stdout
    ran = sorted(os.path.basename(d) for w in cluster.work_dirs for a in os.listdir(w)
                 for d in [os.path.join(w, a, e) for e in os.listdir(os.path.join(w, a))])
    assert ran == ["0", "1"]
