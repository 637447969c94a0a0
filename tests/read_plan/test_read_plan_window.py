"""Windowed reads, plan_read(..., since=..., until=...), on a scripted
catalog: the conditions, run over the rows themselves (SQLite), select
exactly the rows inside the window, balanced from the statistics of the
whole column; the window's values are checked against the column."""

from __future__ import annotations

import datetime
import re

import pytest

from plan_catalog import Catalog, pg, pg_stats, rows_per_predicate
from vyn.compute.read_plan import plan_read
from vyn_common.exceptions import VynRuntimeError
from vyn_testing.fakes import FakeAdapter, answer

# Long-tailed: most keys small, a few far out; NULLs lie in no window.
VALUES = [None] * 500 + list(range(1, 20_001)) + [10**6 + 7 * i for i in range(2_000)]
STATS = pg_stats(VALUES)


def plan_window(since, until, values=VALUES, stats=STATS, key=(), **options):
    inside = [v for v in values if v is not None and (since is None or v >= since)
              and (until is None or v < until)]
    bounds = (min(inside), max(inside)) if inside else (None, None)
    adapter = FakeAdapter("postgres", Catalog([("v", "bigint")], key=key, rows=(len(values), 0),
                                              bounds=bounds, stats=stats))
    plan = plan_read(adapter, "s", "t", since=since, until=until, **options)
    return plan, inside, adapter


class TestConditions:
    @pytest.mark.parametrize("since, until", [
        (1, 20_001),             # the dense part
        (15_000, 10**6 + 7_000),  # across the gap to the tail
        (None, 5_000),           # open below: no NULLs
        (19_000, None),          # open above
        (10**6, None),           # the tail only
    ])
    @pytest.mark.parametrize("partitions", [1, 8])
    def test_every_row_of_the_window_once_and_nothing_else(self, since, until, partitions):
        plan, inside, adapter = plan_window(since, until, num_partitions=partitions)
        assert plan.method == "predicates" and plan.num_partitions == len(plan.predicates)
        counts = rows_per_predicate(VALUES, plan.predicates)
        either = rows_per_predicate(VALUES, (" OR ".join(f"({p})" for p in plan.predicates),))[0]
        assert sum(counts) == either == len(inside)
        assert not any("IS NULL" in p for p in plan.predicates)
        if partitions == 8:
            bounds = next(s for s in adapter.statements if "pg_catalog.min(" in s)
            assert bounds.endswith(pg(" WHERE " + " AND ".join(
                ([f'"v" >= {since}'] if since is not None else [])
                + ([f'"v" < {until}'] if until is not None else []))))
            assert plan.num_partitions == 8 and min(counts) > 0
            mean = len(inside) / 8
            assert max(counts) <= 1.3 * mean and plan.estimated_skew <= 1.3
            # Sized from the statistics' share of the window, not the table.
            assert abs(plan.estimated_rows - len(inside)) <= 0.05 * len(VALUES)

    def test_a_dense_key_is_conditions_not_strides(self):
        values = list(range(1, 10_001))
        plan, _, _ = plan_window(100, 200, values=values, stats=pg_stats(values), num_partitions=4)
        assert plan.predicates == tuple(map(pg, ('"v" >= 100 AND "v" < 125', '"v" >= 125 AND "v" < 150',
                                                 '"v" >= 150 AND "v" < 175', '"v" >= 175 AND "v" < 200')))

    def test_an_empty_window_is_one_condition(self):
        plan, inside, _ = plan_window(30_000, 40_000, num_partitions=8)
        assert inside == [] and plan.predicates == (pg('"v" >= 30000 AND "v" < 40000'),)
        assert plan.num_partitions == 1 and plan.lower_bound is None

    def test_partitions_follow_the_rows_inside(self):
        plan, inside, _ = plan_window(1, 2_001, rows_per_partition=500)
        assert len(inside) == 2_000 and plan.num_partitions == 4

    @pytest.mark.parametrize("since, until, walks", [
        (1, 1_001, 0),             # dense: one row per value, equal widths
        (15_001, 10**6 + 7_000, 3),  # the gap to the tail: walked inside the window
    ])
    def test_a_key_without_statistics_is_counted_and_walked_inside(self, since, until, walks):
        # MariaDB keeps no histogram for a primary key.
        ordered = sorted(v for v in VALUES if v is not None)
        inside = [v for v in ordered if since <= v < until]

        def route(sql: str):
            if sql.startswith("SELECT count(*)"):
                assert sql == f"SELECT count(*) FROM `s`.`t` WHERE `v` >= {since} AND `v` < {until}"
                return answer((len(inside),))
            return catalog(sql)

        def walk(sql: str):
            start, offset = map(int, re.search(r">= (\d+) ORDER BY `v` LIMIT 1 OFFSET (\d+)", sql).groups())
            after = [v for v in ordered if v >= start]
            return after[offset] if offset < len(after) else None

        catalog = Catalog([("v", "bigint")], key=("v",), rows=(len(VALUES), 0), bounds=(inside[0], inside[-1]),
                          stats=(len(VALUES), 0.0, None, None, None, None), walk=walk)
        adapter = FakeAdapter("mysql", route)
        plan = plan_read(adapter, "s", "t", since=since, until=until, num_partitions=4)
        assert plan.estimated_rows == len(inside) and plan.num_partitions == 4
        assert sum("OFFSET" in s for s in adapter.statements) == walks
        counts = rows_per_predicate(VALUES, tuple(p.replace("`", '"') for p in plan.predicates))
        assert sum(counts) == len(inside) and max(counts) <= 1.05 * len(inside) / 4
        assert plan.estimated_skew <= 1.05


