"""Windowed reads on real PostgreSQL and MariaDB servers, read by Spark:
each window's plan reads every row inside it once and nothing outside,
on integer, date and timestamp columns, with fresh statistics."""

from __future__ import annotations

import datetime
from dataclasses import dataclass
from typing import Any

import pytest

import vyn.compute.jdbc_utils as ju
from vyn.adapters.contracts.connection import Credentials
from vyn.compute.read_plan import plan_read
from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, require_driver, require_spark
from spark_reads import SparkReader

pytestmark = pytest.mark.spark

ROWS = 30_000
TABLE = "vyn_window_events"
START = datetime.datetime(2024, 1, 1)


@dataclass
class Engine:
    name: str
    adapter: Any
    url: str
    properties: dict[str, str]
    schema: str

    def count(self, where: str) -> int:
        return self.adapter.execute(f"SELECT count(*) FROM {TABLE} WHERE {where}")[1].rows[0][0]


@pytest.fixture(scope="module")
def reader():
    require_spark(PG_JAR, MARIADB_JAR)
    spark = SparkReader([PG_JAR, MARIADB_JAR])
    yield spark
    spark.close()


# Keys with a long tail (every 100th far out), times bunched early, one
# row in ten without a day.
PG_CREATE = (f"CREATE TABLE {TABLE} (id bigint PRIMARY KEY, at timestamp, day date)",
             f"INSERT INTO {TABLE} SELECT CASE WHEN g % 100 = 0 THEN 1000000000 + g ELSE g END,"
             " TIMESTAMP '2024-01-01' + (g * g / 30000.0) * INTERVAL '1 minute',"
             f" CASE WHEN g % 10 = 0 THEN NULL ELSE DATE '2024-01-01' + g % 400 END"
             f" FROM generate_series(1, {ROWS}) AS s(g)",
             f"ANALYZE {TABLE}")
MARIADB_CREATE = (f"CREATE TABLE {TABLE} (id bigint PRIMARY KEY, at datetime(6), day date)",
                  f"INSERT INTO {TABLE} SELECT IF(g % 100 = 0, 1000000000 + g, g),"
                  " TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (g * g DIV 30000) MINUTE,"
                  " IF(g % 10 = 0, NULL, DATE '2024-01-01' + INTERVAL (g % 400) DAY)"
                  f" FROM (SELECT seq AS g FROM seq_1_to_{ROWS}) AS s",
                  f"ANALYZE TABLE {TABLE} PERSISTENT FOR ALL")


@pytest.fixture(scope="module")
def postgres(pg_server):
    require_driver("psycopg", "postgres")
    from vyn.adapters.postgres import PostgresAdapter

    credentials = Credentials(type="postgres", **pg_server.settings())
    url, properties = ju.build_jdbc_config(credentials)
    adapter = PostgresAdapter(credentials)
    adapter.execute(f"DROP TABLE IF EXISTS {TABLE}", fetch=False)
    for sql in PG_CREATE:
        adapter.execute(sql, fetch=False)
    try:
        yield Engine("postgres", adapter, url, properties, "public")
    finally:
        adapter.execute(f"DROP TABLE IF EXISTS {TABLE}", fetch=False)
        adapter.close()


@pytest.fixture(scope="module")
def mariadb(mariadb_server):
    require_driver("pymysql", "mysql")
    from vyn.adapters.mysql import MySQLAdapter

    settings = mariadb_server.settings()
    credentials = Credentials(type="mysql", **settings)
    url, properties = ju.build_jdbc_config(credentials)
    properties = {**properties, "driver": "org.mariadb.jdbc.Driver"}
    adapter = MySQLAdapter(credentials, type_name="mysql")
    adapter.execute(f"DROP TABLE IF EXISTS {TABLE}", fetch=False)
    for sql in MARIADB_CREATE:
        adapter.execute(sql, fetch=False)
    try:
        yield Engine("mariadb", adapter, url, properties, settings["database"])
    finally:
        adapter.execute(f"DROP TABLE IF EXISTS {TABLE}", fetch=False)
        adapter.close()


@pytest.fixture(params=["postgres", "mariadb"])
def engine(request) -> Engine:
    return request.getfixturevalue(request.param)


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
    plan = plan_read(engine.adapter, engine.schema, TABLE, column=column, num_partitions=8, since=since,
                     until=until)
    expected = engine.count(_where(column, since, until))
    assert plan.method == "predicates" and expected > 0
    read = reader.read(engine.url, plan.table, plan.jdbc_kwargs(engine.properties), "id")
    assert read["rows"] == read["keys"] == expected
    assert len(read["partitions"]) == plan.num_partitions
    if plan.num_partitions > 1:
        assert min(read["partitions"]) > 0


def test_window_is_balanced_inside(engine, reader):
    # The times are bunched early: the statistics' share of the window sizes
    # the plan (rows_per_partition) and its cuts balance it.
    plan = plan_read(engine.adapter, engine.schema, TABLE, column="at", rows_per_partition=2_000,
                     since=START + datetime.timedelta(days=1), until=START + datetime.timedelta(days=15))
    expected = engine.count(_where("at", START + datetime.timedelta(days=1), START + datetime.timedelta(days=15)))
    read = reader.read(engine.url, plan.table, plan.jdbc_kwargs(engine.properties), "id")
    assert read["rows"] == expected
    assert abs(plan.num_partitions - expected / 2_000) <= max(2, 0.25 * expected / 2_000)
    assert max(read["partitions"]) <= 1.5 * expected / plan.num_partitions
