"""One state of the table for a whole Spark read, under a writer that keeps
an invariant: transfers between rows keep the sum of the balances, and rows
deleted and inserted again under a key in another partition keep the count.
Every read made inside read_snapshot (PostgreSQL: an exported snapshot;
MariaDB: a read lock) sees exactly that count and sum; the same reads
without one are shown, not asserted (what they see depends on timing)."""

from __future__ import annotations

import pytest

from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, require_spark
from vyn_testing.snapshot_proof import BALANCE, accounts_table
from vyn_testing.writers import Writer
from spark_reads import SparkReader

pytestmark = [pytest.mark.spark, pytest.mark.servers]

ROWS = 20_000
PARTITIONS = 8
READS = 20
PLAIN_READS = 5
TABLE = "vyn_snapshot_accounts"


@pytest.fixture(scope="module")
def reader():
    require_spark(PG_JAR, MARIADB_JAR)
    spark = SparkReader([PG_JAR, MARIADB_JAR])
    yield spark
    spark.close()


@pytest.fixture
def accounts(engine):
    """Each engine in turn, with the accounts seeded afresh."""
    with accounts_table(engine, TABLE, ROWS):
        yield engine


def test_every_read_in_a_snapshot_sees_one_state(accounts, reader, capsys):
    engine, schema = accounts, accounts.default_schema
    url, properties = engine.jdbc()
    # MariaDB has no snapshot to export: a read lock holds the writer.
    lock = engine.name == "mariadb"
    writer = Writer(engine.connect, TABLE, ROWS)
    writer.start()
    exact, plain = [], []
    try:
        for _ in range(READS):
            before = writer.commits
            with read_snapshot(engine.adapter, lock=lock) as snapshot:
                plan = plan_read(engine.adapter, schema, TABLE, num_partitions=PARTITIONS, snapshot=snapshot)
                read = reader.read(url, plan.table, plan.jdbc_kwargs(properties), "id", total="bal")
            assert writer.error is None, writer.error
            assert len(read["partitions"]) == plan.num_partitions > 1
            exact.append((read["rows"], read["total"], writer.commits - before))
        for _ in range(PLAIN_READS):
            plan = plan_read(engine.adapter, schema, TABLE, num_partitions=PARTITIONS)
            read = reader.read(url, plan.table, plan.jdbc_kwargs(properties), "id", total="bal")
            plain.append((read["rows"] - ROWS, read["total"] - ROWS * BALANCE))
    finally:
        writer.stop.set()
        writer.join(30)
    assert writer.error is None, writer.error
    assert [(rows, total) for rows, total, _ in exact] == [(ROWS, ROWS * BALANCE)] * READS
    # The writer went on while the reads ran (PostgreSQL), or between them
    # (MariaDB, where the lock holds it while a read runs).
    assert writer.commits > READS
    with capsys.disabled():
        during = sum(n for _, _, n in exact)
        print(f"\n{engine.name}: {READS} reads in a snapshot exact ({writer.commits} commits, {during} during "
              f"them); without one, rows and sum off by {plain}")
