"""Plans of tables that others inherit from, on a real PostgreSQL: a table
partitioned by range or list (at any depth) is read partition by
partition, each condition naming its partition's bounds, so that the
server reads that partition alone; an inheritance parent and a table
partitioned by hash, which no condition confines, are sized by all their
tables.  Each condition is counted and EXPLAINed by the server itself."""

from __future__ import annotations

import json
from typing import Any

import pytest

from vyn.compute.read_plan import plan_read
from vyn_testing.fixtures import engine_for
from vyn_testing.tables import (FAMILY, MARIA_MONTHS_ROWS, MONTHS_ROWS, create_family, create_maria_months, create_months,
                                rows_per_partition)

pytestmark = pytest.mark.servers

SCHEMA = "vyn_plan_partitions"
REGION_ROWS = 12_000


def _regions(pg: Any) -> None:
    """Two levels: halves of 2026 by range, each by list of region (NULL
    in one list) with a default."""
    t = f"{SCHEMA}.regions"
    pg.run(f"CREATE TABLE {t} (id bigint NOT NULL, at date NOT NULL, region text) PARTITION BY RANGE (at)")
    for half, (lo, hi) in enumerate([("2026-01-01", "2026-07-01"), ("2026-07-01", "2027-01-01")]):
        pg.run(f"CREATE TABLE {t}_{half} PARTITION OF {t} FOR VALUES FROM ('{lo}') TO ('{hi}')"
               " PARTITION BY LIST (region)")
        pg.run(f"CREATE TABLE {t}_{half}_eu PARTITION OF {t}_{half} FOR VALUES IN ('eu', 'uk', NULL)")
        pg.run(f"CREATE TABLE {t}_{half}_us PARTITION OF {t}_{half} FOR VALUES IN ('us')")
        pg.run(f"CREATE TABLE {t}_{half}_rest PARTITION OF {t}_{half} DEFAULT")
    pg.run(f"CREATE INDEX ON {t} (id)")
    pg.run(f"INSERT INTO {t} SELECT g, date '2026-01-01' + g % 365,"
           f" (ARRAY['eu', 'uk', 'us', 'us', 'ch', NULL])[1 + g % 6]"
           f" FROM generate_series(1, {REGION_ROWS}) AS s(g)")
    pg.run(f"ANALYZE {t}")


@pytest.fixture(scope="module")
def pg(request):
    with engine_for(request, "postgres") as engine, engine.fresh_schema(SCHEMA):
        create_months(engine, SCHEMA, "months", analyze=True)
        create_months(engine, SCHEMA, "unread", analyze=False)
        _regions(engine)
        create_family(engine, SCHEMA)
        engine.run(f"CREATE TABLE {SCHEMA}.hashed (id bigint NOT NULL, note text) PARTITION BY HASH (id)")
        for r in range(4):
            engine.run(f"CREATE TABLE {SCHEMA}.hashed_{r} PARTITION OF {SCHEMA}.hashed"
                       f" FOR VALUES WITH (modulus 4, remainder {r})")
        engine.run(f"INSERT INTO {SCHEMA}.hashed SELECT g, 'h' FROM generate_series(1, 8000) s(g)")
        engine.run(f"CREATE INDEX ON {SCHEMA}.hashed (id)")
        engine.run(f"ANALYZE {SCHEMA}.hashed")
        yield engine


def _scanned(pg: Any, plan: Any, condition: str) -> set[str]:
    """The tables the server scans for one condition, by its own plan."""
    (doc,), = pg.rows(f"EXPLAIN (FORMAT JSON) SELECT * FROM {plan.table} WHERE {condition}")
    doc = json.loads(doc) if isinstance(doc, str) else doc
    found: set[str] = set()

    def walk(node: dict[str, Any]) -> None:
        if "Relation Name" in node:
            found.add(node["Relation Name"])
        for child in node.get("Plans", ()):
            walk(child)

    walk(doc[0]["Plan"])
    return found


