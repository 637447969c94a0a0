"""How evenly plan_read's plans read, and how well it says so, on every
table shape of vyn_testing.tables, on real PostgreSQL and MariaDB servers.

    python -m bench.read_plan_shapes_bench [--rows N] [--partitions 8,64,256] [--spark] [--shape NAME ...]

Throwaway servers (vyn_testing/postgres.py, vyn_testing/mariadb.py) get
each shape with ``--rows`` rows (the shapes' own for the planning shapes'
growth and thinning, scaled).  Each is planned once per partition count;
each partition's condition is then counted by the server, or with
``--spark`` the plan is read by Spark (``spark.read.jdbc`` in a local[4]
session of the job's) and each partition's rows are counted by Spark.  A
row of the table gives: the largest partition over the mean that the plan
really reads, its estimated_skew, the statements the plan sent, the
planning time of that one run, one warm count(*) of the table beside it,
and the partitions planned.  On MariaDB,
"bunched times unread" is planned by a user without SELECT on mysql.* (the
usual case).

The exit status is 0: this is a report, not a test.
"""

from __future__ import annotations

import argparse
import dataclasses
import sys
import time
from contextlib import ExitStack
from typing import Any

from vyn.compute.read_plan import plan_read
from vyn_testing import mariadb as embedded_mariadb
from vyn_testing import postgres as embedded_postgres
from vyn_testing.engines import Engine, connected
from vyn_testing.fixtures import MARIADB_JAR, PG_JAR
from vyn_testing.tables import PLANNING_SHAPES, SHAPES, create_shape, quoted, rows_per_partition

SCHEMA = "vyn_shapes"


class Counting:
    def __init__(self, inner: Any) -> None:
        self.inner, self.statements = inner, 0

    def type(self) -> str:
        return str(self.inner.type())

    def execute(self, sql: str, **kwargs: Any) -> Any:
        self.statements += 1
        return self.inner.execute(sql, **kwargs)


def scaled(shape: Any, rows: int) -> Any:
    if not shape.rows:
        return shape
    grow = round(shape.grow_to * rows / shape.rows) if shape.grow_to else 0
    return dataclasses.replace(shape, rows=rows, grow_to=grow)


def spark_counts(spark: Any, engine: Engine, plan: Any) -> list[int]:
    """The rows of each partition of Spark's read of ``plan``, counted by Spark."""
    from pyspark.sql.functions import spark_partition_id

    url, properties = engine.jdbc()
    df = spark.read.jdbc(url, plan.table, **plan.jdbc_kwargs(properties))
    per = {r["p"]: r["count"] for r in df.groupBy(spark_partition_id().alias("p")).count().collect()}
    return [per.get(i, 0) for i in range(df.rdd.getNumPartitions())]


def measure(server: str, engine: Engine, plain: Any, rows: int, partitions: list[int], spark: Any,
            only: list[str] | None = None) -> None:
    adapter, dialect = engine.adapter, engine.type
    for shape in [*SHAPES.values(), *PLANNING_SHAPES.values()]:
        if only and shape.name not in only:
            continue
        shape = scaled(shape, rows)
        name = create_shape(adapter, dialect, SCHEMA, shape)
        total = adapter.execute(f"SELECT count(*) FROM {name}")[1].rows[0][0]
        # One count(*) of the warm table, the yardstick of the planning time.
        start = time.perf_counter()
        adapter.execute(f"SELECT count(*) FROM {name}")
        count_ms = (time.perf_counter() - start) * 1000
        planner = plain if plain is not None and not shape.analyze else adapter
        for n in partitions:
            counting = Counting(planner)
            start = time.perf_counter()
            plan = plan_read(counting, SCHEMA, shape.table, num_partitions=n)
            ms = (time.perf_counter() - start) * 1000
            counts = spark_counts(spark, engine, plan) if spark else rows_per_partition(adapter, dialect, plan)
            assert sum(counts) == total, (shape.name, n, sum(counts), total)
            real = max(counts) * len(counts) / total if total else 0.0
            skew = "-" if plan.estimated_skew is None else f"{plan.estimated_skew:.3f}"
            print(f"| {shape.name:<20} | {server:<10} | {n:>3} | {plan.num_partitions:>3} | {plan.method:<10} | "
                  f"{real:6.3f} | {skew:>5} | {counting.statements:>3} | {ms:8.1f} | {count_ms:8.1f} |", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--partitions", default="8,64,256")
    parser.add_argument("--spark", action="store_true",
                        help="count each partition's rows in Spark's read of the plan, not on the server")
    parser.add_argument("--shape", action="append", help="only this shape (by name; repeat for more)")
    args = parser.parse_args()
    only = args.shape
    partitions = [int(p) for p in args.partitions.split(",")]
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
        print(f"{args.rows:,} rows a shape (planning shapes: grown or thinned after ANALYZE); largest/mean {counted}")
        print("| shape | server | asked | planned | method | largest/mean | estimated_skew | statements | ms "
              "| count(*) ms |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        with embedded_postgres.running_postgres(database="vyn_bench") as server, connected("postgres", server) as pg:
            pg.run(f"CREATE SCHEMA IF NOT EXISTS {SCHEMA}")
            measure(f"PG {server.version.split('.')[0]}", pg, None, args.rows, partitions, spark, only)
        with embedded_mariadb.running_mariadb() as server, connected("mariadb", server) as maria:
            maria.run(f"CREATE DATABASE IF NOT EXISTS {SCHEMA}")
            for h in ("localhost", "127.0.0.1"):
                maria.run(f"CREATE USER 'plain'@'{h}' IDENTIFIED BY 'plain'")
                maria.run(f"GRANT ALL PRIVILEGES ON {quoted('mysql', SCHEMA)}.* TO 'plain'@'{h}'")
            plain = maria.connect(user="plain", password="plain", database=SCHEMA)
            try:
                measure("MariaDB", maria, plain, args.rows, partitions, spark, only)
            finally:
                plain.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
