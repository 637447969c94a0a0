"""plan_read over results that change while the planner reads them, and
rows whose indexing raises: the planner holds what it reads, notices a
list that changed under it, and never calls back with an error pending.

The faults these catch are memory faults: run them under the sanitizer
build (scripts/test.sh) too.
"""

from __future__ import annotations

import json

import pytest

from vyn_testing.fakes import FakeAdapter, FakeTable
from plan_catalog import Catalog, kind_of
from vyn.compute.read_plan import plan_read
from vyn_common.exceptions import VynRuntimeError

BIG = 5_000_000
EVEN = ("stride", 5, None)  # method, partitions, skew: planned without statistics


def _plan(catalog, adapter_type="postgres"):
    p = plan_read(FakeAdapter(adapter_type, catalog), "public", "t")
    return p.method, p.num_partitions, p.estimated_skew


class Clearing:
    """A cell or row that empties `target` (a list) the first time the
    planner reads it through `how` ("getitem", "float" or "index"), then
    answers as `value` does."""

    def __init__(self, target: list, value, how: str = "getitem") -> None:
        self.target, self.value, self.how = target, value, how

    def _clear(self) -> None:
        self.target.clear()

    def __getitem__(self, i):
        if self.how == "getitem":
            self._clear()
        return self.value[i]

    def __float__(self) -> float:
        self._clear()
        return float(self.value)

    def __index__(self) -> int:
        self._clear()
        return int(self.value)


class Shifty(str):
    """A type name whose lower() answers another type, or no str at all."""

    answer: object = None

    def lower(self):  # type: ignore[override]
        return self.answer


def shifty(text: str, answer: object) -> Shifty:
    name = Shifty(text)
    name.answer = answer
    return name


class TestTypeNames:
    # The type is the catalog's text: what a subclass's lower() says of it
    # neither names the column nor is read as a str.
    @pytest.mark.parametrize("adapter_type, row", [
        ("postgres", ("n", shifty("text", "numeric"), shifty("text", "numeric"), False)),
        ("postgres", ("n", shifty("numeric", 42), shifty("numeric", 42), False)),
        ("mysql", ("t", "varchar", "varchar", 0, shifty("varchar(10)", "time"))),
    ], ids=["another-type", "no-str", "mysql"])
    def test_a_type_that_is_no_plain_str_is_left_to_spark(self, adapter_type, row):
        p = plan_read(FakeAdapter(adapter_type, Catalog([("id", "bigint"), row], key=("id",), rows=(BIG, 0),
                                                        bounds=(1, 10**9))), "public", "t")
        assert p.custom_schema is None and p.column == "id"


