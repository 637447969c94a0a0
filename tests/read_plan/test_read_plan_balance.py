"""Cut-point placement: plans over scripted statistics, checked by running
their conditions over the very rows the statistics describe (SQLite)."""

from __future__ import annotations

import datetime
import json
import re
import struct
from bisect import bisect_left

import pytest

from vyn_testing.fakes import FakeAdapter
from vyn_testing.tables import spark_stride_cuts
from plan_catalog import Catalog, kind_of, pg_stats, rows_per_predicate
from vyn.compute.read_plan import plan_read
from vyn_common.exceptions import VynRuntimeError

PARTITIONS = 8
TAIL = list(range(1, 39_601)) + [10**9 + i * 1000 for i in range(400)]


def plan_over(values, adapter_type="postgres", stats=None, key=(), partitions=PARTITIONS, walk=None,
              passes=False, **options):
    """The plan over a table of the values; passes: the server runs the
    planner's counting passes (NTILE, counts) over them, else fails them."""
    present = [v for v in values if v is not None]
    catalog = Catalog([("v", "bigint")], key=key, rows=(len(values), 0), bounds=(min(present), max(present)),
                      stats=pg_stats(values) if stats is None else stats, walk=walk,
                      values=values if passes else None)
    adapter = FakeAdapter(adapter_type, catalog)
    plan = plan_read(adapter, "s", "t", num_partitions=partitions, **options)
    assert len(adapter.statements) <= partitions + 7
    return plan, adapter


def spark_predicates(plan):
    """The conditions of Spark's JDBC reader for a stride plan."""
    ends = spark_stride_cuts(plan.lower_bound, plan.upper_bound, plan.num_partitions)
    return tuple([f'"v" < {ends[0]} OR "v" IS NULL'] + [f'"v" >= {a} AND "v" < {b}' for a, b in zip(ends, ends[1:])]
                 + [f'"v" >= {ends[-1]}'])


def read(plan, values):
    """Rows per partition, after checking every row is read exactly once."""
    predicates = spark_predicates(plan) if plan.method == "stride" else plan.predicates
    counts = rows_per_predicate(values, predicates)
    either = rows_per_predicate(values, (" OR ".join(f"({p})" for p in predicates),))[0]
    assert sum(counts) == either == len(values)
    assert min(counts) > 0
    return counts


def skew(counts):
    return max(counts) / (sum(counts) / len(counts))


