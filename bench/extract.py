"""The whole table to Parquet: the main job beside the tools a user would
otherwise reach for, on throwaway servers, in interleaved rounds.

    .venv/bin/python -m bench.extract [--sizes pg:3000000,pg:30000000,maria:3000000,maria:10000000]
                                      [--rounds 3] [--quick]

PostgreSQL 15 (shared_buffers 1GB) and MariaDB 10.11 each get the demo
table (an integer key, two timestamps, an integer, a numeric, two short
texts: about 100 bytes a row), loaded in key order, vacuumed and
analyzed.  Each round runs every tool once, in turn, each writing the
whole table to Parquet in a fresh directory whose rows are counted
afterwards (a run that wrote another count stops the bench):

* job spark: ``python -m jobs.partitioned_read --engine spark`` at auto;
* job local: the same with ``--engine local`` (no JVM);
* hand Spark: ``spark.read.jdbc`` partitioned on the key into one
  partition a core, fetchsize 10000, then ``df.write.parquet``, in a JVM
  given the heap the job sized for itself;
* ConnectorX: one ``read_sql`` in 15 partitions, one ``write_table``;
* dlt: its ``sql_table`` source on the ConnectorX backend into its
  filesystem destination (only where ``.venv-dlt`` holds dlt: it is not
  one of the project's packages);
* floor: one stream a core discarded at the client: binary ``COPY ... TO
  STDOUT`` through psql on PostgreSQL; on MariaDB, which has no binary
  dump of a query, ``mariadb --quick --batch`` (rows as text) to /dev/null.

The figures are medians over the rounds: each tool's time from its own
start of the read to its last file (the job's "read" row; for the others
their own clock inside the process, so no tool pays for its interpreter
or JVM start), then the ratios.  ``--quick`` is one round of 300,000 rows
on each server.  The exit status is 0 whatever the figures: this is a
report, not a test.
"""

from __future__ import annotations

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Callable, Iterator

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from bench.job_bench import (check_disk, connectorx, copy_streams, key_ranges, machine, measured, run_job,  # noqa: E402
                              seed_mariadb, streams)
from jobs.partitioned_read.demo_table import quoted, seed_demo_table  # noqa: E402
from jobs.partitioned_read.drivers import DEBIAN_JARS  # noqa: E402
from jobs.partitioned_read.embedded_postgres import running_postgres  # noqa: E402
from jobs.partitioned_read.partitions import local_cores  # noqa: E402
from jobs.partitioned_read.spark_session import machine_memory, sized_heap  # noqa: E402

KEY = "order_id"
CONNECTORX_PARTITIONS = 15
DLT_PYTHON = ROOT / ".venv-dlt" / "bin" / "python"

# Spark as a user writes it by hand.
_HAND_SPARK = """
import sys, time
from pyspark.sql import SparkSession
url, driver, jar, user, password, table, rows, n, heap, path = sys.argv[1:]
spark = (SparkSession.builder.master("local[*]").config("spark.driver.memory", heap).config("spark.jars", jar)
         .config("spark.ui.enabled", "false").getOrCreate())
spark.sparkContext.setLogLevel("ERROR")
started = time.monotonic()
df = spark.read.jdbc(url, table, column="order_id", lowerBound=1, upperBound=int(rows), numPartitions=int(n),
                     properties={"user": user, "password": password, "driver": driver, "fetchsize": "10000"})
df.write.parquet(path)
print(time.monotonic() - started)
spark.stop()
"""

# dlt's SQL source on the ConnectorX backend into Parquet files.
_DLT = """
import sys, time
import dlt
from dlt.sources.sql_database import sql_table
url, table, path, work = sys.argv[1:]
pipeline = dlt.pipeline(pipeline_name="bench", destination=dlt.destinations.filesystem(bucket_url=path),
                        dataset_name="bench", pipelines_dir=work)
started = time.monotonic()
pipeline.run(sql_table(credentials=url, table=table, backend="connectorx", reflection_level="minimal"),
             loader_file_format="parquet")
print(time.monotonic() - started)
"""


