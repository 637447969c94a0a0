"""Block plans of a table that others inherit from (PostgreSQL INHERITS),
on a real server: each ctid range reads those pages of every table, so
the plan is sized, cut and estimated over all of them.  Each condition is
counted by the server itself."""

from __future__ import annotations

import pytest

from vyn.compute.read_plan import plan_read
from vyn_testing.fixtures import engine_for

pytestmark = pytest.mark.servers

SCHEMA = "vyn_plan_inherits"

# name -> (what it inherits from, rows, width of its text): rows per page
# differ by table, and one table inherits from two others.
TABLES = {
    "parent": ((), 5_000, 40),
    "narrow": (("parent",), 30_000, 5),
    "wide": (("parent",), 20_000, 300),
    "both": (("narrow", "wide"), 10_000, 40),
}
ROWS = sum(rows for _, rows, _ in TABLES.values())


@pytest.fixture(scope="module")
def pg(request):
    with engine_for(request, "postgres") as engine, engine.fresh_schema(SCHEMA) as schema:
        for name, (parents, rows, width) in TABLES.items():
            inherits = f" INHERITS ({', '.join(f'{schema}.{p}' for p in parents)})" if parents else ""
            columns = "()" if parents else "(k text, note text)"
            engine.run(f"CREATE TABLE {schema}.{name} {columns}{inherits}")
            engine.run(f"INSERT INTO {schema}.{name} SELECT '{name}' || g, pg_catalog.repeat('x', {width})"
                       f" FROM generate_series(1, {rows}) AS s(g)")
            engine.run(f"ANALYZE {schema}.{name}")
        yield engine


def _counts(engine, plan) -> list[int]:
    return [engine.rows(f"SELECT count(*) FROM {plan.table} WHERE {c}")[0][0] for c in plan.predicates]


@pytest.mark.parametrize("options", [dict(num_partitions=8), dict(rows_per_partition=9_000)],
                         ids=["given", "by-rows"])
def test_estimated_and_balanced_over_every_table_read(pg, options):
    plan = plan_read(pg.adapter, SCHEMA, "parent", column="ctid", **options)
    assert (plan.kind, plan.method, plan.num_partitions) == ("block", "predicates", 8)
    counts = _counts(pg, plan)
    assert sum(counts) == ROWS == pg.count(SCHEMA, "parent")
    assert abs(plan.estimated_rows - ROWS) <= 0.02 * ROWS
    read = max(counts) * len(counts) / ROWS
    assert read <= 1.25 and abs(plan.estimated_skew - read) <= 0.1 * read
    assert plan.notes[-1] == (f"Block ranges of {SCHEMA}.parent read those of the 3 tables that inherit from it "
                              "too: sized, cut and estimated by the pages and rows of all 4.")


@pytest.mark.parametrize("table, rows, heirs", [("narrow", 40_000, 1), ("both", 10_000, 0)])
def test_heirs_at_any_depth_and_none(pg, table, rows, heirs):
    plan = plan_read(pg.adapter, SCHEMA, table, column="ctid", num_partitions=4)
    assert sum(_counts(pg, plan)) == rows and plan.num_partitions == 4
    assert abs(plan.estimated_rows - rows) <= 0.02 * rows
    assert [n for n in plan.notes if "inherit" in n] == ([
        f"Block ranges of {SCHEMA}.narrow read those of the table that inherits from it too: sized, cut and "
        "estimated by the pages and rows of both."] if heirs else [])


def test_partitions_are_read_as_heirs(pg):
    # A partitioned table has no pages of its own: its partitions are
    # what the ranges read.
    name = f"{SCHEMA}.parted"
    pg.run(f"CREATE TABLE {name} (n integer, note text) PARTITION BY RANGE (n)")
    pg.run(f"CREATE TABLE {name}_low PARTITION OF {name} FOR VALUES FROM (0) TO (1000)")
    pg.run(f"CREATE TABLE {name}_high PARTITION OF {name} FOR VALUES FROM (1000) TO (100000)")
    pg.run(f"INSERT INTO {name} SELECT g, 'x' FROM generate_series(1, 30000) AS s(g)")
    pg.run(f"ANALYZE {name}")
    plan = plan_read(pg.adapter, SCHEMA, "parted", column="ctid", num_partitions=4)
    counts = _counts(pg, plan)
    # (Each range inside one partition: the small one is read alone.)
    assert sum(counts) == 30_000 and plan.num_partitions >= 4 and max(counts) <= 1.25 * 30_000 / 4
    assert abs(plan.estimated_rows - 30_000) <= 0.02 * 30_000
