"""Times plan_read against a real PostgreSQL table of a few million rows.

    python -m bench.read_plan_bench [--rows N] [--repeat N]

A throwaway server (jobs/partitioned_read/embedded_postgres.py) gets one table: a bigint
key with a long tail (1% of the ids near 10^9), a timestamp and a
nullable integer.  Each scenario plans the read of each column for 8
partitions --repeat times and reports the median and the fastest time,
the plan's method and the statements it sent:

    fresh       after ANALYZE: histograms and row estimate current
    none        never analyzed (autovacuum off): no row estimate, no
                histograms; the plan falls back to even splits
    no-histogram a copy analyzed with the key's statistics target at 0: a
                row estimate but no histogram, so the key is walked

The exit status is 0: this is a report, not a test.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

from jobs.partitioned_read import embedded_postgres
from vyn.compute.read_plan import plan_read
from vyn_testing.engines import connected
from vyn_testing.fakes import Spy

PARTITIONS = 8
COLUMNS = ("id", "at", "qty")


def load(adapter, table: str, rows: int) -> None:
    adapter.execute(f"DROP TABLE IF EXISTS public.{table}", fetch=False)
    adapter.execute(f"CREATE TABLE public.{table} (id bigint PRIMARY KEY, at timestamp, qty integer) "
                    "WITH (autovacuum_enabled = false)", fetch=False)
    adapter.execute(f"""INSERT INTO public.{table}
        SELECT CASE WHEN g % 100 = 0 THEN 1000000000 + g ELSE g END,
               TIMESTAMP '2020-01-01' + (g::float8 * g / {rows}) * INTERVAL '1 minute',
               CASE WHEN g % 10 < 3 THEN NULL ELSE g % 1000 END
        FROM generate_series(1, {rows}) AS s(g)""", fetch=False)


def measure(adapter, scenario: str, table: str, repeat: int) -> None:
    for column in COLUMNS:
        times = []
        for _ in range(repeat):
            spy = Spy(adapter)
            start = time.perf_counter()
            plan = plan_read(spy, "public", table, column=column, num_partitions=PARTITIONS)
            times.append((time.perf_counter() - start) * 1000)
        skew = "-" if plan.estimated_skew is None else f"{plan.estimated_skew:.2f}"
        print(f"| {scenario:<12} | {column:<4} | {plan.method:<10} | {plan.num_partitions:>2} | "
              f"{len(spy.statements):>2} | {skew:>5} | {statistics.median(times):9.2f} | {min(times):9.2f} |")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=3_000_000)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    with embedded_postgres.running_postgres(database="vyn_bench") as server, \
            connected("postgres", server) as engine:
        adapter = engine.adapter
        print(f"loading {args.rows:,} rows ...", file=sys.stderr)
        load(adapter, "bench", args.rows)
        load(adapter, "bench_walk", args.rows)
        print(f"PostgreSQL {server.version}, {args.rows:,} rows, {PARTITIONS} partitions, "
              f"{args.repeat} runs each, {os.cpu_count()} CPUs")
        print("| statistics   | col  | method     |  n | st |  skew | median ms |   best ms |")
        print("|---|---|---|---|---|---|---|---|")
        measure(adapter, "none", "bench", args.repeat)
        adapter.execute("ANALYZE public.bench", fetch=False)
        measure(adapter, "fresh", "bench", args.repeat)
        adapter.execute("ALTER TABLE public.bench_walk ALTER COLUMN id SET STATISTICS 0", fetch=False)
        adapter.execute("ANALYZE public.bench_walk", fetch=False)
        measure(adapter, "no-histogram", "bench_walk", args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