class TestPostgresStatistics:
    @pytest.mark.parametrize("values", [
        TAIL,
        # Doubling gaps: each stride holds half of what the one before does.
        [v for i in range(14) for v in range(2**i * 1000, 2**i * 1000 + 2**(13 - i) * 3)],
    ], ids=["long-tail", "geometric"])
    def test_skewed_keys_become_even_predicates(self, values):
        plan, _ = plan_over(values)
        assert plan.method == "predicates" and plan.num_partitions == PARTITIONS
        counts = read(plan, values)
        assert skew(counts) <= 1.3
        assert abs(plan.estimated_skew - skew(counts)) < 0.1

    @pytest.mark.parametrize("lo, hi, n, first, last", [
        # Spark moves half of what its truncated stride loses to the
        # first partition: 16 of the 31.
        (1, 20_000, 64, 328, 328),
        (1, 20_000, 8, 2_503, 2_503),
        # An exact half (13,948.5 a stride): in Spark's 34-digit decimals
        # the first partition takes 1 value more, not 2.
        (0, 83_691, 6, 13_949, 13_951),
    ])
    def test_strides_as_spark_lays_them_out(self, lo, hi, n, first, last):
        values = list(range(lo, hi + 1))
        plan, _ = plan_over(values, partitions=n)
        assert plan.method == "stride"
        counts = read(plan, values)
        assert (counts[0], counts[-1]) == (first, last)
        assert plan.estimated_skew == pytest.approx(max(counts) * n / len(values), abs=0.001)

    def test_strides_too_short_for_spark_are_equal_widths(self):
        # 390.6 values a partition: Spark's strides would give the first
        # and last 470 each (its truncated stride loses 159 values).
        values = list(range(1, 100_001))
        plan, _ = plan_over(values, partitions=256)
        counts = read(plan, values)
        assert plan.method == "predicates" and min(counts) >= 390 and max(counts) <= 392

    def test_even_keys_stay_strides(self):
        plan, _ = plan_over(list(range(1, 40_001)))
        assert (plan.method, plan.num_partitions, plan.lower_bound, plan.upper_bound) == ("stride", 8, 1, 40_000)
        assert plan.estimated_skew <= 1.25

    def test_a_heavy_value_gets_a_partition_of_its_own(self):
        values = [5] * 5_000 + list(range(10_000, 15_000))
        plan, _ = plan_over(values)
        counts = read(plan, values)
        assert 5_000 in counts and plan.num_partitions < PARTITIONS + 1
        assert skew(counts) == pytest.approx(plan.estimated_skew, abs=0.1)

    @pytest.mark.parametrize("nulls", [0.3, 0.9])
    def test_nulls_fill_the_first_partition_and_the_rest_share_the_remainder(self, nulls):
        values = [None] * int(10_000 * nulls) + list(range(int(10_000 * (1 - nulls))))
        plan, _ = plan_over(values)
        counts = read(plan, values)
        assert plan.predicates[0].endswith(' OR "v" IS NULL') and counts[0] >= values.count(None)
        rest = counts[1:]
        assert len(rest) == PARTITIONS - 1 and skew(rest) <= 1.1

    @pytest.mark.parametrize("appended", [range(10_001, 30_001), range(-20_000, 0)], ids=["after", "before"])
    def test_rows_added_since_analyze(self, appended):
        # Statistics of the first 10,000 rows; 20,000 more since.
        analyzed = list(range(1, 10_001))
        values = analyzed + list(appended)
        catalog = Catalog([("v", "bigint")], rows=(len(values), 0, len(analyzed)),
                          bounds=(min(values), max(values)), stats=pg_stats(analyzed))
        plan = plan_read(FakeAdapter("postgres", catalog), "s", "t", num_partitions=PARTITIONS)
        counts = read(plan, values)
        if appended.start > 0:  # past the largest value seen: the tail holds them
            assert skew(counts) <= 1.3
        else:  # no telling where they went: they stay in the first partition
            assert counts[0] >= 20_000

    @pytest.mark.parametrize("now", [range(20_001, 30_001), range(5_001, 15_001)], ids=["replaced", "moved on"])
    @pytest.mark.parametrize("key", [(), ("v",)], ids=["column", "key"])
    def test_statistics_of_rows_since_replaced(self, now, key):
        # ANALYZE saw 1..10,000; those rows have since been replaced by as
        # many others, mostly or wholly outside what the statistics cover:
        # the deleted rows' space is not yet reused, so the table has twice
        # the pages it had, and the row estimate scaled to them twice the
        # rows.
        values = list(now)
        ordered = sorted(values)

        def walk(sql):
            start, offset = map(int, re.search(r'>= (-?\d+) ORDER BY "v" LIMIT 1 OFFSET (\d+)', sql).groups())
            after = ordered[bisect_left(ordered, start):]
            return after[offset] if offset < len(after) else None

        catalog = Catalog([("v", "bigint")], key=key, rows=(2 * len(values), 0, len(values)),
                          bounds=(min(values), max(values)), stats=pg_stats(list(range(1, 10_001))), walk=walk)
        plan = plan_read(FakeAdapter("postgres", catalog), "s", "t", num_partitions=PARTITIONS)
        assert plan.num_partitions == PARTITIONS
        assert skew(read(plan, values)) <= 1.3

    def test_bounds_that_are_no_numbers_are_left_out(self):
        values = list(range(10_000))
        null_frac, bounds, common, freqs = pg_stats(values)
        plan, _ = plan_over(values, stats=(null_frac, [None, float("nan")] + bounds + [float("inf")], common, freqs))
        assert plan.method == "stride" and plan.estimated_skew <= 1.25

    def test_two_rows_make_two_partitions(self):
        plan, _ = plan_over([1, 1000])
        assert read(plan, [1, 1000]) == [1, 1]

    def test_one_value_and_nulls_is_one_partition(self):
        plan, adapter = plan_over([7] * 100 + [None] * 10)
        assert (plan.method, plan.num_partitions) == ("single", 1)
        assert [kind_of(s) for s in adapter.statements][-1] == "bounds"

    def test_all_values_listed_as_common(self):
        values = [1] * 300 + [2] * 300 + [3] * 400 + [None] * 100
        plan, _ = plan_over(values, stats=(100 / 1100, [], [1, 2, 3], [300 / 1100, 300 / 1100, 400 / 1100]))
        assert read(plan, values) == [100, 300, 300, 400]


