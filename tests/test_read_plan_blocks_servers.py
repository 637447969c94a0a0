"""Block plans on a real PostgreSQL server, read by Spark: a table of text
only, planned by ctid ranges (asked for, and inside a snapshot), is read
with every row once, balanced by pages, each range a TID range scan."""

from __future__ import annotations

import pytest

import vyn.compute.jdbc_utils as ju
from vyn.adapters.contracts.connection import Credentials
from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_testing.fixtures import PG_JAR, require_driver, require_spark
from spark_reads import SparkReader

pytestmark = pytest.mark.spark

ROWS = 100_000
PARTITIONS = 8
TABLE = "vyn_blocks_text"


@pytest.fixture(scope="module")
def postgres(pg_server):
    require_driver("psycopg", "postgres")
    require_spark(PG_JAR)
    from vyn.adapters.postgres import PostgresAdapter

    credentials = Credentials(type="postgres", **pg_server.settings())
    url, properties = ju.build_jdbc_config(credentials)
    adapter = PostgresAdapter(credentials)
    adapter.execute(f"DROP TABLE IF EXISTS {TABLE}", fetch=False)
    adapter.execute(f"CREATE TABLE {TABLE} (k text PRIMARY KEY, note text)", fetch=False)
    adapter.execute(f"INSERT INTO {TABLE} SELECT 'k' || g, pg_catalog.repeat('x', g % 50)"
                    f" FROM generate_series(1, {ROWS}) AS s(g)", fetch=False)
    adapter.execute(f"ANALYZE {TABLE}", fetch=False)
    reader = SparkReader([PG_JAR])
    try:
        yield adapter, url, properties, reader, credentials
    finally:
        reader.close()
        adapter.execute(f"DROP TABLE IF EXISTS {TABLE}", fetch=False)
        adapter.close()


def _check(plan, read):
    assert plan.kind == "block" and plan.method == "predicates" and plan.num_partitions == PARTITIONS
    assert read["rows"] == read["keys"] == ROWS and len(read["partitions"]) == PARTITIONS
    # Rows per page are about even here: balanced within 10%.
    assert max(read["partitions"]) <= 1.1 * ROWS / PARTITIONS


def test_asked_for_and_read_once(postgres):
    adapter, url, properties, reader, _ = postgres
    plan = plan_read(adapter, "public", TABLE, column="ctid", num_partitions=PARTITIONS)
    _check(plan, reader.read(url, plan.table, plan.jdbc_kwargs(properties), "k"))
    explain = adapter.execute(f"EXPLAIN SELECT * FROM {plan.table} WHERE {plan.predicates[3]}")[1].rows
    assert "Tid Range Scan" in explain[0][0]


def test_inside_a_snapshot_without_a_usable_column(postgres):
    from vyn.adapters.postgres import PostgresAdapter

    adapter, url, properties, reader, credentials = postgres
    writer = PostgresAdapter(credentials)
    try:
        with read_snapshot(adapter) as snapshot:
            plan = plan_read(adapter, "public", TABLE, num_partitions=PARTITIONS, snapshot=snapshot)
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
