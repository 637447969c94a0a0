"""How evenly plan_read's plans read, and how well it says so, on every
table shape of vyn_testing.tables, on real PostgreSQL and MariaDB servers.

    python bench/read_plan_shapes_bench.py [--rows N] [--partitions 8,64,256]

Throwaway servers (vyn_testing/postgres.py, vyn_testing/mariadb.py) get
each shape with ``--rows`` rows (the shapes' own for the planning shapes'
growth and thinning, scaled).  Each is planned once per partition count;
each partition's condition is then counted by the server, and a row of the
table gives: the largest partition over the mean that the plan really
reads, its estimated_skew, the statements the plan sent, the planning time
of that one run, and the partitions planned.  On MariaDB, "bunched times
unread" is planned by a user without SELECT on mysql.* (the usual case).

The exit status is 0: this is a report, not a test.
"""

from __future__ import annotations

import argparse
import dataclasses
import sys
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from vyn_testing import mariadb as embedded_mariadb  # noqa: E402
from vyn_testing import postgres as embedded_postgres  # noqa: E402
from vyn_testing.tables import PLANNING_SHAPES, SHAPES, create_shape, quoted, rows_per_partition  # noqa: E402
from vyn.adapters.contracts.connection import Credentials  # noqa: E402
from vyn.compute.read_plan import plan_read  # noqa: E402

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


def measure(server: str, dialect: str, adapter: Any, plain: Any, rows: int, partitions: list[int]) -> None:
    for shape in [*SHAPES.values(), *PLANNING_SHAPES.values()]:
        shape = scaled(shape, rows)
        name = create_shape(adapter, dialect, SCHEMA, shape)
        total = adapter.execute(f"SELECT count(*) FROM {name}")[1].rows[0][0]
        planner = plain if plain is not None and shape.name == "bunched times unread" else adapter
        for n in partitions:
            counting = Counting(planner)
            start = time.perf_counter()
            plan = plan_read(counting, SCHEMA, shape.table, num_partitions=n)
            ms = (time.perf_counter() - start) * 1000
            counts = rows_per_partition(adapter, dialect, plan)
            assert sum(counts) == total, (shape.name, n, sum(counts), total)
            real = max(counts) * len(counts) / total if total else 0.0
            skew = "-" if plan.estimated_skew is None else f"{plan.estimated_skew:.2f}"
            print(f"| {shape.name:<20} | {server:<10} | {n:>3} | {plan.num_partitions:>3} | {plan.method:<10} | "
                  f"{real:6.2f} | {skew:>5} | {counting.statements:>3} | {ms:8.1f} |", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--partitions", default="8,64,256")
    args = parser.parse_args()
    partitions = [int(p) for p in args.partitions.split(",")]
    print(f"{args.rows:,} rows a shape (planning shapes: grown or thinned after ANALYZE)")
    print("| shape | server | asked | planned | method | largest/mean | estimated_skew | statements | ms |")
    print("|---|---|---|---|---|---|---|---|---|")
    from vyn.adapters.mysql import MySQLAdapter
    from vyn.adapters.postgres import PostgresAdapter

    with embedded_postgres.running_postgres(database="vyn_bench") as server:
        adapter = PostgresAdapter(Credentials(type="postgres", **server.settings()))
        adapter.execute(f"CREATE SCHEMA IF NOT EXISTS {SCHEMA}", fetch=False)
        measure(f"PG {server.version.split('.')[0]}", "postgres", adapter, None, args.rows, partitions)
        adapter.close()
    with embedded_mariadb.running_mariadb() as server:
        adapter = MySQLAdapter(Credentials(type="mysql", **server.settings()), type_name="mysql")
        adapter.execute(f"CREATE DATABASE IF NOT EXISTS {SCHEMA}", fetch=False)
        for h in ("localhost", "127.0.0.1"):
            adapter.execute(f"CREATE USER 'plain'@'{h}' IDENTIFIED BY 'plain'", fetch=False)
            adapter.execute(f"GRANT ALL PRIVILEGES ON {quoted('mysql', SCHEMA)}.* TO 'plain'@'{h}'", fetch=False)
        plain = MySQLAdapter(Credentials(type="mysql", **{**server.settings(), "user": "plain", "password": "plain",
                                                            "database": SCHEMA}), type_name="mysql")
        measure("MariaDB", "mysql", adapter, plain, args.rows, partitions)
        plain.close()
        adapter.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
