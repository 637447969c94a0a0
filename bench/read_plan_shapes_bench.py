"""How evenly plan_read's plans read, how well they say so, and what they
cost, on every table shape users have, on real PostgreSQL and MariaDB
servers.

    python -m bench.read_plan_shapes_bench [--rows N] [--partitions 8,64,256] [--stats with,without]
        [--server postgres,mariadb] [--spark] [--shape NAME ...]

Throwaway servers (vyn_testing/postgres.py, vyn_testing/mariadb.py) get
each shape with about ``--rows`` rows: the tables of vyn_testing.tables
(``SHAPES``, ``PLANNING_SHAPES``, ``KEY_SHAPES``; the planning shapes' growth
and thinning scaled, the tiny one left at 10 rows), a table partitioned by
range of month (``create_months``, ``create_maria_months``), an
inheritance parent (``create_family``, PostgreSQL) and the relations of
``create_relations``: a view over a join, a filter view, a materialized
view (PostgreSQL), a system-versioned table (MariaDB).  With statistics
each is analyzed as the shape says; without, nothing is (MariaDB keeps
InnoDB's own, which it takes by itself).  Each is planned once per
partition count; each partition's condition is then counted by the
server, or with ``--spark`` the plan is read by Spark (``spark.read.jdbc``
in a local[4] session of the job's) and each partition's rows are counted
by Spark; every row once is checked.

A row gives: the largest partition over the mean that the plan really
reads, its estimated_skew, its estimated_rows over the rows read, the work
of all partitions over one scan (each partition's ``SELECT *`` run but
not sent, against that of the whole relation; PostgreSQL: the buffers
EXPLAIN (ANALYZE, BUFFERS) counts; MariaDB: the rows its handlers read,
Handler_read_*, around ANALYZE; not measured with ``--spark``), the
statements the plan sent, the planning time of that one run, one warm
count(*) of the table beside it, and their ratio.  On MariaDB, "bunched
times unread" is planned by a user without SELECT on mysql.* (the usual
case).

The exit status is 0: this is a report, not a test.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import sys
import time
from collections.abc import Callable
from contextlib import ExitStack
from typing import Any

from vyn.compute.read_plan import plan_read
from vyn_testing import mariadb as embedded_mariadb
from vyn_testing import postgres as embedded_postgres
from vyn_testing.engines import Engine, connected
from vyn_testing.fixtures import MARIADB_JAR, PG_JAR
from vyn_testing.tables import (FAMILY, KEY_SHAPES, MARIA_MONTHS_ROWS, MONTHS_ROWS, PLANNING_SHAPES, SHAPES,
                                create_family, create_maria_months, create_months, create_relations, create_shape,
                                partition_conditions, quoted, rows_per_partition)

SCHEMA = "vyn_shapes"
RELATIONS = "vyn_shapes_relations"


class Counting:
    def __init__(self, inner: Any) -> None:
        self.inner, self.statements = inner, 0

    def type(self) -> str:
        return str(self.inner.type())

    def execute(self, sql: str, **kwargs: Any) -> Any:
        self.statements += 1
        return self.inner.execute(sql, **kwargs)


@dataclasses.dataclass(frozen=True)
class Case:
    """One shape: ``make(engine, rows, statistics)`` (re)creates it and
    returns its schema and table; ``plain``: planned by MariaDB's user
    without SELECT on mysql.*."""

    name: str
    servers: tuple[str, ...]
    make: Callable[[Engine, int, bool], tuple[str, str]]
    plain: bool = False
    relation: bool = False  # one of create_relations', made once for all of them


def scaled(shape: Any, rows: int) -> Any:
    if not shape.rows or shape.fixed:
        return shape
    grow = round(shape.grow_to * rows / shape.rows) if shape.grow_to else 0
    return dataclasses.replace(shape, rows=rows, grow_to=grow)


def shape_case(shape: Any) -> Case:
    def make(engine: Engine, rows: int, statistics: bool) -> tuple[str, str]:
        create_shape(engine.adapter, engine.type, SCHEMA, scaled(shape, rows), statistics=statistics)
        return SCHEMA, shape.table
    return Case(shape.name, ("postgres", "mariadb"), make, plain=not shape.analyze)


def months(engine: Engine, rows: int, statistics: bool) -> tuple[str, str]:
    if engine.name == "postgres":
        engine.run(f"DROP TABLE IF EXISTS {SCHEMA}.months CASCADE")
        create_months(engine, SCHEMA, "months", analyze=statistics, scale=max(1, round(rows / MONTHS_ROWS)))
    else:
        table = engine.quote(SCHEMA, "months")
        engine.run(f"DROP TABLE IF EXISTS {table}")
        create_maria_months(engine, table, scale=max(1, round(rows / MARIA_MONTHS_ROWS)))
        if statistics:
            engine.analyze(SCHEMA, "months")
    return SCHEMA, "months"


def family(engine: Engine, rows: int, statistics: bool) -> tuple[str, str]:
    engine.run(f"DROP TABLE IF EXISTS {SCHEMA}.family CASCADE")
    create_family(engine, SCHEMA, scale=max(1, round(rows / sum(FAMILY.values()))), analyze=statistics)
    return SCHEMA, "family"


def relation(name: str, table: str, servers: tuple[str, ...]) -> Case:
    return Case(name, servers, lambda engine, rows, statistics: (RELATIONS, table), relation=True)


CASES = [
    *(shape_case(s) for s in (*SHAPES.values(), *PLANNING_SHAPES.values(), *KEY_SHAPES.values())),
    Case("range-partitioned parent", ("postgres", "mariadb"), months),
    Case("inheritance parent", ("postgres",), family),
    relation("view over a join", "joined", ("postgres", "mariadb")),
    relation("filter view", "filtered", ("postgres", "mariadb")),
    relation("materialized view", "held", ("postgres",)),
    relation("system-versioned", "versioned", ("mariadb",)),
]


class Work:
    """What one partition's read of a condition costs the server: buffers
    by EXPLAIN (ANALYZE, BUFFERS) on PostgreSQL, rows by the session's
    Handler_read_* counters around ANALYZE on MariaDB (less what reading
    them adds)."""

    def __init__(self, engine: Engine) -> None:
        self.engine = engine
        self.overhead = 0
        if engine.name == "mariadb":
            before = self._handler_reads()
            self.engine.rows("ANALYZE FORMAT=JSON SELECT 1")
            self.overhead = self._handler_reads() - before

    def _handler_reads(self) -> int:
        return sum(int(v) for _, v in self.engine.rows("SHOW SESSION STATUS LIKE 'Handler_read%'"))

    def __call__(self, table: str, condition: str) -> int:
        # The read as Spark sends it, run but its rows not sent.
        sql = f"SELECT * FROM {table} WHERE {condition}"
        if self.engine.name == "postgres":
            (cell,), = self.engine.rows(f"EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) {sql}")
            top = (json.loads(cell) if isinstance(cell, str) else cell)[0]["Plan"]
            return int(top["Shared Hit Blocks"]) + int(top["Shared Read Blocks"])
        before = self._handler_reads()
        self.engine.rows(f"ANALYZE FORMAT=JSON {sql}")
        return self._handler_reads() - before - self.overhead


def spark_counts(spark: Any, engine: Engine, plan: Any) -> list[int]:
    """The rows of each partition of Spark's read of ``plan``, counted by Spark."""
    from pyspark.sql.functions import spark_partition_id

    url, properties = engine.jdbc()
    df = spark.read.jdbc(url, plan.table, **plan.jdbc_kwargs(properties))
    per = {r["p"]: r["count"] for r in df.groupBy(spark_partition_id().alias("p")).count().collect()}
    return [per.get(i, 0) for i in range(df.rdd.getNumPartitions())]


