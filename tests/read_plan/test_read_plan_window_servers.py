"""Windowed reads on real PostgreSQL and MariaDB servers, read by Spark:
each window's plan reads every row inside it once and nothing outside,
on integer, date and timestamp columns, with fresh statistics."""

from __future__ import annotations

import datetime
from typing import Any

import pytest

from vyn.compute.read_plan import plan_read
from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, engine_for, require_spark
from spark_reads import SparkReader

pytestmark = [pytest.mark.spark, pytest.mark.servers]

ROWS = 30_000
TABLE = "vyn_window_events"
START = datetime.datetime(2024, 1, 1)


@pytest.fixture(scope="module")
def reader():
    require_spark(PG_JAR, MARIADB_JAR)
    spark = SparkReader([PG_JAR, MARIADB_JAR])
    yield spark
    spark.close()


# Keys with a long tail (every 100th far out), times bunched early, one
# row in ten without a day.
CREATE = {
    "postgres": (f"CREATE TABLE {TABLE} (id bigint PRIMARY KEY, at timestamp, day date)",
                 f"INSERT INTO {TABLE} SELECT CASE WHEN g % 100 = 0 THEN 1000000000 + g ELSE g END,"
                 " TIMESTAMP '2024-01-01' + (g * g / 30000.0) * INTERVAL '1 minute',"
                 f" CASE WHEN g % 10 = 0 THEN NULL ELSE DATE '2024-01-01' + g % 400 END"
                 f" FROM generate_series(1, {ROWS}) AS s(g)"),
    "mariadb": (f"CREATE TABLE {TABLE} (id bigint PRIMARY KEY, at datetime(6), day date)",
                f"INSERT INTO {TABLE} SELECT IF(g % 100 = 0, 1000000000 + g, g),"
                " TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (g * g DIV 30000) MINUTE,"
                " IF(g % 10 = 0, NULL, DATE '2024-01-01' + INTERVAL (g % 400) DAY)"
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


def _count(engine, where: str) -> int:
    return engine.rows(f"SELECT count(*) FROM {TABLE} WHERE {where}")[0][0]


def _where(column: str, since: Any, until: Any) -> str:
    def literal(v: Any) -> str:
        return str(v) if isinstance(v, int) else f"'{v.isoformat(' ') if isinstance(v, datetime.datetime) else v}'"

    parts = ([f"{column} >= {literal(since)}"] if since is not None else []) + \
        ([f"{column} < {literal(until)}"] if until is not None else [])
    return " AND ".join(parts)


WINDOWS = [
    ("id", 5_000, 25_000),                                # inside the dense keys
    ("id", 29_000, None),                                 # open above: the last keys and the tail
    ("id", None, 100),                                    # open below, small: one partition's worth
    ("at", START + datetime.timedelta(days=5), START + datetime.timedelta(days=12)),
    ("at", START + datetime.timedelta(days=20), None),
    ("day", datetime.date(2024, 3, 1), datetime.date(2024, 9, 1)),
    ("day", None, datetime.date(2024, 2, 1)),             # open below: the NULL days stay out
]


@pytest.mark.parametrize("column, since, until", WINDOWS)
def test_window_reads_its_rows_once_and_nothing_else(engine, reader, column, since, until):
    url, properties = engine.jdbc()
    plan = plan_read(engine.adapter, engine.default_schema, TABLE, column=column, num_partitions=8, since=since,
                     until=until)
    expected = _count(engine, _where(column, since, until))
    assert plan.method == "predicates" and expected > 0
    read = reader.read(url, plan.table, plan.jdbc_kwargs(properties), "id")
    assert read["rows"] == read["keys"] == expected
    assert len(read["partitions"]) == plan.num_partitions
    if plan.num_partitions > 1:
        assert min(read["partitions"]) > 0


def test_window_is_balanced_inside(engine, reader):
    # The times are bunched early: the statistics' share of the window sizes
    # the plan (rows_per_partition) and its cuts balance it.
    url, properties = engine.jdbc()
    plan = plan_read(engine.adapter, engine.default_schema, TABLE, column="at", rows_per_partition=2_000,
                     since=START + datetime.timedelta(days=1), until=START + datetime.timedelta(days=15))
    expected = _count(engine, _where("at", START + datetime.timedelta(days=1), START + datetime.timedelta(days=15)))
    read = reader.read(url, plan.table, plan.jdbc_kwargs(properties), "id")
    assert read["rows"] == expected
    assert abs(plan.num_partitions - expected / 2_000) <= max(2, 0.25 * expected / 2_000)
    assert max(read["partitions"]) <= 1.5 * expected / plan.num_partitions
