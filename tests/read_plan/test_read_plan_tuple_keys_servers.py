"""plan_read on real PostgreSQL and MariaDB over composite keys whose
leading column holds a few values of very unequal size (a tenant of 80% of
the rows, one of 15%, one of 5%): the column alone gives three partitions,
so the key is cut on its whole tuple.  Each condition is counted by the
server: every row in exactly one partition, balanced, as estimated, and
each range read along the key's index.  Under CI=true nothing here skips.
"""

from __future__ import annotations

import re
from typing import Any

import pytest

from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_testing.fakes import Spy
from vyn_testing.fixtures import tables_per_engine
from vyn_testing.tables import dialect_words

pytestmark = pytest.mark.servers

SCHEMA = "vyn_plan_tuple_keys"
# More than the pass samples at 8 partitions: there the cuts come from a
# sample of the rows, at 64 and 256 from all of them.
ROWS = 40_000

# Tenants 1, 2, 3 holding 80%, 15% and 5% of the rows.
_TENANT = "CASE WHEN g % 20 < 16 THEN 1 WHEN g % 20 < 19 THEN 2 ELSE 3 END"

# name -> (columns, key, values over the row number g): the key's columns
# are the first ones listed.
TABLES = {
    "integer, integer": ("tenant_id {int} NOT NULL, id {int} NOT NULL, label {text}",
                         "tenant_id, id", f"{_TENANT}, g, CONCAT('r', g)"),
    "integer, timestamp": ("tenant_id {int} NOT NULL, created_at {ts} NOT NULL, label {text}",
                           "tenant_id, created_at", f"{_TENANT}, {{ts_of_g}}, CONCAT('r', g)"),
    # Text that needs quoting, in the server's default collation.
    "text, integer": ("tenant varchar(20) NOT NULL, line {int} NOT NULL, label {text}",
                      "tenant, line",
                      f"CASE {_TENANT} WHEN 1 THEN 'o''brien' WHEN 2 THEN 'Acme' ELSE 'beta' END,"
                      " g, CONCAT('r', g)"),
    # A region of 90% of the rows before the tenant.
    "three integers": ("region {int} NOT NULL, tenant_id {int} NOT NULL, id {int} NOT NULL",
                       "region, tenant_id, id", f"CASE WHEN g % 10 < 9 THEN 1 ELSE 2 END, {_TENANT}, g"),
}


# A table larger than the whole key's pass samples at 256 partitions.
LARGE, LARGE_ROWS = "integer_integer_large", 300_000


def table_name(name: str, analyzed: bool) -> str:
    return name.replace(", ", "_").replace(" ", "_") + ("_analyzed" if analyzed else "_bare")


def _build(engine: Any) -> None:
    dialect = "mysql" if engine.name == "mariadb" else "postgres"
    words = dialect_words(dialect)
    rows = words["rows"].format(first=1, rows=ROWS)
    for name, (columns, key, values) in TABLES.items():
        for analyzed in (True, False):
            table = engine.quote(SCHEMA, table_name(name, analyzed))
            engine.run(f"CREATE TABLE {table} ({columns.format_map(words)}, PRIMARY KEY ({key}))")
            engine.run(f"INSERT INTO {table} SELECT {values.format_map(words)} FROM {rows}")
            if analyzed:
                engine.run(f"ANALYZE TABLE {table} PERSISTENT FOR ALL" if dialect == "mysql" else f"ANALYZE {table}")
    columns, key, values = TABLES["integer, integer"]
    table = engine.quote(SCHEMA, LARGE)
    engine.run(f"CREATE TABLE {table} ({columns.format_map(words)}, PRIMARY KEY ({key}))")
    engine.run(f"INSERT INTO {table} SELECT {values.format_map(words)} FROM "
               f"{words['rows'].format(first=1, rows=LARGE_ROWS)}")
    engine.run(f"ANALYZE TABLE {table} PERSISTENT FOR ALL" if dialect == "mysql" else f"ANALYZE {table}")


postgres_tables, mariadb_tables, engine, postgres, mariadb = tables_per_engine(SCHEMA, _build)


def count(adapter: Any, plan: Any, predicates: list[str] | None = None) -> int:
    return int(adapter.execute(plan.count_statement(adapter, predicates))[1].rows[0][0])


def uses_key_index(engine: Any, plan: Any, condition: str) -> bool:
    """Whether the server reads the rows of ``condition`` as a range of the
    primary key's index (not a full scan)."""
    rows = engine.adapter.execute(f"EXPLAIN SELECT * FROM {plan.table} WHERE {condition}")[1].rows
    if engine.name == "postgres":
        text = "\n".join(r[0] for r in rows)
        return "_pkey" in text and "Index Cond: ((ROW(" in text
    # (id, select_type, table, type, possible_keys, key, ...)
    return any(r[3] == "range" and r[5] == "PRIMARY" for r in rows)