def _each_reads_one(pg: Any, plan: Any, table: str, parts: int) -> dict[str, int]:
    """Each condition reads one partition of the table, or several that
    each hold less than half a partition's rows, gathered; each is read.
    Returns the rows of each partition."""
    rows = PARTITIONED[table]
    leaves = dict(pg.rows(f"SELECT c.relname, (SELECT count(*) FROM {SCHEMA}.{table} r"
                          " WHERE r.tableoid = t.relid) FROM pg_catalog.pg_partition_tree("
                          f"'{SCHEMA}.{table}') t JOIN pg_catalog.pg_class c ON c.oid = t.relid WHERE t.isleaf"))
    scanned = [_scanned(pg, plan, c) for c in plan.predicates]
    assert all(len(s) == 1 or max(leaves[t] for t in s) < 0.5 * rows / parts for s in scanned), scanned
    assert {t for s in scanned for t in s} == set(leaves)
    return leaves


def _counts(pg: Any, plan: Any) -> list[int]:
    return [pg.rows(f"SELECT count(*) FROM {plan.table} WHERE {c}")[0][0] for c in plan.predicates]


PARTITIONED = {"months": MONTHS_ROWS, "unread": MONTHS_ROWS,
               "regions": REGION_ROWS}


@pytest.mark.parametrize("parts", [2, 8, 64, 256])
@pytest.mark.parametrize("table", list(PARTITIONED), ids=["by month", "by month unanalyzed", "two levels"])
def test_each_condition_reads_its_partition_alone(pg, table, parts):
    rows = PARTITIONED[table]
    plan = plan_read(pg.adapter, SCHEMA, table, num_partitions=parts)
    assert (plan.method, plan.column, plan.kind) == ("predicates", "id", "integer")
    counts = _counts(pg, plan)
    # Every row once: the counts add up, and so does their union.
    assert sum(counts) == rows == pg.rows(plan.count_statement(pg.adapter, plan.predicates))[0][0]
    leaves = _each_reads_one(pg, plan, table, parts)
    assert plan.num_partitions >= 0.9 * parts or parts < len(leaves)
    read = max(counts) * len(counts) / rows
    # (Without statistics, partitions read whole have no estimate: where
    # each has a plan of its own, theirs add up.)
    if table != "unread" or parts >= 64:
        assert abs(plan.estimated_rows - rows) <= 0.25 * rows
    if table != "unread":
        assert abs(plan.estimated_skew - read) <= 0.25 * read
        # Balanced where each partition of the table can have partitions
        # of its own in proportion (months of 1,000 to 4,000 rows need
        # about 30).
        assert read <= 1.3 or parts < 30
    assert plan.notes[0].startswith(f"Read by its {len(leaves)} partitions (PARTITION BY")


# (Not regions at 64: its partitions of about 10 pages would be read by a
# page or so a partition, whose rows the last page of each leaves uneven.)
@pytest.mark.parametrize("table, parts", [("months", 8), ("months", 64), ("regions", 8)])
def test_block_ranges_inside_each_partition(pg, table, parts):
    rows = PARTITIONED[table]
    plan = plan_read(pg.adapter, SCHEMA, table, column="ctid", num_partitions=parts)
    assert (plan.kind, plan.column, plan.method) == ("block", "ctid", "predicates")
    counts = _counts(pg, plan)
    assert sum(counts) == rows == pg.rows(plan.count_statement(pg.adapter, plan.predicates))[0][0]
    _each_reads_one(pg, plan, table, parts)
    read = max(counts) * len(counts) / rows
    assert abs(plan.estimated_rows - rows) <= 0.25 * rows and abs(plan.estimated_skew - read) <= 0.25 * read
    assert read <= 1.3 or parts < 30


def test_a_partitioned_table_without_a_column_reads_each_partition(pg):
    # No column of its own to split (none named, no snapshot): one
    # condition per partition still reads each alone.
    pg.run(f"CREATE TABLE {SCHEMA}.bare (note text, label text) PARTITION BY LIST (note)")
    for i, v in enumerate(["a", "b", "c"]):
        pg.run(f"CREATE TABLE {SCHEMA}.bare_{i} PARTITION OF {SCHEMA}.bare FOR VALUES IN ('{v}')")
    pg.run(f"INSERT INTO {SCHEMA}.bare SELECT (ARRAY['a', 'b', 'c'])[1 + g % 3], NULL FROM generate_series(1, 9000) s(g)")
    pg.run(f"ANALYZE {SCHEMA}.bare")
    plan = plan_read(pg.adapter, SCHEMA, "bare", num_partitions=3)
    assert (plan.method, plan.column, plan.num_partitions) == ("predicates", None, 3)
    assert _counts(pg, plan) == [3000] * 3
    assert [_scanned(pg, plan, c) for c in plan.predicates] == [{"bare_0"}, {"bare_1"}, {"bare_2"}]


