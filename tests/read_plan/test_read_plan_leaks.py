"""Repeated plans, on success and error paths, leave memory flat (the
method is in leaks.py)."""

from __future__ import annotations

import datetime
import json
from decimal import Decimal
import pickle

import pytest

from vyn_testing.fakes import FakeAdapter, FakeTable, answer
from leaks import assert_no_leak
from plan_catalog import Catalog
from test_read_plan_blocks import catalog as block_catalog
from test_refleaks import swallowing
from vyn.compute.read_plan import ReadPlan, plan_read

CALLS = 2_000  # per measured run
ZONE = datetime.timezone(datetime.timedelta(hours=-3))
JSON_HB = json.dumps({"histogram_hb": [{"start": "1", "size": 0.5, "ndv": 1},
                                       {"start": "2", "end": "900", "size": 0.5, "ndv": 80}]}).encode()


def run(adapter_type, catalog, **options):
    return lambda: plan_read(FakeAdapter(adapter_type, catalog), "s", "t'x", **options)


def failing():
    # A new error each time: one raised again keeps growing its traceback.
    catalog = Catalog([("x", "int")], rows=BIG, fail={"bounds": OSError("gone")})
    return plan_read(FakeAdapter("postgres", catalog), "s", "t")


def statistics_fail():
    # A new error each time, as in failing().
    catalog = Catalog([("n", "int")], rows=BIG, bounds=(1, 900), stats=PermissionError("no"))
    return plan_read(FakeAdapter("mysql", catalog), "s", "t'x")


def unloadable():
    # The bounds fail as the driver loads them, the same statement unloaded
    # runs: one partition, with a note.
    catalog = Catalog([("at", "timestamp")], rows=BIG, fail={"bounds": ValueError("year 10000")})
    adapter = FakeAdapter("postgres", lambda sql: answer((1,)) if sql.startswith("SELECT 1 FROM (") else catalog(sql))
    return plan_read(adapter, "s", "t")


def listing_changed():
    rows: list = []

    class Growing:
        def __getitem__(self, i):
            rows.append(("late", "bigint"))
            return ("id", "bigint", "bigint")[i]

    rows.append(Growing())
    return plan_read(FakeAdapter("postgres", lambda sql: (None, FakeTable(rows))), "s", "t")


def sample_fails():
    # A new error each time, as in failing().
    route = block_catalog()

    def sample(sql):
        if "generate_series" in sql:
            raise OSError("gone")
        return route(sql)
    return plan_read(FakeAdapter("postgres", sample), "s", "t", column="ctid", num_partitions=4)


def keyed(catalog, tiles=(), bounds=None):
    """catalog, answering a key's ends, its pass (tiles: (value, rank,
    rows) rows) and PostgreSQL's histogram bounds (None: no statistics)."""
    def route(sql):
        if "row_number()" in sql.lower():
            return answer(*tiles)
        if sql.startswith("SELECT (SELECT "):
            return answer(catalog.bounds)
        if "histogram_bounds::pg_catalog.text::" in sql:
            return answer() if bounds is None else answer((bounds, True))
        return catalog(sql)
    return route


KEY_TILES = [("b", 3, 10), ("c'\\ä", 6, 10), ("c'\\ä", 6, 10)]
BIG = (4_000_000, 0)
WHERE_CATALOG = Catalog([("n", "bigint")], rows=(2_200, 0), bounds=(1, 2_000),
                        values=list(range(1, 2_001)) + [None] * 200)
