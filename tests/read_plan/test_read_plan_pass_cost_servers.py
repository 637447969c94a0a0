"""The planner's own pass over a key with no histogram reads about what one
count(*) reads, at every partition count, on a real MariaDB server (which
keeps no histogram of a primary key even after ANALYZE ... PERSISTENT): the
rows the server examines for the whole plan (its Handler_read counters)
against those of a count(*), and the partitions still balanced and every
row read once, each condition counted by the server."""

from __future__ import annotations

import pytest

from vyn.compute.read_plan import plan_read
from vyn_testing.fixtures import engine_for
from vyn_testing.tables import rows_per_partition

pytestmark = pytest.mark.servers

SCHEMA = "vyn_plan_pass_cost"
# Large enough that a pass at 256 partitions samples (more than twice the
# rows it sorts).
ROWS = 600_000
SEQUENCE = f"WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < {ROWS}) SELECT g FROM s"
TABLES = {
    "dense_key": ("g", ""),
    # Runs of 1,000 ids, the gaps between them growing along the key.
    "gap_ids": ("g + (g DIV 1000) * (g DIV 1000) * 100", ""),
    "hash_parted": ("g", " PARTITION BY HASH (id) PARTITIONS 8"),
}


@pytest.fixture(scope="module")
def maria(request):
    with engine_for(request, "mariadb") as engine, engine.fresh_schema(SCHEMA) as schema:
        engine.run("SET SESSION max_recursive_iterations = 10000000")
        for name, (key, options) in TABLES.items():
            engine.run(f"CREATE TABLE {schema}.{name} (id BIGINT PRIMARY KEY, pad VARCHAR(200)){options}")
            engine.run(f"INSERT INTO {schema}.{name} SELECT {key}, REPEAT('x', 80 + g % 40) FROM ({SEQUENCE}) AS q")
            engine.run(f"ANALYZE TABLE {schema}.{name} PERSISTENT FOR ALL")
        yield engine


def _examined(engine, run) -> int:
    def reads() -> int:
        return sum(int(v) for _, v in engine.rows("SHOW SESSION STATUS LIKE 'Handler_read%'"))

    before = reads()
    run()
    return reads() - before


@pytest.mark.parametrize("partitions", [8, 64, 256])
@pytest.mark.parametrize("table", list(TABLES))
def test_a_pass_reads_about_one_count(maria, table, partitions):
    counted = _examined(maria, lambda: maria.rows(f"SELECT COUNT(*) FROM {SCHEMA}.{table}"))
    plans = []
    examined = _examined(maria, lambda: plans.append(plan_read(maria.adapter, SCHEMA, table,
                                                               num_partitions=partitions)))
    (plan,) = plans
    # One read of the table and a sort of a bounded sample (before: a sort
    # of every row at 256 partitions, 9 times the count's reads).
    assert examined <= 3 * counted, (examined, counted)
    counts = rows_per_partition(maria.adapter, "mysql", plan)
    assert len(counts) == partitions and sum(counts) == ROWS
    assert max(counts) * partitions / ROWS <= 1.3
