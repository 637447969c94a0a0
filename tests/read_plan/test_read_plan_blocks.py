"""Block plans for PostgreSQL on a scripted catalog: ranges of ctid cut at
page numbers, asked for with column="ctid" or made inside a snapshot where
no column can be split, and the notes that say when they are exact."""

from __future__ import annotations

import re

import pytest

from plan_catalog import pg
from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_common.exceptions import VynRuntimeError
from vyn_testing.fakes import FakeAdapter, answer, snapshot_answer

PAGES = (10_000, 9_990)  # live pages, relpages


def catalog(columns=(("name", "text", "text"),), pages=PAGES, rows=1_000_000.0, heirs=(), probes=()):
    """heirs: (live pages, relpages, reltuples) of tables inheriting from it;
    probes: the (page, live rows, bytes) the sample of pages finds."""
    def route(sql: str):
        if (own := snapshot_answer(sql)) is not None:
            return own
        if "generate_series" in sql:
            return answer(*probes)
        if "pg_inherits" in sql:
            return answer(*[(live, relpages, tuples, 8192 * live)
                            for live, relpages, tuples in [(*pages, rows), *heirs]])
        if "pg_index" in sql:
            return answer()  # no index
        if "pg_attribute" in sql:
            return answer(*columns)
        if "reltuples" in sql:
            return answer((rows, 8192 * pages[0], rows))
        return answer()
    return route


def tid(page: int) -> str:
    return f"'({page},0)'::pg_catalog.tid"