class TestListsThatChange:
    def test_listing_emptied_by_its_own_row_is_an_error(self):
        rows: list = []
        # The rows are referenced by the list only, so emptying it frees them.
        rows += [Clearing(rows, ("label", "text")), ("id", "bigint"), ("n", "bigint")]
        catalog = Catalog([("id", "bigint")], rows=(BIG, 0), bounds=(1, 10**9))

        def route(sql):
            return (None, FakeTable(rows)) if kind_of(sql) == "columns" else catalog(sql)

        with pytest.raises(VynRuntimeError) as caught:
            plan_read(FakeAdapter("postgres", route), "public", "t")
        assert str(caught.value) == "Failed to plan the read of public.t: the column listing changed while it was read"

    def test_listing_that_grows_is_an_error_too(self):
        rows: list = []

        class Growing:
            def __getitem__(self, i):
                rows.append(("late", "bigint"))
                return ("id", "bigint")[i]

        rows.append(Growing())
        catalog = Catalog([("id", "bigint")])

        def route(sql):
            return (None, FakeTable(rows)) if kind_of(sql) == "columns" else catalog(sql)

        with pytest.raises(VynRuntimeError, match="the column listing changed while it was read"):
            plan_read(FakeAdapter("postgres", route), "public", "t")

    def test_index_row_that_empties_the_index_listing(self):
        key_rows: list = []
        key_rows.append(Clearing(key_rows, ("id", 0, 1)))
        key_rows.append(("n", 2, 1))
        catalog = Catalog([("id", "bigint"), ("n", "bigint")], rows=(BIG, 0), bounds=(1, BIG))

        def route(sql):
            return (None, FakeTable(key_rows)) if kind_of(sql) == "key" else catalog(sql)

        with pytest.raises(VynRuntimeError) as caught:
            plan_read(FakeAdapter("postgres", route), "public", "t")
        assert str(caught.value) == "Failed to plan the read of public.t: the index listing changed while it was read"

    @pytest.mark.parametrize("array", [1, 2, 3], ids=["bounds", "common-values", "frequencies"])
    @pytest.mark.parametrize("how", ["float", "index"])
    def test_pg_statistics_array_emptied_by_an_element(self, array, how):
        # A skewed distribution: read whole, it would give predicates.
        stats = [0.0, [1, 2, 3, 4, 10**9], [5], [0.5]]
        cells = stats[array]
        cells[0] = Clearing(cells, cells[0], how)
        catalog = Catalog([("id", "bigint")], rows=(BIG, 0), bounds=(1, 10**9), stats=tuple(stats))
        # A list that changed under the reader is statistics it cannot read.
        assert _plan(catalog) == EVEN

    @pytest.mark.parametrize("adapter_type", ["postgres", "mysql"])
    def test_tiles_emptied_when_a_tile_s_largest_value_is_read(self, adapter_type):
        # No statistics and no index: the one pass gives the ends, read from
        # each tile's largest value; the first such read empties the rows.
        tiles: list = []

        class ClearsAtLargest:
            def __init__(self, row):
                self.row = row

            def __getitem__(self, i):
                if i == 2:
                    tiles.clear()
                return self.row[i]

        tiles += [ClearsAtLargest((v * 100, 100, v * 100 + 99)) for v in range(64)]
        catalog = Catalog([("v", "bigint")], rows=(6_400, 0), bounds=(0, 6_399))

        def route(sql):
            return (None, FakeTable(tiles)) if kind_of(sql) == "tiles" else catalog(sql)

        adapter = FakeAdapter(adapter_type, route)
        plan = plan_read(adapter, "public", "t", num_partitions=8)
        # A list that changed under the reader tells nothing: MIN and MAX
        # are read after all, and no second pass is taken.
        kinds = [kind_of(sql) for sql in adapter.statements]
        assert kinds.count("tiles") == 1 and kinds[-1] == "bounds"
        assert (plan.lower_bound, plan.upper_bound, plan.num_partitions) == (0, 6_399, 8)

    def test_tile_row_is_not_read_past_an_error_in_its_largest_value(self):
        row = RaisingRow((0, 100, 99), 2)
        catalog = Catalog([("v", "bigint")], rows=(6_400, 0), bounds=(0, 6_399))

        def route(sql):
            return (None, FakeTable([row])) if kind_of(sql) == "tiles" else catalog(sql)

        with pytest.raises(VynRuntimeError) as caught:
            plan_read(FakeAdapter("postgres", route), "public", "t", num_partitions=8)
        assert isinstance(caught.value.__cause__, LookupError)
        assert row.raised and row.after == []

    def test_pg_statistics_row_emptied_by_its_cell(self):
        result: list = []
        result.append(Clearing(result, (0.0, [1, 2, 3, 4, 10**9], [], [])))
        catalog = Catalog([("id", "bigint")], rows=(BIG, 0), bounds=(1, 10**9))

        def route(sql):
            return (None, FakeTable(result)) if kind_of(sql) == "stats" else catalog(sql)

        method, partitions, _ = _plan(route)
        assert (method, partitions) == ("predicates", 5)

    def test_json_histogram_emptied_by_a_bucket_size(self, monkeypatch):
        # json.loads is the planner's only way into a JSON_HB histogram; a
        # replaced one shows that its buckets are held while read.
        buckets: list = []
        buckets += [{"start": "1", "size": Clearing(buckets, 0.5, "float"), "ndv": 5},
                    {"start": "5", "size": 0.5, "ndv": 5, "end": "1000000000"}]
        monkeypatch.setattr(json, "loads", lambda text: {"histogram_hb": buckets})
        stats = (None, 0.0, "JSON_HB", b"{}", b"1", b"1000000000")
        catalog = Catalog([("id", "bigint")], rows=(BIG, 0), bounds=(1, 10**9), stats=stats)
        assert _plan(catalog, "mysql") == EVEN


class RaisingRow:
    """A statistics row whose `raise_at` cell raises; records every read
    that comes after the raise (each one ran with the error pending)."""

    def __init__(self, cells: tuple, raise_at: int) -> None:
        self.cells, self.raise_at = cells, raise_at
        self.raised = False
        self.after: list[int] = []

    def __getitem__(self, i):
        if self.raised:
            self.after.append(i)
        if i == self.raise_at:
            self.raised = True
            raise LookupError(f"cell {i}")
        return self.cells[i]

    def __len__(self) -> int:
        return len(self.cells)


PG_STATS = (0.0, [1, 2, 3, 4, 10**9], [], [])
MARIADB_STATS = (None, 0.0, "DOUBLE_PREC_HB", bytes(20), b"1", b"1000000000")


class TestRaisingRows:
    @pytest.mark.parametrize("adapter_type, cells, raise_at", [
        *[("postgres", PG_STATS, i) for i in range(4)],
        *[("mysql", MARIADB_STATS, i) for i in range(6)],
    ])
    def test_statistics_row_is_not_read_past_an_error(self, adapter_type, cells, raise_at):
        row = RaisingRow(cells, raise_at)
        catalog = Catalog([("id", "bigint")], rows=(BIG, 0), bounds=(1, 10**9), stats=row)
        assert _plan(catalog, adapter_type) == EVEN
        assert row.raised and row.after == []

    @pytest.mark.parametrize("kind, raise_at", [("columns", 0), ("columns", 1), ("size", 0), ("size", 1),
                                                ("bounds", 0), ("key", 0)])
    def test_other_rows_are_not_read_past_an_error(self, kind, raise_at):
        catalog = Catalog([("id", "bigint")], key=("id",), rows=(BIG, 0, BIG), bounds=(1, 10**9))
        row = None

        def route(sql):
            nonlocal row
            if kind_of(sql) != kind:
                return catalog(sql)
            cells = catalog(sql)[1].rows[0]
            row = RaisingRow(cells, raise_at)
            return None, FakeTable((row,))

        with pytest.raises(VynRuntimeError) as caught:
            plan_read(FakeAdapter("postgres", route), "public", "t")
        assert isinstance(caught.value.__cause__, LookupError)
        assert row.raised and row.after == []
