"""Generated columns on PostgreSQL: a virtual one (PostgreSQL 18) keeps no
statistics and no index, so the planner passes over it where a stored
column can serve, and never advises an ANALYZE that cannot help; a stored
one is a column like any other."""

from __future__ import annotations

import pytest

from vyn.compute.read_plan import plan_read


pytestmark = pytest.mark.servers


def major(pg_engine) -> int:
    return int(pg_engine.server.version.split(".")[0])


@pytest.fixture
def generated(pg_engine):
    """generated(kind) -> public.h8_gen: order_id a generated column of
    ``kind`` (VIRTUAL or STORED) over a plain integer seq, 3000 rows, analyzed."""
    def make(kind: str) -> str:
        pg_engine.run("DROP TABLE IF EXISTS public.h8_gen")
        pg_engine.run(f"CREATE TABLE public.h8_gen (seq integer NOT NULL, order_id integer GENERATED ALWAYS AS "
                      f"(seq * 10) {kind}, note text)")
        pg_engine.run("INSERT INTO public.h8_gen (seq, note) SELECT i, 'n' FROM generate_series(1, 3000) i")
        pg_engine.run("ANALYZE public.h8_gen")
        pg_engine.run("ANALYZE public.h8_gen")
        return "h8_gen"
    yield make
    pg_engine.run("DROP TABLE IF EXISTS public.h8_gen")


def no_index(column: str) -> str:
    return (f"Column '{column}' has no index: each of the 3 partitions scans all of public.h8_gen for its range, "
            "3 times the work of one scan; an index on it would let each read its range only.")


def test_a_stored_generated_column_is_chosen_by_its_name(pg_engine, generated):
    plan = plan_read(pg_engine.adapter, "public", generated("STORED"), num_partitions=3)
    assert (plan.column, plan.rule) == ("order_id", "identifier name")
    assert plan.notes == (no_index("order_id"),)


def test_a_virtual_generated_column_is_passed_over(pg_engine, generated):
    if major(pg_engine) < 18:
        # Before PostgreSQL 18 every generated column is stored: the case
        # above is the whole behaviour there.
        assert major(pg_engine) >= 12
        return
    table = generated("VIRTUAL")
    plan = plan_read(pg_engine.adapter, "public", table, num_partitions=3)
    assert (plan.column, plan.rule) == ("seq", "integer")
    assert plan.notes == (no_index("seq"),)
    # Given, it is read, with no advice to ANALYZE.
    given = plan_read(pg_engine.adapter, "public", table, column="order_id", num_partitions=3)
    assert given.column == "order_id" and given.num_partitions == 3
    assert given.notes == ("PostgreSQL keeps no statistics of virtual generated column 'order_id' (ANALYZE "
                           "does not gather them): a stored column plans at less cost.",
                           "No statistics could be used: the cuts of column 'order_id' were taken from one pass "
                           "over it.", no_index("order_id"))
    assert not any("run ANALYZE" in n for n in given.notes)
