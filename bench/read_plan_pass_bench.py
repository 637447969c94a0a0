"""What the planner's own passes cost against one count(*) of the table, on
the tables where it takes them: no statistics the cuts can come from.

    python -m bench.read_plan_pass_bench [--rows N] [--partitions 8,64,256] [--repeat N]

Throwaway PostgreSQL and MariaDB servers get, with ``--rows`` rows each:

    pg no statistics   PostgreSQL, bigint primary key 1..N, never analyzed
    maria key          MariaDB, INT primary key 1..N (no histogram is kept
                       for a primary key, even after ANALYZE ... PERSISTENT)
    maria gap ids      MariaDB, primary key with runs of ids and gaps between
    maria hash-parted  MariaDB, PARTITION BY HASH (id) PARTITIONS 8
    maria versioned    MariaDB, WITH SYSTEM VERSIONING, every row updated once

For each and each partition count, plan_read runs once to warm up and then
``--repeat`` times; the median planning time, the statements it sent, the
rows the server examined for them (MariaDB's ``Handler_read%`` counters,
PostgreSQL's ``EXPLAIN ANALYZE`` rows of each statement that reads the
table), and the median of ``--repeat`` warm ``count(*)`` are printed, with
the largest partition over the mean as the server counts each condition.

The exit status is 0: this is a report, not a test.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

from bench.read_plan_bench import Timed, label
from vyn.compute.read_plan import plan_read
from vyn_testing import mariadb as embedded_mariadb
from vyn_testing import postgres as embedded_postgres
from vyn_testing.engines import Engine, connected
from vyn_testing.tables import rows_per_partition

SCHEMA = "vyn_passes"


def handler_reads(engine: Engine) -> int:
    rows = engine.rows("SHOW SESSION STATUS LIKE 'Handler_read%'")
    return sum(int(v) for _, v in rows)


def measure(engine: Engine, table: str, rows: int, partitions: list[int], repeat: int) -> None:
    counts = []
    for _ in range(repeat + 1):
        before = handler_reads(engine) if engine.name == "mariadb" else 0
        start = time.perf_counter()
        engine.rows(f"SELECT count(*) FROM {SCHEMA}.{table}")
        counts.append((time.perf_counter() - start) * 1000)
        count_examined = handler_reads(engine) - before if engine.name == "mariadb" else 0
    count_ms = statistics.median(counts[1:])
    if count_examined:
        print(f"| {table} | count(*) | | | {count_ms:.0f} | | | {count_examined} | | |")
    for n in partitions:
        times = []
        for _ in range(repeat + 1):
            timed = Timed(engine.adapter)
            before = handler_reads(engine) if engine.name == "mariadb" else 0
            start = time.perf_counter()
            plan = plan_read(timed, SCHEMA, table, num_partitions=n)
            times.append((time.perf_counter() - start) * 1000)
            examined = handler_reads(engine) - before if engine.name == "mariadb" else 0
        ms = statistics.median(times[1:])
        read = rows_per_partition(engine.adapter, engine.type, plan)
        assert sum(read) == rows, (table, n, sum(read))
        skew = max(read) * len(read) / rows
        slowest = sorted(timed.calls, key=lambda c: -c[1])[:2]
        said = "; ".join(f"{label(sql)} {t:.0f} ms" for sql, t in slowest)
        print(f"| {table} | {n} | {plan.num_partitions} {plan.method} | {ms:.0f} | {count_ms:.0f} |"
              f" {ms / count_ms:.2f} | {len(timed.calls)} | {examined or '-'} | {skew:.3f} | {said} |", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--partitions", default="8,64,256")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    partitions = [int(p) for p in args.partitions.split(",")]
    n = args.rows
    print(f"{n:,} rows a table; load average {os.getloadavg()[0]:.1f} at the start")
    print("| table | asked | planned | plan ms | count(*) ms | ratio | statements | rows examined"
          " | largest/mean | slowest statements |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    with embedded_postgres.running_postgres(database="vyn_bench") as server, connected("postgres", server) as pg:
        pg.run(f"CREATE SCHEMA IF NOT EXISTS {SCHEMA}")
        pg.run(f"CREATE TABLE {SCHEMA}.no_stats (id bigint PRIMARY KEY, pad text)")
        pg.run(f"ALTER TABLE {SCHEMA}.no_stats SET (autovacuum_enabled = false)")
        pg.run(f"INSERT INTO {SCHEMA}.no_stats SELECT g, pg_catalog.repeat('x', 80 + g % 40)"
               f" FROM pg_catalog.generate_series(1, {n}) g")
        measure(pg, "no_stats", n, partitions, args.repeat)
    with embedded_mariadb.running_mariadb() as server, connected("mariadb", server) as maria:
        maria.run(f"CREATE DATABASE IF NOT EXISTS {SCHEMA}")
        maria.run("SET SESSION max_recursive_iterations = 100000000")
        seq = f"WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < {n}) SELECT g FROM s"
        tables = {
            "maria_key": ("id INT PRIMARY KEY, pad VARCHAR(200)", "", "g"),
            # Runs of 1,000 ids, the gaps between them growing along the key.
            "gap_ids": ("id BIGINT PRIMARY KEY, pad VARCHAR(200)", "", "g + (g DIV 1000) * (g DIV 1000) * 100"),
            "hash_parted": ("id INT PRIMARY KEY, pad VARCHAR(200)", " PARTITION BY HASH (id) PARTITIONS 8", "g"),
            "versioned": ("id INT PRIMARY KEY, pad VARCHAR(200)", " WITH SYSTEM VERSIONING", "g"),
        }
        for table, (columns, options, key) in tables.items():
            maria.run(f"CREATE TABLE {SCHEMA}.{table} ({columns}){options}")
            maria.run(f"INSERT INTO {SCHEMA}.{table} SELECT {key}, REPEAT('x', 80 + g % 40) FROM ({seq}) AS q")
            if table == "versioned":
                maria.run(f"UPDATE {SCHEMA}.{table} SET pad = CONCAT(pad, 'y')")
            maria.run(f"ANALYZE TABLE {SCHEMA}.{table} PERSISTENT FOR ALL")
            measure(maria, table, n, partitions, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
