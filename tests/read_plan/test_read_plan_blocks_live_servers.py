"""Block plans cut where a table's live rows are, on a real PostgreSQL
server: after the oldest rows are deleted (with or without VACUUM) the
ranges still read about even shares of rows, and the estimate says what
each reads in rows and in bytes.  Each condition is counted by the server
itself."""

from __future__ import annotations

import re

import pytest

from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_testing.fixtures import engine_for

pytestmark = pytest.mark.servers

SCHEMA = "vyn_plan_live_blocks"
ROWS = 400_000
KEPT = ROWS // 5  # the newest fifth, after the oldest 80% are deleted
# About 36 rows of 150-250 bytes a page: some 11,000 pages, 2,200 of them
# holding the kept rows.
FILL = "SELECT 'k' || g, pg_catalog.repeat('x', 150 + g % 100) FROM generate_series(1, {rows}) AS s(g)"
ESTIMATE = re.compile(r"Each block range reads about (\d+) rows and (\d+) bytes of values "
                      r"\(the largest ([\d.]+) and ([\d.]+) times the mean\), by a sample of (\d+) pages\.")


@pytest.fixture(scope="module")
def pg(request):
    with engine_for(request, "postgres") as engine, engine.fresh_schema(SCHEMA) as schema:
        for name in ("untouched", "deleted", "vacuumed"):
            engine.run(f"CREATE TABLE {schema}.{name} (k text, note text)")
            engine.run(f"INSERT INTO {schema}.{name} {FILL.format(rows=ROWS)}")
            engine.run(f"ANALYZE {schema}.{name}")
            if name != "untouched":
                # Deleted after the statistics: they still count every row.
                engine.run(f"DELETE FROM {schema}.{name} WHERE pg_catalog.substr(k, 2)::int <= {ROWS - KEPT}")
        engine.run(f"VACUUM {schema}.vacuumed")
        yield engine


def _counts(engine, plan, measure="pg_catalog.count(*)") -> list[int]:
    return [int(engine.rows(f"SELECT {measure} FROM {plan.table} WHERE {c}")[0][0]) for c in plan.predicates]


def _skew(counts) -> float:
    return max(counts) * len(counts) / sum(counts)


@pytest.mark.parametrize("partitions", [8, 64, 256])
@pytest.mark.parametrize("table, rows, most", [
    ("untouched", ROWS, 1.1),
    ("deleted", KEPT, 1.3),
    ("vacuumed", KEPT, 1.3),
])
def test_balanced_by_live_rows(pg, table, rows, most, partitions):
    plan = plan_read(pg.adapter, SCHEMA, table, column="ctid", num_partitions=partitions)
    assert (plan.kind, plan.num_partitions) == ("block", partitions)
    counts = _counts(pg, plan)
    assert sum(counts) == rows
    read = _skew(counts)
    assert read <= most and abs(plan.estimated_skew - read) <= 0.15 * read
    assert abs(plan.estimated_rows - rows) <= 0.05 * rows
    estimate = ESTIMATE.search(" ".join(plan.notes))
    assert estimate and abs(int(estimate[1]) - rows / partitions) <= 0.05 * rows / partitions
    uneven = [n for n in plan.notes if n.startswith("Live rows fill")]
    if table == "untouched":
        assert uneven == []
    else:
        assert len(uneven) == 1 and re.match(r"Live rows fill about (19|20|21)% of the table's pages", uneven[0])


def test_inside_a_snapshot(pg):
    with read_snapshot(pg.adapter) as snapshot:
        plan = plan_read(pg.adapter, SCHEMA, "deleted", num_partitions=16, snapshot=snapshot)
    assert (plan.kind, plan.rule, plan.num_partitions) == ("block", "block ranges", 16)
    counts = _counts(pg, plan)
    assert sum(counts) == KEPT and _skew(counts) <= 1.3


def test_an_empty_table_keeps_equal_ranges(pg):
    # Every row deleted: no sample finds one, and the pages are cut evenly.
    name = f"{SCHEMA}.emptied"
    pg.run(f"CREATE TABLE {name} (k text, note text)")
    pg.run(f"INSERT INTO {name} {FILL.format(rows=20_000)}")
    pg.run(f"ANALYZE {name}")
    pg.run(f"DELETE FROM {name}")
    pages = pg.rows(f"SELECT pg_catalog.pg_relation_size('{name}') / 8192")[0][0]
    plan = plan_read(pg.adapter, SCHEMA, "emptied", column="ctid", num_partitions=4)
    assert plan.num_partitions == 4 and _counts(pg, plan) == [0, 0, 0, 0]
    assert f"'({pages * 3 // 4},0)'" in plan.predicates[-1]
    assert not [n for n in plan.notes if "sample" in n]


def test_toasted_values_counted_in_bytes(pg):
    # Values stored out of line, uncompressed, growing from 2 KB to 14 KB
    # along the table, beside 400 bytes in the heap: the heap's pages hold
    # even rows (about 18 each), the bytes lean to the end.  The estimate
    # says what each range reads in both, and the cuts even the bytes out
    # as far as the rows stay within 1.25 of the mean: equal rows would
    # read 1.62 times the mean in bytes, equal bytes 2.1 times in rows.
    name = f"{SCHEMA}.toasted"
    pg.run(f"CREATE TABLE {name} (k text, pad text, v text)")
    pg.run(f"ALTER TABLE {name} ALTER COLUMN v SET STORAGE EXTERNAL")
    pg.run(f"INSERT INTO {name} SELECT 'k' || g, pg_catalog.repeat('p', 400), pg_catalog.repeat('x', 2000 + g * 2)"
           " FROM generate_series(1, 6000) AS s(g)")
    pg.run(f"ANALYZE {name}")
    plan = plan_read(pg.adapter, SCHEMA, "toasted", column="ctid", num_partitions=8)
    rows = _counts(pg, plan)
    values = _counts(pg, plan, "pg_catalog.sum(pg_catalog.pg_column_size(k) + pg_catalog.pg_column_size(pad)"
                               " + pg_catalog.pg_column_size(v))")
    assert sum(rows) == 6000
    estimate = ESTIMATE.search(" ".join(plan.notes))
    assert estimate
    mean_rows, mean_bytes, rows_skew, bytes_skew = (float(estimate[i]) for i in range(1, 5))
    assert abs(mean_rows - 6000 / 8) <= 0.02 * 6000 / 8
    assert abs(mean_bytes - sum(values) / 8) <= 0.02 * sum(values) / 8
    assert abs(rows_skew - _skew(rows)) <= 0.05 and abs(bytes_skew - _skew(values)) <= 0.05
    assert plan.estimated_skew == pytest.approx(rows_skew, abs=0.005)
    assert _skew(rows) <= 1.25 and _skew(values) <= 1.45
