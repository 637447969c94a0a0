"""Reads of part of a table, plan_read(..., where=...), on real PostgreSQL
and MariaDB servers: each partition condition, counted on the server,
takes only rows the caller's condition selects, and together every one of
them exactly once; MIN, MAX and the size are of those rows, whatever the
statistics say of the whole table."""

from __future__ import annotations

import datetime

import pytest

from vyn.compute.read_plan import plan_read
from vyn_testing.fixtures import engine_for

ROWS = 20_000
TABLE = "vyn_where_events"
START = datetime.datetime(2024, 1, 1)

# Keys with a long tail (every 100th far out), grp 0..9 (no index), times
# bunched early, one row in ten without a day.
CREATE = {
    "postgres": (f"CREATE TABLE {TABLE} (id bigint PRIMARY KEY, grp int, at timestamp, day date)",
                 f"INSERT INTO {TABLE} SELECT CASE WHEN g % 100 = 0 THEN 1000000000 + g ELSE g END, g % 10,"
                 f" TIMESTAMP '2024-01-01' + (g * g / {ROWS}.0) * INTERVAL '1 minute',"
                 " CASE WHEN g % 10 = 3 THEN NULL ELSE DATE '2024-01-01' + g % 400 END"
                 f" FROM generate_series(1, {ROWS}) AS s(g)"),
    "mariadb": (f"CREATE TABLE {TABLE} (id bigint PRIMARY KEY, grp int, at datetime(6), day date)",
                f"INSERT INTO {TABLE} SELECT IF(g % 100 = 0, 1000000000 + g, g), g % 10,"
                f" TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (g * g DIV {ROWS}) MINUTE,"
                " IF(g % 10 = 3, NULL, DATE '2024-01-01' + INTERVAL (g % 400) DAY)"
                f" FROM (SELECT seq AS g FROM seq_1_to_{ROWS}) AS s"),
}


def _events(request, name: str):
    with engine_for(request, name) as setup:
        setup.run(f"DROP TABLE IF EXISTS {TABLE}")
        for sql in CREATE[name]:
            setup.run(sql)
        setup.analyze(TABLE)
        try:
            yield
        finally:
            setup.run(f"DROP TABLE IF EXISTS {TABLE}")


@pytest.fixture(scope="module")
def postgres_events(request):
    yield from _events(request, "postgres")


@pytest.fixture(scope="module")
def mariadb_events(request):
    yield from _events(request, "mariadb")


@pytest.fixture
def engine(engine, request):
    """Each engine in turn, with the table built."""
    request.getfixturevalue(f"{engine.name}_events")
    return engine


def _count(engine, condition: str) -> int:
    return engine.rows(f"SELECT count(*) FROM {TABLE} WHERE {condition}")[0][0]


def _either(predicates) -> str:
    return " OR ".join(f"({p})" for p in predicates)


CASES = [
    # (column, where, window): a key split inside a condition on another
    # column; a column no index serves, whose NULLs the where keeps; a
    # window ANDed with the where; a line comment that must not swallow
    # the closing parenthesis; a selection of one partition's worth.
    pytest.param("id", "grp = 4", {}, id="key"),
    pytest.param("day", "grp IN (1, 3, 5)", {}, id="unindexed-with-nulls"),
    pytest.param("at", "grp < 5", {"since": START + datetime.timedelta(days=1),
                                   "until": START + datetime.timedelta(days=6)}, id="window"),
    pytest.param("id", "grp = 2 -- the second group", {}, id="line-comment"),
    pytest.param("id", "id > 19000 AND id < 19100", {}, id="small"),
]


@pytest.mark.servers
@pytest.mark.parametrize("column, where, window", CASES)
def test_every_selected_row_once_and_none_outside(engine, column, where, window):
    adapter = engine.adapter
    plan = plan_read(adapter, engine.default_schema, TABLE, column=column, rows_per_partition=400, where=where,
                     **window)
    selected = where + "\n"
    if window:
        selected = (f"({selected}) AND {column} >= '{window['since'].isoformat(' ')}'"
                    f" AND {column} < '{window['until'].isoformat(' ')}'")
    expected = _count(engine, selected)
    assert plan.method == "predicates" and expected > 0
    counts = [_count(engine, p) for p in plan.predicates]
    either = _either(plan.predicates)
    assert sum(counts) == _count(engine, either) == _count(engine, f"({either}) AND ({selected})") == expected
    # The size is the selection's, counted; the count check counts the same rows.
    assert plan.estimated_rows == expected
    _, counted = adapter.execute(plan.count_statement(adapter, plan.predicates))
    assert counted.rows[0][0] == expected
    if expected > 400:
        # Sized by the selection and balanced inside it.
        assert abs(plan.num_partitions - expected / 400) <= 1 and min(counts) > 0
        # (The NULLs the where keeps are one value: a partition of their own.)
        nulls = _count(engine, f"({selected}) AND {column} IS NULL")
        assert max(counts) <= max(1.5 * expected / plan.num_partitions, nulls)
        # The estimated skew is the one read, the NULLs' partition counted.
        skew = max(counts) * plan.num_partitions / expected
        assert plan.estimated_skew == pytest.approx(skew, rel=0.25), counts
        # MIN and MAX are of the selected rows, not the table's.
        low, high = engine.rows(f"SELECT min({column}), max({column}) FROM {TABLE} WHERE {selected}")[0]
        assert (plan.lower_bound, plan.upper_bound) == (low, high)
    else:
        assert plan.num_partitions == 1 and "IS NULL" not in plan.predicates[0]


@pytest.mark.servers
def test_an_empty_selection_is_the_one_condition_where(engine):
    plan = plan_read(engine.adapter, engine.default_schema, TABLE, num_partitions=4, where="grp > 100")
    assert plan.method == "predicates" and plan.num_partitions == 1
    assert plan.predicates == ("(\ngrp > 100\n)",)
    assert plan.estimated_rows == 0


@pytest.mark.parametrize("where, error", [(1, TypeError), (b"grp = 1", TypeError), ("", ValueError)])
def test_where_must_be_a_condition(where, error):
    with pytest.raises(error, match="'where'"):
        plan_read(object(), "s", "t", where=where)


@pytest.mark.servers
def test_block_ranges_take_the_condition_too(postgres_events, pg_engine):
    engine = pg_engine
    plan = plan_read(engine.adapter, engine.default_schema, TABLE, column="ctid", num_partitions=4,
                     where="grp = 4 -- a comment")
    expected = _count(engine, "grp = 4")
    counts = [_count(engine, p) for p in plan.predicates]
    assert plan.kind == "block" and plan.num_partitions == 4 and min(counts) > 0
    assert sum(counts) == _count(engine, f"({_either(plan.predicates)}) AND grp = 4") == expected
    assert plan.estimated_rows == expected