DATE = datetime.date(2024, 1, 1)
NAIVE = datetime.datetime(2024, 1, 1, 6, 30)
AWARE = datetime.datetime(2024, 1, 1, 6, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=5, minutes=30)))


class TestTemporal:
    @pytest.mark.parametrize("adapter_type, type_name, since, until, first, last", [
        ("postgres", "date", DATE, DATE + datetime.timedelta(days=40),
         "\"v\" >= pg_catalog.date '2024-01-01' AND \"v\" < pg_catalog.date '2024-01-11'",
         "\"v\" >= pg_catalog.date '2024-01-31' AND \"v\" < pg_catalog.date '2024-02-10'"),
        ("postgres", "timestamp with time zone", AWARE, None,
         "\"v\" >= TIMESTAMP WITH TIME ZONE '2024-01-01 06:30:00+05:30' AND \"v\" < ", None),
        ("mysql", "datetime", None, NAIVE,
         "`v` < TIMESTAMP '", "AND `v` < TIMESTAMP '2024-01-01 06:30:00'"),
    ])
    def test_literals_of_the_dialect(self, adapter_type, type_name, since, until, first, last):
        low = since or NAIVE - datetime.timedelta(days=4)
        high = (until or low + datetime.timedelta(days=40)) - datetime.timedelta(days=1)
        catalog = Catalog([("v", type_name)], rows=(1000, 0), bounds=(low, high))
        plan = plan_read(FakeAdapter(adapter_type, catalog), "s", "t", num_partitions=4, since=since, until=until)
        assert plan.method == "predicates" and plan.num_partitions == 4
        written = pg if adapter_type == "postgres" else str
        assert plan.predicates[0].startswith(written(first))
        if last is None:
            assert " AND " not in plan.predicates[-1]
        else:
            assert plan.predicates[-1].endswith(written(last))


class TestRefusals:
    @pytest.mark.parametrize("kwargs, error, message", [
        # The arguments themselves.
        (dict(since="2024-01-01"), TypeError,
         "plan_read() argument 'since' must be int, datetime.date, datetime.datetime or None, not str"),
        (dict(until=True), TypeError,
         "plan_read() argument 'until' must be int, datetime.date, datetime.datetime or None, not bool"),
        (dict(since=10**30), ValueError, "plan_read() argument 'since' is out of range"),
        (dict(since=5, until=5), ValueError, "plan_read() argument 'since' must be before 'until'"),
        (dict(since=DATE, until=NAIVE), TypeError,
         "plan_read() arguments 'since' and 'until' must be of one kind, not datetime.date and datetime.datetime"),
        (dict(since=NAIVE, until=AWARE), TypeError,
         "plan_read() arguments 'since' and 'until' must be of one kind, not datetime.datetime and "
         "datetime.datetime (one with a time zone, one without)"),
        # Against the column.
        (dict(since=DATE), VynRuntimeError,
         "since and until must be an int for column 'id' (bigint), not datetime.date"),
        (dict(column="day", since=NAIVE), VynRuntimeError,
         "since and until must be a datetime.date for column 'day' (date), not datetime.datetime"),
        (dict(column="at", until=5), VynRuntimeError,
         "since and until must be a datetime.datetime for column 'at' (timestamp with time zone), not int"),
        (dict(column="at", until=NAIVE), VynRuntimeError,
         "since and until must be aware datetimes for column 'at' (timestamp with time zone), whose values are "
         "aware"),
    ])
    def test_values(self, kwargs, error, message):
        columns = [("id", "bigint"), ("day", "date"), ("at", "timestamp with time zone")]
        bounds = (AWARE, AWARE + datetime.timedelta(days=9))
        adapter = FakeAdapter("postgres", Catalog(columns, key=("id",), rows=(1000, 0), bounds=bounds))
        with pytest.raises(error) as e:
            plan_read(adapter, "s", "t", num_partitions=4, **kwargs)
        assert str(e.value) == message

    def test_a_window_needs_a_column(self):
        adapter = FakeAdapter("postgres", Catalog([("name", "text")], rows=(1000, 0)))
        with pytest.raises(VynRuntimeError) as e:
            plan_read(adapter, "s", "t", since=1)
        assert str(e.value) == "since and until need a partition column: s.t has none that can be split"
