"""How plan_read plans what is not a plain table, or a table whose catalog
counts other rows than a read reads, on real PostgreSQL and MariaDB servers.

    python -m bench.read_plan_relations_bench [--rows N] [--partitions 8,64,256]

Throwaway servers (vyn_testing/postgres.py, vyn_testing/mariadb.py) get a
table of ``--rows`` rows and beside it: a view over its join with a table
of 100 groups, a view of half its rows (a filter and a renamed column), a
materialized view of those (PostgreSQL), a copy with 80% of its rows
deleted and no VACUUM (PostgreSQL), a system-versioned copy whose rows were
updated twice in a third (MariaDB), and a table of 10 rows.  Each is planned
once per partition count, analyzed or not.  A row gives: the estimate over
the rows there are, the partitions planned, the time of every partition's
count summed over one count of the whole (the read's work against one
scan), and the planning time over one count.

The exit status is 0: this is a report, not a test.
"""

from __future__ import annotations

import argparse
import sys
import time
from typing import Any

from vyn.compute.read_plan import plan_read
from vyn_testing import mariadb as embedded_mariadb
from vyn_testing import postgres as embedded_postgres
from vyn_testing.engines import Engine, connected
from vyn_testing.tables import stride_conditions

SCHEMA = "vyn_relations"


def timed(engine: Engine, sql: str) -> tuple[Any, float]:
    start = time.perf_counter()
    rows = engine.rows(sql)
    return rows, time.perf_counter() - start


def conditions(engine: Engine, plan: Any) -> list[str]:
    if plan.method == "single":
        return ["1 = 1"]
    if plan.method == "stride":
        return [c or "1 = 1" for c in stride_conditions(engine.quote(plan.column), plan.lower_bound,
                                                         plan.upper_bound, plan.num_partitions)]
    return list(plan.predicates)


def build(engine: Engine, rows: int) -> list[str]:
    pg = engine.name == "postgres"
    numbers = f"generate_series(1, {rows}) AS s(i)" if pg else f"seq_1_to_{rows} AS s"
    i = "i" if pg else "s.seq"
    q = engine.quote
    made = ["joined", "filtered"]
    for name in ("t", "d") if pg else ("t",):
        engine.run(f"CREATE TABLE {q(SCHEMA, name)} (id bigint PRIMARY KEY, g integer NOT NULL, v varchar(40))")
        engine.run(f"INSERT INTO {q(SCHEMA, name)} SELECT {i}, {i} % 100, 'some value' FROM {numbers}")
    engine.run(f"CREATE TABLE {q(SCHEMA, 'g')} (g integer PRIMARY KEY, name varchar(20))")
    engine.run(f"INSERT INTO {q(SCHEMA, 'g')} SELECT g, 'group' FROM {q(SCHEMA, 't')} GROUP BY g")
    engine.run(f"CREATE VIEW {q(SCHEMA, 'joined')} AS SELECT t.id, t.v, g.name "
               f"FROM {q(SCHEMA, 't')} t JOIN {q(SCHEMA, 'g')} g ON g.g = t.g")
    engine.run(f"CREATE VIEW {q(SCHEMA, 'filtered')} AS SELECT id AS order_id, v FROM {q(SCHEMA, 't')} WHERE g < 50")
    engine.run(f"CREATE TABLE {q(SCHEMA, 'tiny')} (id integer PRIMARY KEY)")
    engine.run(f"INSERT INTO {q(SCHEMA, 'tiny')} SELECT {i} FROM {numbers} WHERE {i} <= 10")
    if pg:
        engine.run(f"CREATE MATERIALIZED VIEW {q(SCHEMA, 'held')} AS SELECT id, v FROM {q(SCHEMA, 't')} WHERE g < 50")
        engine.run(f"CREATE UNIQUE INDEX ON {q(SCHEMA, 'held')} (id)")
        made += ["held", "d"]
    else:
        engine.run(f"CREATE TABLE {q(SCHEMA, 'versioned')} (id bigint PRIMARY KEY, v varchar(40)) "
                   "WITH SYSTEM VERSIONING")
        engine.run(f"INSERT INTO {q(SCHEMA, 'versioned')} SELECT {i}, 'some value' FROM {numbers}")
        for v in ("once", "twice"):
            engine.run(f"UPDATE {q(SCHEMA, 'versioned')} SET v = '{v}' WHERE id % 3 = 0")
        made.append("versioned")
    return [*made, "tiny"]


def analyze(engine: Engine, names: list[str]) -> None:
    for name in ["t", "g", *names]:
        if name not in ("joined", "filtered"):
            engine.analyze(SCHEMA, name)


def measure(engine: Engine, server: str, names: list[str], partitions: list[int], label: str) -> None:
    for name in names:
        table = engine.quote(SCHEMA, name)
        total_rows, one = timed(engine, f"SELECT count(*) FROM {table}")
        total = total_rows[0][0]
        for n in partitions:
            start = time.perf_counter()
            plan = plan_read(engine.adapter, SCHEMA, name, num_partitions=n)
            planning = time.perf_counter() - start
            work = sum(timed(engine, f"SELECT count(*) FROM {table} WHERE {c}")[1] for c in conditions(engine, plan))
            estimate = plan.estimated_rows
            ratio = "-" if estimate is None or not total else f"{estimate / total:.2f}"
            print(f"| {server} | {label} | {name} | {n} | {plan.num_partitions} | {ratio} | "
                  f"{work / one:.1f} | {planning / one:.2f} |", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--partitions", default="8,64,256")
    args = parser.parse_args()
    partitions = [int(p) for p in args.partitions.split(",")]
    print(f"{args.rows:,} rows; work and planning as multiples of one count(*) of the relation")
    print("| server | statistics | relation | asked | planned | estimate/rows | work/scan | plan/count |")
    print("|---|---|---|---|---|---|---|---|")
    with embedded_postgres.running_postgres(database="vyn_bench") as server, connected("postgres", server) as pg:
        pg.run(f"CREATE SCHEMA {SCHEMA}")
        names = build(pg, args.rows)
        pg.run(f"ANALYZE {pg.quote(SCHEMA, 'd')}")
        pg.run(f"DELETE FROM {pg.quote(SCHEMA, 'd')} WHERE id % 5 <> 0")
        pg.run("SELECT pg_catalog.pg_stat_force_next_flush()")
        measure(pg, "PG " + server.version.split(".")[0], names, partitions, "none")
        analyze(pg, [n for n in names if n != "d"])
        measure(pg, "PG " + server.version.split(".")[0], names, partitions, "analyzed")
    with embedded_mariadb.running_mariadb() as server, connected("mariadb", server) as maria:
        maria.run(f"CREATE DATABASE {SCHEMA}")
        names = build(maria, args.rows)
        measure(maria, "MariaDB", names, partitions, "none")
        analyze(maria, names)
        measure(maria, "MariaDB", names, partitions, "analyzed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
