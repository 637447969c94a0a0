"""plan_read on what is not a plain table, and where the catalog counts
other rows than a read reads, on real PostgreSQL and MariaDB: a view over a
join (its query runs in every partition), a simple filter view (read
through its table's index), a materialized view (a table), a table after a
DELETE of most of its rows without VACUUM, a MariaDB system-versioned table
with history, a tiny table.  Each plan's partitions are counted by the
server: every row once, the estimate near what is read, and no note advises
ANALYZE or an index on a view.  Under CI=true nothing here skips.
"""

from __future__ import annotations

import json
import re

import pytest

from vyn.compute.read_plan import plan_read
from vyn_testing.fixtures import engine_for
from vyn_testing.tables import create_relations, rows_per_partition

pytestmark = pytest.mark.servers

SCHEMA = "vyn_plan_relations"
ROWS = 12_000


@pytest.fixture(scope="module", params=[(e, s) for e in ("postgres", "mariadb") for s in ("plain", "analyzed")],
                ids=lambda p: "-".join(p))
def relations(request):
    """(engine, schema): the relations above, in a schema of their own,
    without statistics ("plain") or analyzed."""
    name, kind = request.param
    schema = f"{SCHEMA}_{kind}"
    with engine_for(request, name) as engine, engine.fresh_schema(schema):
        create_relations(engine, schema, ROWS, analyze=kind == "analyzed")
        yield engine, schema


def on(name: str):
    """The case on one server's relations only (plain and analyzed)."""
    return pytest.mark.parametrize("relations", [(name, "plain"), (name, "analyzed")], indirect=True,
                                   ids=lambda p: "-".join(p))


def read_once(engine, plan) -> list[int]:
    """The rows each partition reads, counted by the server; every row of
    the relation in exactly one."""
    read = rows_per_partition(engine.adapter, engine.type, plan)
    total = engine.rows(f"SELECT count(*) FROM {plan.table}")[0][0]
    assert sum(read) == total, (read, total)
    if plan.predicates:
        anywhere = engine.adapter.execute(plan.count_statement(engine.adapter, plan.predicates))[1].rows[0][0]
        assert anywhere == total
    assert plan.estimated_rows is not None and abs(plan.estimated_rows - total) <= 0.25 * total, \
        (plan.estimated_rows, total)
    return read


def no_view_advice(plan, view: str) -> None:
    for n in plan.notes:
        assert not re.search(rf"ANALYZE[^.:]*{view}|an index on it", n), n


def explained(engine, sql: str) -> str:
    prefix = "EXPLAIN (FORMAT JSON) " if engine.name == "postgres" else "EXPLAIN FORMAT=JSON "
    cell = engine.rows(prefix + sql)[0][0]
    return cell if isinstance(cell, str) else json.dumps(cell)


PARTITIONS = pytest.mark.parametrize("parts", [8, 64, 256])


@PARTITIONS
def test_a_view_over_a_join_gets_few_partitions_and_says_why(relations, parts):
    engine, schema = relations
    plan = plan_read(engine.adapter, schema, "joined", num_partitions=parts)
    read_once(engine, plan)
    assert 1 < plan.num_partitions <= 4
    assert any("view over more than one table's rows" in n and f"takes {plan.num_partitions} partitions (of "
               f"{parts})" in n for n in plan.notes), plan.notes
    no_view_advice(plan, "joined")


@PARTITIONS
def test_a_filter_view_is_read_through_its_tables_index(relations, parts):
    engine, schema = relations
    plan = plan_read(engine.adapter, schema, "filtered", num_partitions=parts)
    read = read_once(engine, plan)
    assert plan.num_partitions == parts and plan.column == "order_id"
    assert max(read) <= 2.5 * sum(read) / len(read), read
    no_view_advice(plan, "filtered")
    assert not any("view over more than one" in n for n in plan.notes)
    # A middle partition's condition reads the table's primary key.
    column = engine.quote("order_id")
    conditions = plan.predicates or [f"{column} >= {plan.lower_bound + 100} AND {column} < {plan.lower_bound + 200}"]
    middle = conditions[len(conditions) // 2]
    shown = explained(engine, f"SELECT * FROM {plan.table} WHERE {middle}")
    assert ('"Index Name"' in shown) if engine.name == "postgres" else ('"key": "PRIMARY"' in shown), shown


@on("postgres")
@PARTITIONS
def test_a_materialized_view_is_planned_as_a_table(relations, parts):
    engine, schema = relations
    plan = plan_read(engine.adapter, schema, "held", num_partitions=parts)
    read_once(engine, plan)
    assert (plan.num_partitions, plan.rule) == (parts, "unique index")
    assert not any("view" in n for n in plan.notes), plan.notes


@on("postgres")
@PARTITIONS
def test_an_estimate_after_deleting_most_rows_counts_the_live_ones(relations, parts):
    engine, schema = relations
    q = engine.quote(schema, f"d{parts}")
    engine.run(f"CREATE TABLE {q} (id bigint PRIMARY KEY, v varchar(40))")
    try:
        engine.run(f"INSERT INTO {q} SELECT i, 'value' FROM generate_series(1, {ROWS}) AS s(i)")
        if schema.endswith("_analyzed"):
            engine.run(f"ANALYZE {q}")
        engine.run(f"DELETE FROM {q} WHERE id % 5 <> 0")
        # The server's counters take a session's changes some time after
        # they commit: this flushes them as the statement ends.
        engine.run("SELECT pg_catalog.pg_stat_force_next_flush()")
        plan = plan_read(engine.adapter, schema, f"d{parts}", num_partitions=parts)
        read_once(engine, plan)
        assert any("VACUUM ANALYZE" in n and "live rows" in n for n in plan.notes), plan.notes
    finally:
        engine.run(f"DROP TABLE {q}")


@on("mariadb")
@PARTITIONS
def test_a_system_versioned_table_is_sized_by_its_current_rows(relations, parts):
    engine, schema = relations
    plan = plan_read(engine.adapter, schema, "versioned", num_partitions=parts)
    read_once(engine, plan)
    assert plan.estimated_rows == ROWS
    assert any("system-versioned" in n and "history" in n for n in plan.notes), plan.notes


@PARTITIONS
def test_a_tiny_tables_skew_is_what_its_plan_reads(relations, parts):
    engine, schema = relations
    plan = plan_read(engine.adapter, schema, "tiny", num_partitions=parts)
    read = read_once(engine, plan)
    assert plan.estimated_skew == pytest.approx(max(read) / (sum(read) / len(read)), abs=0.01), read