@pytest.mark.parametrize("partitions", (8, 64, 256))
@pytest.mark.parametrize("analyzed", (True, False), ids=("statistics", "none"))
@pytest.mark.parametrize("name", list(TABLES))
def test_composite_key_with_a_skewed_leader_is_cut_on_its_whole_tuple(engine, name, analyzed, partitions):
    adapter = engine.adapter
    key = TABLES[name][1].split(", ")
    plan = plan_read(adapter, SCHEMA, table_name(name, analyzed), num_partitions=partitions)
    assert (plan.column, plan.kind, plan.rule, plan.method) == (key[0], "tuple", "primary key", "predicates"), plan
    assert any(f"the key ({', '.join(key)}) was cut on its whole tuple" in n for n in plan.notes), plan.notes
    assert not any("SET STATISTICS" in n for n in plan.notes), plan.notes

    # Every row in exactly one partition: the conditions' counts add up to
    # the table's, and together they take all of it.
    read = [count(adapter, plan, [c]) for c in plan.predicates]
    total = count(adapter, plan)
    assert total == ROWS
    assert sum(read) == count(adapter, plan, list(plan.predicates)) == total, read
    assert len(read) == plan.num_partitions == partitions and min(read) > 0, read
    real = max(read) * partitions / total
    assert real <= 1.3, (real, read)
    assert plan.estimated_skew is not None and abs(plan.estimated_skew - real) <= 0.25 * real, (real, plan)
    assert abs(plan.estimated_rows - total) <= 0.25 * total, plan

    assert uses_key_index(engine, plan, plan.predicates[partitions // 2]), plan.predicates[partitions // 2]


def test_whole_key_is_cut_inside_a_read_snapshot(engine):
    # MariaDB's LOCK TABLES lets a statement name the locked table once and
    # read information_schema only: the index listing and the pass do.  In
    # PostgreSQL's snapshot block ranges read one scan, where the whole
    # key's ranges would read its pages again for each range.
    adapter = engine.adapter
    table = table_name("integer, integer", True)
    with read_snapshot(adapter, lock=True) as snapshot:
        plan = plan_read(adapter, SCHEMA, table, num_partitions=16, snapshot=snapshot)
        read = [count(adapter, plan, [c]) for c in plan.predicates]
        kind = "block" if engine.name == "postgres" else "tuple"
        assert (plan.kind, plan.num_partitions) == (kind, 16), plan
        assert sum(read) == count(adapter, plan) == ROWS and min(read) > 0, read


def test_whole_key_pass_sorts_a_sample_of_the_table(engine):
    # At 256 partitions the pass numbers a sample of the key whose size
    # does not follow the table's (its rows' n column: the rows it
    # sorted), and the cuts of that sample still balance the partitions.
    adapter = engine.adapter
    spy = Spy(adapter)
    plan = plan_read(spy, SCHEMA, LARGE, num_partitions=256)
    assert (plan.kind, plan.num_partitions) == ("tuple", 256), plan
    passes = [s for s in spy.statements if re.search(r"row_number\(\) OVER \(ORDER BY [^)]*, ", s, re.I)]
    assert len(passes) == 1, spy.statements
    rows = adapter.execute(passes[0])[1].rows
    sorted_rows = int(rows[0][-1])
    assert 0 < sorted_rows < LARGE_ROWS // 3, sorted_rows

    read = [count(adapter, plan, [c]) for c in plan.predicates]
    assert sum(read) == count(adapter, plan, list(plan.predicates)) == count(adapter, plan) == LARGE_ROWS
    assert max(read) * 256 / LARGE_ROWS <= 1.3, read


@pytest.mark.parametrize("analyzed", (True, False), ids=("statistics", "none"))
@pytest.mark.parametrize("name", ["integer, integer", "integer, timestamp", "three integers"])
def test_leading_column_too_narrow_for_the_partitions_is_not_read(engine, name, analyzed):
    # Its MIN and MAX leave room for 3 values (2 for the region): no pass
    # over it could cut 64 partitions, so the table is read once, by the
    # whole key's pass.
    spy = Spy(engine.adapter)
    plan = plan_read(spy, SCHEMA, table_name(name, analyzed), num_partitions=64)
    assert (plan.kind, plan.num_partitions) == ("tuple", 64), plan
    passes = [s for s in spy.statements if re.search(r"\bOVER \(", s, re.I)]
    assert len(passes) == 1, passes
