"""Block plans on a real PostgreSQL server, read by Spark: a table of text
only, planned by ctid ranges (asked for, and inside a snapshot), is read
with every row once, balanced by pages, each range a TID range scan."""

from __future__ import annotations

import pytest

from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_testing.fixtures import PG_JAR, engine_for, require_spark
from spark_reads import SparkReader

pytestmark = [pytest.mark.spark, pytest.mark.servers]

ROWS = 100_000
PARTITIONS = 8
TABLE = "vyn_blocks_text"


@pytest.fixture(scope="module")
def reader():
    require_spark(PG_JAR)
    spark = SparkReader([PG_JAR])
    yield spark
    spark.close()


@pytest.fixture(scope="module")
def text_table(request):
    with engine_for(request, "postgres") as setup:
        setup.run(f"DROP TABLE IF EXISTS {TABLE}")
        setup.run(f"CREATE TABLE {TABLE} (k text NOT NULL, note text)")  # no index: no column to split
        setup.run(f"INSERT INTO {TABLE} SELECT 'k' || g, pg_catalog.repeat('x', g % 50)"
                  f" FROM generate_series(1, {ROWS}) AS s(g)")
        setup.analyze(TABLE)
        try:
            yield
        finally:
            setup.run(f"DROP TABLE IF EXISTS {TABLE}")


@pytest.fixture
def postgres(reader, text_table, pg_engine):
    """The PostgreSQL engine, with the table built."""
    return pg_engine


def _check(plan, read):
    assert plan.kind == "block" and plan.method == "predicates" and plan.num_partitions == PARTITIONS
    assert read["rows"] == read["keys"] == ROWS and len(read["partitions"]) == PARTITIONS
    # Rows per page are about even here: balanced within 10%.
    assert max(read["partitions"]) <= 1.1 * ROWS / PARTITIONS


def test_asked_for_and_read_once(postgres, reader):
    url, properties = postgres.jdbc()
    plan = plan_read(postgres.adapter, "public", TABLE, column="ctid", num_partitions=PARTITIONS)
    _check(plan, reader.read(url, plan.table, plan.jdbc_kwargs(properties), "k"))
    explain = postgres.rows(f"EXPLAIN SELECT * FROM {plan.table} WHERE {plan.predicates[3]}")
    assert "Tid Range Scan" in explain[0][0]


def test_inside_a_snapshot_without_a_usable_column(postgres, reader):
    url, properties = postgres.jdbc()
    writer = postgres.connect()
    try:
        with read_snapshot(postgres.adapter) as snapshot:
            plan = plan_read(postgres.adapter, "public", TABLE, num_partitions=PARTITIONS, snapshot=snapshot)
            # Committed after the snapshot: new pages past the plan's last
            # range, and rows moved by an UPDATE; none of it is read.
            writer.execute(f"INSERT INTO {TABLE} SELECT 'n' || g, 'y' FROM generate_series(1, 5000) AS s(g)",
                           fetch=False)
            writer.execute(f"UPDATE {TABLE} SET note = 'moved' WHERE k LIKE 'k1%'", fetch=False)
            read = reader.read(url, plan.table, plan.jdbc_kwargs(properties), "k")
    finally:
        writer.execute(f"DELETE FROM {TABLE} WHERE k LIKE 'n%'", fetch=False)
        writer.execute(f"VACUUM FULL ANALYZE {TABLE}", fetch=False)  # the pages as the other test expects
        writer.close()
    assert plan.rule == "block ranges"
    _check(plan, read)