@pytest.mark.parametrize("table, rows, note", [
    ("family", sum(FAMILY.values()),
     f"{SCHEMA}.family is read with the 3 tables that inherit from it: no condition confines a read to one "
     "of them, so each partition of the plan reads its range of every one; sized by the rows of all."),
    ("hashed", 8_000,
     f"{SCHEMA}.hashed is partitioned by hash: no condition confines a read to one of its 4 partitions, so "
     "each partition of the plan reads its range of every one of them; sized by the rows of all."),
])
def test_tables_no_condition_confines_are_sized_by_all(pg, table, rows, note):
    plan = plan_read(pg.adapter, SCHEMA, table, rows_per_partition=rows // 8)
    assert plan.num_partitions == 8 and plan.notes[0] == note
    assert abs(plan.estimated_rows - rows) <= 0.25 * rows
    assert sum(rows_per_partition(pg.adapter, "postgres", plan)) == rows == pg.count(SCHEMA, table)


# -- MariaDB ------------------------------------------------------------------

MARIA_SCHEMA = "vyn_plan_partitions"
MARIA_ROWS = {"by_month": MARIA_MONTHS_ROWS, "by_region": 9_000, "by_hash": 6_000}


@pytest.fixture(scope="module")
def maria(request):
    with engine_for(request, "mariadb") as engine, engine.fresh_schema(MARIA_SCHEMA) as schema:
        create_maria_months(engine, f"{schema}.by_month")
        engine.run(f"CREATE TABLE {schema}.by_region (id bigint NOT NULL, region varchar(4), KEY (id))"
                   " PARTITION BY LIST COLUMNS(region) (PARTITION eu VALUES IN ('eu', 'uk', NULL),"
                   " PARTITION us VALUES IN ('us'))")
        engine.run(f"INSERT INTO {schema}.by_region SELECT seq, ELT(1 + seq % 3, 'eu', 'us', NULL) FROM seq_1_to_9000")
        engine.run(f"CREATE TABLE {schema}.by_hash (id bigint NOT NULL, KEY (id)) PARTITION BY HASH (id) PARTITIONS 4")
        engine.run(f"INSERT INTO {schema}.by_hash SELECT seq FROM seq_1_to_6000")
        for name in MARIA_ROWS:
            engine.run(f"ANALYZE TABLE {schema}.{name}")
        yield engine


@pytest.mark.parametrize("parts", [8, 64])
@pytest.mark.parametrize("table", ["by_month", "by_region"])
def test_mariadb_conditions_are_aligned_to_its_partitions(maria, table, parts):
    rows = MARIA_ROWS[table]
    plan = plan_read(maria.adapter, MARIA_SCHEMA, table, num_partitions=parts)
    counts = _counts(maria, plan)
    assert sum(counts) == rows == maria.rows(plan.count_statement(maria.adapter, plan.predicates))[0][0]
    # EXPLAIN PARTITIONS: each condition reads one partition.
    for c in plan.predicates:
        (explained,) = maria.rows(f"EXPLAIN PARTITIONS SELECT * FROM {plan.table} WHERE {c}")
        assert "," not in explained[3], (c, explained)
    read = max(counts) * len(counts) / rows
    assert abs(plan.estimated_rows - rows) <= 0.25 * rows and abs(plan.estimated_skew - read) <= 0.25 * read
    assert read <= 1.3 or parts < 30
    assert plan.notes[0].startswith("Read by its ")


def test_mariadb_partitions_by_hash_are_noted(maria):
    plan = plan_read(maria.adapter, MARIA_SCHEMA, "by_hash", num_partitions=4)
    assert plan.notes[0] == (f"{MARIA_SCHEMA}.by_hash is partitioned by hash, by an expression or with "
                             "subpartitions: no condition of the plan is aligned to its partitions, so each reads "
                             "its range of every one of them.")
    assert sum(rows_per_partition(maria.adapter, "mysql", plan)) == 6_000
