"""What a whole partitioned read costs on PostgreSQL against one scan of the
table: key ranges over the primary key's index and block ranges (ctid), at
physical correlations of the key from 1.0 down to about 0.

    python -m bench.read_cost_bench [--rows N] [--partitions 2,8,64,256] [--placed 0,0.02,...,1]

A throwaway PostgreSQL server gets a table of ``--rows`` rows (a bigint key
and about 100 bytes of text), written in key order with a share of its rows
placed at random, and ANALYZEd; pg_stats.correlation is what the planner
reads.  Each partition's condition of plan_read's key plan (column="id")
and block plan (column="ctid") runs as ``EXPLAIN (ANALYZE, BUFFERS)`` of
``SELECT *``, warm (each run once before), and the shared buffers and
execution times of all partitions are summed and given over those of one
``SELECT *`` of the table.  The partitions run one after the other: the
figures are the work of the read, not its wall-clock time under Spark.

The exit status is 0: this is a report, not a test.
"""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any

from jobs.partitioned_read.strides import stride_conditions
from vyn.compute.read_plan import plan_read
from vyn_testing import postgres as embedded_postgres
from vyn_testing.engines import Engine, connected

SCHEMA = "vyn_cost"


def explain(engine: Engine, sql: str) -> tuple[int, float]:
    """The shared buffers (hit and read) and the execution ms of sql, run warm."""
    text = f"EXPLAIN (ANALYZE, BUFFERS, TIMING OFF, FORMAT JSON) {sql}"
    engine.rows(text)
    (cell,) = engine.rows(text)[0]
    out = cell if isinstance(cell, list) else json.loads(cell)
    top = out[0]["Plan"]
    return top["Shared Hit Blocks"] + top["Shared Read Blocks"], float(out[0]["Execution Time"])


def conditions(plan: Any) -> list[str]:
    """Each partition's condition: the plan's, or for strides Spark's own."""
    if plan.method != "stride":
        return list(plan.predicates or ("TRUE",))
    return [c or "TRUE" for c in stride_conditions('"id"', plan.lower_bound, plan.upper_bound, plan.num_partitions)]


def cost(engine: Engine, table: str, conditions: list[str]) -> tuple[int, float]:
    buffers, ms = 0, 0.0
    for p in conditions:
        b, t = explain(engine, f"SELECT * FROM {table} WHERE {p}")
        buffers, ms = buffers + b, ms + t
    return buffers, ms


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=500_000)
    parser.add_argument("--partitions", default="2,8,64,256")
    parser.add_argument("--placed", default="0,0.02,0.05,0.1,0.2,0.35,0.5,1",
                        help="the shares of the rows placed at random, one table each")
    args = parser.parse_args()
    partitions = [int(p) for p in args.partitions.split(",")]
    with embedded_postgres.running_postgres(database="vyn_bench") as server, connected("postgres", server) as pg:
        pg.run(f"CREATE SCHEMA IF NOT EXISTS {SCHEMA}")
        print(f"PostgreSQL {server.version}, {args.rows:,} rows; buffers / ms of the partitions over one scan's")
        print("| placed at random | correlation | pages | partitions | key ranges | block ranges |")
        print("|---|---|---|---|---|---|")
        for shuffled in (float(p) for p in args.placed.split(",")):
            pg.run(f"DROP TABLE IF EXISTS {SCHEMA}.t")
            pg.run(f"CREATE TABLE {SCHEMA}.t (id bigint PRIMARY KEY, pad text)")
            pg.run(f"INSERT INTO {SCHEMA}.t SELECT g, pg_catalog.repeat('x', 90 + g % 20)"
                   f" FROM pg_catalog.generate_series(1, {args.rows}) g"
                   f" ORDER BY CASE WHEN pg_catalog.random() < {shuffled}"
                   f" THEN pg_catalog.random() * {args.rows} ELSE g END")
            pg.run(f"VACUUM ANALYZE {SCHEMA}.t")
            ((corr, pages),) = pg.rows(
                "SELECT s.correlation, c.relpages FROM pg_catalog.pg_stats s, pg_catalog.pg_class c"
                f" WHERE s.schemaname = '{SCHEMA}' AND s.tablename = 't' AND s.attname = 'id'"
                f" AND c.oid = '{SCHEMA}.t'::pg_catalog.regclass")
            scan_b, scan_ms = explain(pg, f"SELECT * FROM {SCHEMA}.t")
            for n in partitions:
                key = plan_read(pg.adapter, SCHEMA, "t", column="id", num_partitions=n)
                block = plan_read(pg.adapter, SCHEMA, "t", column="ctid", num_partitions=n)
                kb, kms = cost(pg, key.table, conditions(key))
                bb, bms = cost(pg, block.table, conditions(block))
                print(f"| {shuffled:.2f} | {corr:.3f} | {pages} | {n} | {kb / scan_b:.2f} / {kms / scan_ms:.2f}"
                      f" | {bb / scan_b:.2f} / {bms / scan_ms:.2f} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