def measure(server: str, engine: Engine, plain: Any, rows: int, partitions: list[int], statistics: bool,
            spark: Any, only: list[str] | None) -> None:
    adapter, dialect = engine.adapter, engine.type
    work = Work(engine)
    label = "with" if statistics else "without"
    cases = [c for c in CASES if engine.name in c.servers and (not only or c.name in only)]
    if any(c.relation for c in cases):
        engine.drop_schema(RELATIONS)
        engine.run(f"CREATE {engine.container} {engine.quote(RELATIONS)}")
        create_relations(engine, RELATIONS, rows, analyze=statistics)
    for case in cases:
        schema, table = case.make(engine, rows, statistics)
        if engine.name == "postgres":
            # The counters of what was just changed, as a later session (the job's) reads them.
            engine.rows("SELECT pg_catalog.pg_stat_force_next_flush()")
        name = quoted(dialect, schema, table)
        total = adapter.execute(f"SELECT count(*) FROM {name}")[1].rows[0][0]
        # One count(*) of the warm table, the yardstick of the planning time.
        start = time.perf_counter()
        adapter.execute(f"SELECT count(*) FROM {name}")
        count_ms = (time.perf_counter() - start) * 1000
        scan = None if spark else work(name, "1 = 1")
        planner = plain if plain is not None and case.plain else adapter
        for n in partitions:
            counting = Counting(planner)
            start = time.perf_counter()
            plan = plan_read(counting, schema, table, num_partitions=n)
            ms = (time.perf_counter() - start) * 1000
            counts = spark_counts(spark, engine, plan) if spark else rows_per_partition(adapter, dialect, plan)
            assert sum(counts) == total, (case.name, n, sum(counts), total)
            real = max(counts) * len(counts) / total if total else 0.0
            skew = "-" if plan.estimated_skew is None else f"{plan.estimated_skew:.3f}"
            honest = "-" if plan.estimated_rows is None or not total else f"{plan.estimated_rows / total:.3f}"
            cost = "-"
            if scan:
                cost = f"{sum(work(plan.table, c) for c in partition_conditions(dialect, plan)) / scan:.2f}"
            print(f"| {case.name} | {server} | {label} | {n} | {plan.num_partitions} | {plan.method} "
                  f"| {plan.kind or '-'} | {real:.3f} | {skew} | {honest} | {cost} | {counting.statements} "
                  f"| {ms:.1f} | {count_ms:.1f} | {ms / count_ms:.2f} |", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--partitions", default="8,64,256")
    parser.add_argument("--stats", default="with,without", help="with, without or both: statistics taken or not")
    parser.add_argument("--server", default="postgres,mariadb")
    parser.add_argument("--spark", action="store_true",
                        help="count each partition's rows in Spark's read of the plan, not on the server")
    parser.add_argument("--shape", action="append", help="only this shape (by name; repeat for more)")
    args = parser.parse_args()
    only = args.shape
    partitions = [int(p) for p in args.partitions.split(",")]
    modes = [{"with": True, "without": False}[m] for m in args.stats.split(",")]
    servers = args.server.split(",")
    with ExitStack() as stack:
        spark = None
        if args.spark:
            import pyspark
            from jobs.partitioned_read.spark_session import spark_session

            spark = stack.enter_context(spark_session(jar=f"{PG_JAR},{MARIADB_JAR}", app="vyn-shapes-bench",
                                                      master="local[4]"))
            counted = f"read by Spark {pyspark.__version__} local[4]"
        else:
            counted = "each condition counted by the server"
        print(f"about {args.rows:,} rows a shape; largest/mean {counted}")
        print("| shape | server | statistics | asked | planned | method | kind | largest/mean | estimated_skew "
              "| estimate/read | work/scan | statements | plan ms | count(*) ms | plan/count |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        if "postgres" in servers:
            with embedded_postgres.running_postgres(database="vyn_bench") as server, \
                    connected("postgres", server) as pg:
                pg.run(f"CREATE SCHEMA IF NOT EXISTS {SCHEMA}")
                for statistics in modes:
                    measure(f"PG {server.version.split('.')[0]}", pg, None, args.rows, partitions, statistics,
                            spark, only)
        if "mariadb" in servers:
            with embedded_mariadb.running_mariadb() as server, connected("mariadb", server) as maria:
                maria.run(f"CREATE DATABASE IF NOT EXISTS {SCHEMA}")
                for h in ("localhost", "127.0.0.1"):
                    maria.run(f"CREATE USER 'plain'@'{h}' IDENTIFIED BY 'plain'")
                    for db in (SCHEMA, RELATIONS):
                        maria.run(f"GRANT ALL PRIVILEGES ON {quoted('mysql', db)}.* TO 'plain'@'{h}'")
                plain = maria.connect(user="plain", password="plain", database=SCHEMA)
                try:
                    for statistics in modes:
                        measure("MariaDB", maria, plain, args.rows, partitions, statistics, spark, only)
                finally:
                    plain.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
