"""Spark's own read of a plan by partitions (a table partitioned by month,
on a real PostgreSQL) inside read_snapshot: every row once, as the table
stood when the snapshot was taken, while rows committed afterwards go
unseen by every partition."""

from __future__ import annotations

import pytest

from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_testing.fixtures import PG_JAR, engine_for, require_spark
from vyn_testing.tables import MONTHS_ROWS, create_months
from spark_reads import SparkReader

pytestmark = [pytest.mark.spark, pytest.mark.servers]

SCHEMA = "vyn_partitions_spark"


@pytest.fixture(scope="module")
def reader():
    require_spark(PG_JAR)
    spark = SparkReader([PG_JAR])
    yield spark
    spark.close()


@pytest.fixture(scope="module")
def pg(request):
    with engine_for(request, "postgres") as engine, engine.fresh_schema(SCHEMA):
        create_months(engine, SCHEMA, "months", analyze=True)
        yield engine


def test_spark_reads_every_row_once_in_the_snapshot(pg, reader):
    url, properties = pg.jdbc()
    with read_snapshot(pg.adapter) as snapshot:
        plan = plan_read(pg.adapter, SCHEMA, "months", num_partitions=16, snapshot=snapshot)
        # Committed after the snapshot, into two partitions the plan reads.
        writer = pg.connect()
        try:
            writer.execute(f"INSERT INTO {SCHEMA}.months VALUES (0, '2026-05-02', 'late'), (-1, NULL, 'late')",
                           fetch=False, auto_begin=True)
            writer.execute("COMMIT", fetch=False)
        finally:
            writer.close()
        read = reader.read(url, plan.table, plan.jdbc_kwargs(properties), "id")
    assert plan.session_statement is not None and plan.num_partitions >= 16
    assert read["rows"] == read["keys"] == MONTHS_ROWS
    assert len(read["partitions"]) == plan.num_partitions and min(read["partitions"]) > 0
    assert pg.count(SCHEMA, "months") == MONTHS_ROWS + 2