CASES = {
    "stride": run("postgres", Catalog([("id", "bigint")], key=("id",), rows=BIG, bounds=(1, 4_000_000),
                                      stats=(0.0, [1, 4_000_000], [], []))),
    "quantiles": run("postgres", Catalog([("id", "bigint")], rows=BIG, bounds=(1, 10**9),
                                         stats=(0.1, list(range(0, 1000, 10)) + [10**9], [5], [0.2]))),
    "aware timestamps": run("postgres", Catalog(
        [("at", "timestamp with time zone")], rows=BIG,
        bounds=(datetime.datetime(2024, 1, 1, tzinfo=ZONE), datetime.datetime(2024, 2, 1, tzinfo=ZONE)))),
    "dates, sql server": run("sqlserver", Catalog([("d", "date")], rows=BIG,
                                                  bounds=(datetime.date(2000, 1, 1), datetime.date(2024, 1, 1)))),
    "walk": run("mysql", Catalog([("id", "bigint")], key=("id",), rows=BIG, bounds=(1, 10**9), walk=lambda sql: 7)),
    "json histogram": run("mysql", Catalog([("n", "int")], rows=BIG, bounds=(1, 900),
                                           stats=(4_000_000, 0.0, "JSON_HB", JSON_HB, b"1", b"900"))),
    "statistics fail": statistics_fail,
    "key pass": run("mysql", keyed(Catalog([("code", "varchar")], key=("code",), rows=BIG, bounds=("a", "z")),
                                   KEY_TILES)),
    "key statistics": run("postgres", keyed(Catalog([("id", "uuid")], key=("id",), rows=BIG, bounds=("0", "f")),
                                            bounds=[f"{i:03x}" for i in range(101)])),
    "integers past 64 bits": run("mysql", keyed(Catalog([("id", "bigint")], key=("id",), rows=BIG,
                                                        bounds=(2**63, 2**64 - 1)),
                                                [(2**63 + 5, 3, 10), (2**63 + 9, 6, 10)])),
    # An exponent would make MySQL read a double: refused, not written.
    "key value no literal writes": run("mysql", keyed(Catalog([("d", "decimal(20,0)")], key=("d",), rows=BIG,
                                                              bounds=(1, 2)), [(Decimal("1E+20"), 6, 10)])),
    "no usable column": run("oracle", Catalog([("x", "CLOB")], rows=BIG)),
    "missing column": run("postgres", Catalog([("x", "int")]), column="y"),
    "adapter fails": failing,
    "values the driver cannot load": unloadable,
    "listing changed while read": listing_changed,
    "domain listing": run("postgres", Catalog([("d", "mydate", "integer"), ("e", "mood", None)], rows=BIG,
                                              bounds=(1, 900))),
    "block ranges by a sample": run("postgres", block_catalog(
        probes=[(page, 50, 900) for page in range(1, 10_000, 3) if page > 6_000]), column="ctid", num_partitions=8),
    "block sample fails": sample_fails,
    "load types": run("mysql", Catalog([("id", "bigint", "bigint", 0, "bigint"), ("t", "time", "time", 0, "time(6)"),
                                        ("w", "decimal", "decimal", 0, "decimal(65,30)")], key=("id",), rows=BIG,
                                       bounds=(1, 900))),
    # where: counted, tiled inside it (and inside the window), ANDed into each condition.
    "where": run("postgres", WHERE_CATALOG, where="n % 2 = 0 -- even", num_partitions=4),
    "where in a window": run("postgres", WHERE_CATALOG, where="n % 2 = 0", since=10, until=1_500, num_partitions=4),
    "bad argument": lambda: plan_read(None, "s", "t", num_partitions=0),
    "jdbc_kwargs": lambda: PLAN.jdbc_kwargs({"user": "u"}),
    "jdbc_kwargs, custom schema": lambda: ReadPlan(*PLAN_FIELDS, (), None, "`t` STRING").jdbc_kwargs({"user": "u"}),
    "repr, hash, pickle": lambda: (repr(PLAN), hash(PLAN), pickle.loads(pickle.dumps(PLAN))),
    "notes": lambda: ReadPlan(*PLAN_FIELDS, ("a note",)).notes,
}
PLAN = CASES["quantiles"]()
PLAN_FIELDS = pickle.loads(pickle.dumps(PLAN)).__reduce__()[1][:12]


@pytest.mark.parametrize("name", CASES)
def test_memory_stays_flat(name):
    assert_no_leak(swallowing(CASES[name]), CALLS)


def test_plans_are_cases_of_their_kind():
    assert isinstance(PLAN, ReadPlan) and PLAN.method == "predicates"