class TestBlockPlans:
    def test_asked_for(self):
        adapter = FakeAdapter("postgres", catalog())
        plan = plan_read(adapter, "public", "t", column="ctid", num_partitions=4)
        assert (plan.column, plan.column_type, plan.kind, plan.rule, plan.method) == (
            "ctid", "tid", "block", "given", "predicates")
        assert plan.predicates == (
            pg(f'"ctid" < {tid(2500)}'),
            pg(f'"ctid" >= {tid(2500)} AND "ctid" < {tid(5000)}'),
            pg(f'"ctid" >= {tid(5000)} AND "ctid" < {tid(7500)}'),
            pg(f'"ctid" >= {tid(7500)}'))
        assert plan.estimated_skew == 1.0 and plan.lower_bound is None
        assert plan.notes == ("Read by block ranges (ctid): every row once only while no row moves to another block "
                              "(UPDATE, VACUUM FULL, CLUSTER); inside read_snapshot() none does.",)
        assert plan.jdbc_kwargs(None)["predicates"] == list(plan.predicates)

    @pytest.mark.parametrize("pages, partitions, expected", [
        ((7, 3), 4, 4),    # the live size counts when the statistics are older
        ((0, 3), 8, 3),    # and relpages when the file is (truncated since)
        ((1, 0), 8, 1),    # one page: one partition
        ((3, 3), 8, 3),    # never more ranges than pages
    ])
    def test_sized_by_pages(self, pages, partitions, expected):
        plan = plan_read(FakeAdapter("postgres", catalog(pages=pages)), "public", "t", column="ctid",
                         num_partitions=partitions)
        assert plan.num_partitions == expected
        if expected > 1:
            assert plan.predicates[-1] == pg(f'"ctid" >= {tid(max(pages) * (expected - 1) // expected)}')
        else:
            assert plan.method == "single"

    @pytest.mark.parametrize("heir_rows, estimated", [(100_000.0, 101_000), (-1.0, None)],
                             ids=["analyzed", "never-analyzed"])
    def test_tables_that_inherit_are_read_too(self, heir_rows, estimated):
        # 100 pages of 10 rows, and an heir of 1,000 pages of 100 rows each
        # range also reads: cut by the rows of both where both are known,
        # else by pages alone.
        adapter = FakeAdapter("postgres", catalog(pages=(100, 100), rows=1_000.0,
                                                  heirs=[(1_000, 1_000, heir_rows)]))
        plan = plan_read(adapter, "public", "t", column="ctid", num_partitions=4)
        assert plan.estimated_rows == estimated and plan.num_partitions == 4
        per_page = [(10 + 100, 100), (100, 900)] if estimated else [(2, 100), (1, 900)]
        rows = [rows for rows, pages in per_page for _ in range(pages)]
        ends = [re.search(r"OPERATOR\(pg_catalog\.<\) '\((\d+),0\)'", p) for p in plan.predicates[:-1]]
        cuts = [0] + [int(m.group(1)) for m in ends] + [1_000]
        read = [sum(rows[a:b]) for a, b in zip(cuts, cuts[1:])]
        assert max(read) * 4 / sum(rows) == pytest.approx(plan.estimated_skew, abs=0.001)
        assert plan.estimated_skew <= 1.01
        assert plan.notes[-1] == ("Block ranges of public.t read those of the table that inherits from it too: "
                                  "sized, cut and estimated by the pages and rows of both.")

    def test_cut_where_the_sample_finds_live_rows(self):
        # 10,000 pages probed every third from page 1: only the last 2,000
        # hold rows (100 each, of 1,000 bytes), whatever the statistics
        # still say.  Rows the sample cannot have sent are passed over.
        live = [(page, 100, 1_000) for page in range(1, 10_000, 3) if page >= 8_000]
        junk = [(2, 100, 1_000), (10**30, 100, 1_000), (None, 100, 1_000), (7_999, 0, 0), (live[5][0], 9, 9)]
        adapter = FakeAdapter("postgres", catalog(columns=(("name", "text", "text"), ("v", "text", "text")),
                                                  probes=[*live[:6], *junk, *live[6:]]))
        plan = plan_read(adapter, "public", "t", column="ctid", num_partitions=4)
        assert adapter.statements[-1] == pg(
            "SELECT g.b, s.n, s.bytes FROM pg_catalog.generate_series(1::pg_catalog.int8, 9999::pg_catalog.int8,"
            " 3::pg_catalog.int8) AS g(b) CROSS JOIN LATERAL (SELECT pg_catalog.count(*),"
            ' COALESCE(pg_catalog.sum(pg_catalog.pg_column_size(t."name")), 0)'
            ' {plus} COALESCE(pg_catalog.sum(pg_catalog.pg_column_size(t."v")), 0) FROM "public"."t" AS t'
            " WHERE t.ctid >= ('(' {cat} g.b::pg_catalog.text {cat} ',0)')::pg_catalog.tid"
            " AND t.ctid < ('(' {cat} (g.b {plus} 1)::pg_catalog.text {cat} ',0)')::pg_catalog.tid) AS s(n, bytes)"
            " WHERE s.n > 0").format(plus="OPERATOR(pg_catalog.+)", cat="OPERATOR(pg_catalog.||)")
        ends = [int(re.search(r"'\((\d+),0\)'::pg_catalog.tid$", p).group(1)) for p in plan.predicates[:-1]]
        assert [abs(end - cut) <= 3 for end, cut in zip(ends, (8_500, 9_000, 9_500))] == [True] * 3
        assert abs(plan.estimated_rows - 200_000) <= 300 and plan.estimated_skew <= 1.01
        assert plan.notes[1:] == (
            "Live rows fill about 20% of the table's pages: block ranges cut where they are, by a sample of 3333 "
            "of its 10000 pages (ranges of equal pages would read up to 4.00 times the mean).",
            "Each block range reads about 49950 rows and 499500 bytes of values (the largest 1.00 and 1.00 times "
            "the mean), by a sample of 3333 pages.")

    def test_inside_a_snapshot_when_no_column_can_be_split(self):
        adapter = FakeAdapter("postgres", catalog())
        assert plan_read(adapter, "public", "t", num_partitions=3).notes == (
            'No column can be split: one partition.  Inside read_snapshot() the table is read by block ranges, or '
            'pass column="ctid" where no row moves while it is read.',)
        with read_snapshot(adapter) as snapshot:
            plan = plan_read(adapter, "public", "t", num_partitions=3, snapshot=snapshot)
            asked = plan_read(adapter, "public", "t", column="ctid", num_partitions=3, snapshot=snapshot)
        assert (plan.kind, plan.rule, plan.num_partitions) == ("block", "block ranges", 3)
        assert plan.notes == ("No column can be split: read by block ranges (ctid) in the read snapshot, where no "
                              "row moves.",)
        assert asked.notes == ("Read by block ranges (ctid) in the read snapshot, where no row moves.",)
        assert plan.session_statement is not None

    def test_a_column_given_is_still_split_in_a_snapshot(self):
        adapter = FakeAdapter("postgres", catalog(columns=(("name", "text", "text"), ("n", "integer", "integer"))))
        with read_snapshot(adapter) as snapshot:
            plan = plan_read(adapter, "public", "t", column="n", num_partitions=3, snapshot=snapshot)
        assert plan.kind != "block" and plan.column == "n"

    def test_an_unindexed_column_is_read_by_blocks_in_a_snapshot(self):
        # Each range of a column no index serves would scan the whole table.
        adapter = FakeAdapter("postgres", catalog(columns=(("name", "text", "text"), ("n", "integer", "integer"))))
        with read_snapshot(adapter) as snapshot:
            plan = plan_read(adapter, "public", "t", num_partitions=3, snapshot=snapshot)
        assert (plan.kind, plan.rule, plan.num_partitions) == ("block", "block ranges", 3)
        assert plan.notes[0] == ("Read by block ranges (ctid) in the read snapshot, where no row moves: column 'n' "
                                 f"has no index, and each of 3 ranges of it would scan the table's {PAGES[0]} pages.")

    def test_not_on_other_databases(self):
        adapter = FakeAdapter("redshift", lambda sql: answer(("name", "text")) if "COLUMNS" in sql else answer())
        with pytest.raises(VynRuntimeError, match="Column 'ctid' not found in public.t"):
            plan_read(adapter, "public", "t", column="ctid")

    def test_no_window_over_blocks(self):
        with pytest.raises(VynRuntimeError) as e:
            plan_read(FakeAdapter("postgres", catalog()), "public", "t", column="ctid", since=1)
        assert str(e.value) == "since and until need a column of values, not block ranges (ctid)"