def parquet_rows(directory: str) -> int:
    """The rows of every Parquet file under ``directory``, from the footers."""
    import pyarrow.parquet as pq  # type: ignore[import-untyped]

    files = glob.glob(os.path.join(directory, "**", "*.parquet"), recursive=True)
    return sum(pq.ParquetFile(f).metadata.num_rows for f in files)


def checked(name: str, rows: int, run: Callable[[str], float]) -> float:
    """``run(directory)``'s seconds, its output in a fresh directory of
    ``rows`` rows (else the bench stops)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out")
        seconds = run(out)
        found = parquet_rows(out)
        if found != rows:
            raise SystemExit(f"{name} wrote {found:,} rows of {rows:,}")
    return seconds


def maria_streams(settings: dict[str, Any], table: str, rows: int, n: int) -> float:
    """Seconds of ``n`` ``mariadb --quick`` clients over equal key ranges
    at once, their rows (as text) thrown away."""
    client = shutil.which("mariadb") or shutil.which("mysql") or "mariadb"
    return streams([[client, "--no-defaults", "--quick", "--batch", "--skip-column-names", "-h", str(settings["host"]),
                     "-P", str(settings["port"]), "-u", str(settings["user"]), str(settings["database"]), "-e",
                     f"SELECT * FROM {table} WHERE {where}"] for where in key_ranges(rows, n)],
                   {"MYSQL_PWD": str(settings["password"])})


def tools(kind: str, settings: dict[str, Any], table: str, rows: int, cores: int) -> dict[str, Callable[[], float]]:
    """Each tool's run of one round, by name: its seconds, its rows checked."""
    from vyn.adapters.contracts.connection import Credentials
    from vyn.compute import jdbc_utils

    job_kind = "postgres" if kind == "pg" else "mysql"
    scheme = "postgresql" if kind == "pg" else "mysql"
    url = f"{scheme}://{settings['user']}:{settings['password']}@{settings['host']}:{settings['port']}/" \
          f"{settings['database']}"
    name = quoted(job_kind, "public", table) if kind == "pg" else table
    jdbc_url, _ = jdbc_utils.build_jdbc_config(Credentials(type=job_kind, **settings))
    jar = DEBIAN_JARS[job_kind]
    driver = "org.postgresql.Driver" if kind == "pg" else "org.mariadb.jdbc.Driver"
    found: dict[str, str] = {}

    def job(engine: str) -> Callable[[], float]:
        def run() -> float:
            def one(out: str) -> float:
                read, _, label, _ = run_job(settings, table, "auto", "local[*]", True, engine, job_kind, out)
                found[engine] = label
                return read
            return checked(f"job {engine}", rows, one)
        return run

    def hand_spark() -> float:
        # The heap the job sized for its own partitions at once (it runs first in each round).
        heap = f"{sized_heap(min(cores, int(found['spark'].split()[0])), machine_memory()) // 2**20}m"

        def one(out: str) -> float:
            stdout, _, _ = measured([sys.executable, "-c", _HAND_SPARK, jdbc_url, driver, jar, str(settings["user"]),
                                     str(settings["password"]), name, str(rows), str(cores), heap, out])
            return float(stdout.split()[-1])
        return checked("hand Spark", rows, one)

    def cx() -> float:
        return checked("ConnectorX", rows, lambda out: connectorx(url, f"SELECT * FROM {name}", KEY,
                                                                  CONNECTORX_PARTITIONS, out)[0])

    def dlt() -> float:
        def one(out: str) -> float:
            with tempfile.TemporaryDirectory() as work:
                # SQLAlchemy's URL (its reflection), with the driver installed beside dlt.
                dlt_url = url.replace("postgresql://", "postgresql+psycopg2://").replace("mysql://", "mysql+pymysql://")
                stdout, _, _ = measured([str(DLT_PYTHON), "-c", _DLT, dlt_url, table, out, work])
            return float(stdout.split()[-1])
        return checked("dlt", rows, one)

    def floor() -> float:
        if kind == "pg":
            return copy_streams(settings, table, rows, cores)
        return maria_streams(settings, table, rows, cores)

    runs: dict[str, Callable[[], float]] = {"job spark": job("spark"), "job local": job("local"),
                                            "hand Spark": hand_spark, "ConnectorX": cx}
    if DLT_PYTHON.exists():
        runs["dlt"] = dlt
    runs["floor"] = floor
    return runs


