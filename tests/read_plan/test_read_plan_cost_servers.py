"""Key ranges or block ranges by what they cost, on a real PostgreSQL server:
inside a read snapshot a key whose rows lie in another order on disk is read
by block ranges (one scan), a key in its own order keeps its key ranges, and
outside a snapshot, or where the caller names the column, the key's plan
stays.  Each partition's condition is counted by the server."""

from __future__ import annotations

from contextlib import nullcontext

import pytest

from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_testing.fixtures import engine_for
from vyn_testing.tables import rows_per_partition

pytestmark = pytest.mark.servers

SCHEMA = "vyn_plan_cost"
ROWS = 120_000  # 2,072 pages: more than 4 a range at 256 partitions
ORDERS = {"in_order": "g", "shuffled": "pg_catalog.random()", "unanalyzed": "pg_catalog.random()"}


@pytest.fixture(scope="module")
def pg(request):
    with engine_for(request, "postgres") as engine, engine.fresh_schema(SCHEMA) as schema:
        for name, order in ORDERS.items():
            engine.run(f"CREATE TABLE {schema}.{name} (id bigint PRIMARY KEY, pad text)")
            engine.run(f"INSERT INTO {schema}.{name} SELECT g, pg_catalog.repeat('x', 80 + g % 40)"
                       f" FROM pg_catalog.generate_series(1, {ROWS}) AS s(g) ORDER BY {order}")
            if name != "unanalyzed":
                engine.run(f"ANALYZE {schema}.{name}")
        yield engine


def _read_once(engine, plan) -> None:
    counts = rows_per_partition(engine.adapter, "postgres", plan)
    assert len(counts) == plan.num_partitions and sum(counts) == ROWS
    if plan.method == "predicates":
        ors = " OR ".join(f"({c})" for c in plan.predicates)
        assert engine.rows(f"SELECT pg_catalog.count(*) FROM {plan.table} WHERE {ors}")[0][0] == ROWS
    assert max(counts) * len(counts) / ROWS <= 1.3


@pytest.mark.parametrize("partitions", [8, 64, 256])
@pytest.mark.parametrize("table, snapshot, column, kind, note", [
    pytest.param("shuffled", True, None, "block", "the rows lie on disk in another order than that of column 'id' (correlation ",
                 id="shuffled-snapshot"),
    pytest.param("unanalyzed", True, None, "block", "no statistics of column 'id' say how its rows lie on disk",
                 id="unanalyzed-snapshot"),
    pytest.param("in_order", True, None, {8: "block", 64: "integer", 256: "integer"},
                 {8: "at 8 partitions (fewer than 64) key ranges of column 'id' read more than one scan even in its"
                     " order on disk (correlation 1.000 in pg_stats",
                  64: "Key ranges of column 'id' read about one scan: its rows lie in its order on disk (correlation"
                      " 1.000 in pg_stats"}, id="in-order-snapshot"),
    pytest.param("shuffled", False, None, "integer", None, id="shuffled-no-snapshot"),
    pytest.param("in_order", False, None, "integer", None, id="in-order-no-snapshot"),
    pytest.param("shuffled", True, "id", "integer", None, id="shuffled-snapshot-named"),
])
def test_key_or_block_ranges_by_cost(pg, table, snapshot, column, kind, note, partitions):
    if isinstance(kind, dict):  # by the partition count
        kind, note = kind[partitions], note.get(partitions, note[64])
    with read_snapshot(pg.adapter) if snapshot else nullcontext() as held:
        plan = plan_read(pg.adapter, SCHEMA, table, column=column, num_partitions=partitions, snapshot=held)
        assert (plan.kind, plan.num_partitions) == (kind, partitions)
        said = [n for n in plan.notes if "block ranges are chosen below" in n or "Read by block ranges" in n]
        if note is None:
            assert said == []
        else:
            assert len(said) == 1 and note in said[0], plan.notes
        if kind == "block":
            assert (plan.column, plan.rule, plan.method) == ("ctid", "block ranges", "predicates")
        else:
            assert (plan.column, plan.rule) == ("id", "given" if column else "primary key")
        _read_once(pg, plan)