def calendar_number(value):
    """How MariaDB's binary histograms place a value: dates as YYYYMMDD."""
    if isinstance(value, datetime.date):
        return value.year * 10_000 + value.month * 100 + value.day
    return value


def mariadb_row(values, hist_type, buckets=16):
    """The table_stats/column_stats row ANALYZE ... PERSISTENT keeps."""
    present = sorted(v for v in values if v is not None)
    lo, hi = present[0], present[-1]
    ends = [present[len(present) * i // buckets] for i in range(1, buckets)]
    nulls = 1 - len(present) / len(values)
    if hist_type == "JSON_HB":
        starts = [lo] + ends
        hb = [{"start": str(s), "size": 1 / buckets, "ndv": 2} for s in starts]
        hb[-1]["end"] = str(hi)
        histogram = json.dumps({"target_histogram_size": buckets, "histogram_hb": hb}).encode()
    else:
        low, high = calendar_number(lo), calendar_number(hi)
        fraction = [(calendar_number(e) - low) / (high - low) for e in ends]
        # MariaDB truncates each end to its precision.
        histogram = (bytes(int(f * 255) for f in fraction) if hist_type == "SINGLE_PREC_HB"
                     else b"".join(struct.pack("<H", int(f * 65535)) for f in fraction))
    return (len(values), nulls, hist_type, histogram, str(lo).encode(), str(hi).encode())


class TestMariaDBStatistics:
    @pytest.mark.parametrize("hist_type", ["SINGLE_PREC_HB", "DOUBLE_PREC_HB", "JSON_HB"])
    def test_histograms_balance_a_skewed_column(self, hist_type):
        values = [v * v for v in range(4_000)] + [None] * 500
        plan, _ = plan_over(values, "mysql", stats=mariadb_row(values, hist_type))
        assert plan.predicates[0].startswith("`v` < ")
        assert skew(read(plan, values)) <= 1.3

    @pytest.mark.parametrize("values", [
        [v * v for v in range(4_000)] + [9_000_000_000_000_000_000 + v for v in range(40)],
        [-9_223_372_036_854_775_808] + [v * v for v in range(4_000)] + [9_223_372_036_854_775_807],
    ], ids=["19 digits", "int64 ends"])
    def test_histogram_values_of_nineteen_digits(self, values):
        plan, _ = plan_over(values, "mysql", stats=mariadb_row(values, "JSON_HB"))
        assert plan.method == "predicates"
        assert skew(read(plan, values)) <= 1.3

    def test_binary_histograms_of_dates(self):
        # Most days in the first months: a stride of equal width would hold
        # nearly all of them in its first partition.
        start = datetime.date(2001, 1, 1)
        days = sorted(start + datetime.timedelta(days=i * i // 400) for i in range(4_000))
        catalog = Catalog([("d", "date")], rows=(len(days), 0), bounds=(days[0], days[-1]),
                          stats=mariadb_row(days, "DOUBLE_PREC_HB", buckets=64))
        plan = plan_read(FakeAdapter("mysql", catalog), "s", "t", num_partitions=PARTITIONS)
        cuts = [datetime.date.fromisoformat(c) for c in re.findall(r"`d` < DATE '([\d-]+)'", " ".join(plan.predicates))]
        bounds = [0] + [bisect_left(days, c) for c in cuts] + [len(days)]
        counts = [b - a for a, b in zip(bounds, bounds[1:])]
        assert len(counts) == PARTITIONS and skew(counts) <= 1.3

    @pytest.mark.parametrize("hist_type", ["SINGLE_PREC_HB", "DOUBLE_PREC_HB"])
    @pytest.mark.parametrize("values", [
        # Rows at both ends of int64 and packed in between: the packed rows
        # share one cell of the histogram, where no cut can see them apart.
        [-2**63] * 31 + list(range(1, 9_939)) + [2**63 - 1] * 31,
        # Most rows at MIN: MIN is a partition of its own.
        [0] * 3_000 + list(range(1, 7_001)),
    ], ids=["int64 ends", "heavy MIN"])
    def test_binary_histogram_cuts_separate_rows(self, hist_type, values):
        plan, _ = plan_over(values, "mysql", stats=mariadb_row(values, hist_type, buckets=127))
        counts = read(plan, values)
        assert sum(counts) == len(values) and min(counts) > 0, counts

    @pytest.mark.parametrize("column", [None, "v"], ids=["chosen", "given"])
    def test_no_histogram_on_a_sparse_key_walks_its_index(self, column):
        ordered = sorted(TAIL)

        def walk(sql):
            start, offset = map(int, re.search(r">= (\d+) ORDER BY `v` LIMIT 1 OFFSET (\d+)", sql).groups())
            after = [v for v in ordered if v >= start]
            return after[offset] if offset < len(after) else None

        stats = (len(TAIL), 0.0, None, None, None, None)  # a key: no histogram
        plan, adapter = plan_over(TAIL, "mysql", stats=stats, key=("v",), walk=walk, column=column)
        assert [kind_of(s) for s in adapter.statements].count("walk") == PARTITIONS - 1
        assert read(plan, TAIL) == [len(TAIL) // PARTITIONS] * PARTITIONS
        assert plan.estimated_skew == 1.0

    @pytest.mark.parametrize("values, method", [
        (TAIL, "predicates"),
        # Every fourth key, a tenth of them gone: evenly sparse.
        ([v for v in range(4, 160_001, 4) if v % 40 != 12], "stride"),
    ], ids=["long tail", "evenly sparse"])
    def test_no_histogram_on_a_key_takes_one_pass(self, values, method):
        stats = (len(values) * 1.1, 0.0, None, None, None, None)  # a key, its row count stale
        plan, adapter = plan_over(values, "mysql", stats=stats, key=("v",), passes=True)
        assert [kind_of(s) for s in adapter.statements][-1] == "tiles"
        counts = read(plan, values)
        assert plan.method == method and len(counts) == PARTITIONS and sum(counts) == len(values)
        real = max(counts) * PARTITIONS / len(values)
        assert real <= 1.05 and abs(plan.estimated_skew - real) <= 0.05

    def test_no_histogram_on_a_dense_key_is_strides(self):
        values = list(range(1, 10_001))
        plan, adapter = plan_over(values, "mysql", stats=(10_000, 0.0, None, None, None, None), key=("v",))
        assert (plan.method, plan.estimated_skew) == ("stride", 1.0)
        assert "walk" not in [kind_of(s) for s in adapter.statements]


class TestStatisticsInsteadOfMinMax:
    """On a column no index serves, MIN and MAX would scan the table: the
    ends of statistics that still describe it stand in for them, and the
    open first and last conditions read the rows past those ends."""

    # The statistics saw the middle rows; a few lie below and above them.
    SEEN = list(range(1_000, 41_000))
    VALUES = [-5, 0] + SEEN + [10**6]

    def stats(self, adapter_type):
        return pg_stats(self.SEEN) if adapter_type == "postgres" else mariadb_row(self.SEEN, "JSON_HB")

    def plan(self, adapter_type, rows, key=()):
        catalog = Catalog([("v", "bigint")], key=key, rows=rows, bounds=(min(self.VALUES), max(self.VALUES)),
                          stats=self.stats(adapter_type), values=self.VALUES)
        adapter = FakeAdapter(adapter_type, catalog)
        return plan_read(adapter, "s", "t", num_partitions=PARTITIONS), [kind_of(s) for s in adapter.statements]

    @pytest.mark.parametrize("adapter_type", ["postgres", "mysql"])
    def test_fresh_statistics_need_no_scan(self, adapter_type):
        n = len(self.SEEN)
        plan, kinds = self.plan(adapter_type, (n, 0, n))
        assert "bounds" not in kinds and "tiles" not in kinds and kinds[-1] == "stats"
        assert (plan.lower_bound, plan.upper_bound) == (self.SEEN[0], self.SEEN[-1])
        counts = read(plan, self.VALUES)
        assert len(counts) == PARTITIONS and skew(counts) <= 1.05

    @pytest.mark.parametrize("adapter_type, rows", [
        # 10% more rows than the statistics saw: more than a quarter of
        # one partition's rows may lie past their ends.
        ("postgres", (44_000, 0, 40_000, 0)),
        ("mysql", (44_000, 0)),
    ], ids=["postgres", "mariadb"])
    def test_statistics_that_no_longer_describe_the_table_ask_min_and_max(self, adapter_type, rows):
        plan, kinds = self.plan(adapter_type, rows)
        assert kinds.index("stats") < kinds.index("bounds")
        assert kinds.count("stats") == 1
        assert (plan.lower_bound, plan.upper_bound) == (-5, 10**6)
        assert sum(read(plan, self.VALUES)) == len(self.VALUES)

    def test_mariadb_row_count_within_innodb_error_trusts_them_and_says_so(self):
        # TABLE_ROWS 2.5% above the statistics' count: more than a quarter
        # of one of 64 partitions, but within what InnoDB's estimate is off.
        catalog = Catalog([("v", "bigint")], rows=(41_000, 0), bounds=(min(self.VALUES), max(self.VALUES)),
                          stats=self.stats("mysql"), values=self.VALUES)
        adapter = FakeAdapter("mysql", catalog)
        plan = plan_read(adapter, "s", "t", num_partitions=64)
        assert "bounds" not in [kind_of(s) for s in adapter.statements]
        assert [n for n in plan.notes if n.startswith("TABLE_ROWS of s.t, InnoDB's estimate, is about 3% off")]
        assert sum(read(plan, self.VALUES)) == len(self.VALUES)

    @pytest.mark.parametrize("adapter_type", ["postgres", "mysql"])
    def test_without_statistics_one_pass_gives_the_cuts_and_the_ends(self, adapter_type):
        values = [None] * 500 + [v * v for v in range(1, 20_001)]
        catalog = Catalog([("v", "bigint")], rows=(len(values), 0), bounds=(1, 20_000**2), values=values)
        adapter = FakeAdapter(adapter_type, catalog)
        plan = plan_read(adapter, "s", "t", num_partitions=PARTITIONS)
        kinds = [kind_of(s) for s in adapter.statements]
        assert "bounds" not in kinds and kinds.count("tiles") == 1 and kinds[-2:] == ["stats", "tiles"]
        assert (plan.lower_bound, plan.upper_bound, plan.estimated_rows) == (1, 20_000**2, len(values))
        assert any("one pass" in n for n in plan.notes)
        counts = read(plan, values)
        assert len(counts) == PARTITIONS and skew(counts) <= 1.05

    @pytest.mark.parametrize("driver", ["loads the bounds", "fails"])
    def test_an_end_no_datetime_holds_asks_min_and_max(self, driver):
        # A BC timestamp among the statistics: no datetime holds that end,
        # so MIN and MAX of the values the driver loads are read instead;
        # where the driver fails on those too, its error is the cause.
        start = datetime.datetime(2024, 1, 1)
        hours = [start + datetime.timedelta(hours=h) for h in range(4_000)]
        seen = [(t - datetime.datetime(1970, 1, 1)) // datetime.timedelta(microseconds=1) for t in hours]
        failure = ValueError("year -43 is out of range")
        catalog = Catalog([("at", "timestamp")], rows=(4_001, 0, 4_001), bounds=(hours[0], hours[-1]),
                          stats=pg_stats([-63_500_000_000_000_000] + seen),
                          fail={"bounds": failure} if driver == "fails" else {})
        adapter = FakeAdapter("postgres", catalog)
        if driver == "fails":
            with pytest.raises(VynRuntimeError) as caught:
                plan_read(adapter, "s", "t", num_partitions=PARTITIONS)
            assert str(caught.value) == "Failed to plan the read of s.t: year -43 is out of range"
            assert caught.value.__cause__ is failure
            return
        plan = plan_read(adapter, "s", "t", num_partitions=PARTITIONS)
        kinds = [kind_of(s) for s in adapter.statements]
        assert kinds.index("stats") < kinds.index("bounds")
        assert (plan.lower_bound, plan.upper_bound) == (hours[0], hours[-1])
        assert (plan.method, plan.num_partitions) == ("predicates", PARTITIONS)

    @pytest.mark.parametrize("adapter_type", ["postgres", "mysql"])
    def test_an_indexed_column_asks_its_index(self, adapter_type):
        n = len(self.SEEN)
        plan, kinds = self.plan(adapter_type, (n, 0, n), key=("v",))
        assert kinds.index("bounds") < kinds.index("stats")
        assert (plan.lower_bound, plan.upper_bound) == (-5, 10**6)