def ratios(t: dict[str, float]) -> list[str]:
    pairs = [("job spark", "hand Spark"), ("job spark", "ConnectorX"), ("job local", "floor"),
             ("job local", "ConnectorX")]
    return [f"{a} / {b} {t[a] / t[b]:.2f}x" for a, b in pairs if a in t and b in t]


def bench_size(kind: str, settings: dict[str, Any], table: str, rows: int, rounds: int, cores: int) -> None:
    runs = tools(kind, settings, table, rows, cores)
    times: dict[str, list[float]] = {name: [] for name in runs}
    for r in range(rounds):
        for tool, run in runs.items():
            times[tool].append(run())
        print(f"<!-- {kind} {rows:,}: round {r + 1} done, load {os.getloadavg()[0]:.1f} -->", flush=True)
    medians = {tool: statistics.median(ts) for tool, ts in times.items()}
    server = "PostgreSQL" if kind == "pg" else "MariaDB"
    for tool, ts in times.items():
        print(f"| {server} | {rows:,} | {tool} | {medians[tool]:.2f} s | {', '.join(f'{t:.2f}' for t in ts)} |",
              flush=True)
    print(f"| {server} | {rows:,} | ratios | {'; '.join(ratios(medians))} | |", flush=True)


def seed_pg(settings: dict[str, Any], table: str, rows: int) -> None:
    from vyn.adapters.contracts.connection import Credentials
    from vyn.adapters.postgres import PostgresAdapter

    adapter = PostgresAdapter(Credentials(type="postgres", **settings))
    seed_demo_table(adapter, rows, "public", table)
    adapter.execute(f"VACUUM (ANALYZE) {quoted('postgres', 'public', table)}", fetch=False)
    adapter.execute("CHECKPOINT", fetch=False)
    adapter.close()


@contextmanager
def started(server: str) -> Iterator[dict[str, Any]]:
    """A throwaway server of kind ``server`` (pg or maria): its settings."""
    if server == "pg":
        with running_postgres(shared_buffers="1GB") as pg:
            yield pg.settings()
    else:
        from vyn_testing.mariadb import running_mariadb

        with running_mariadb(database="bench") as maria:
            yield maria.settings()


def main() -> None:
    ap = argparse.ArgumentParser(allow_abbrev=False)
    ap.add_argument("--sizes", default="pg:3000000,pg:30000000,maria:3000000,maria:10000000",
                    help="SERVER:ROWS, comma-separated (SERVER: pg or maria)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="one round of 300,000 rows on each server")
    args = ap.parse_args()
    if args.quick:
        args.sizes, args.rounds = "pg:300000,maria:300000", 1
    sizes = [(k, int(n)) for k, n in (s.split(":") for s in args.sizes.split(","))]
    cores = local_cores("local[*]") or 1
    print(f"machine: {machine()}; uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    print(f"command: .venv/bin/python -m bench.extract --sizes {args.sizes} --rounds {args.rounds}")
    if not DLT_PYTHON.exists():
        print(f"dlt: not run ({DLT_PYTHON} missing: python3.11 -m venv .venv-dlt && "
              ".venv-dlt/bin/pip install 'dlt[parquet]' connectorx psycopg2-binary pymysql)")
    print("\n| server | rows | tool | median | rounds |\n|---|---:|---|---:|---|", flush=True)
    for server in ("pg", "maria"):
        if any(k == server for k, _ in sizes):
            with started(server) as settings:
                for kind, rows in sizes:
                    if kind == server:
                        check_disk(rows)
                        table = f"bench_orders_{rows}"
                        (seed_pg if server == "pg" else seed_mariadb)(settings, table, rows)
                        bench_size(kind, settings, table, rows, args.rounds, cores)
    print(f"\nload at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
