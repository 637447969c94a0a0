"""The main job's read time by partition count, beside psql's \\copy.

    .venv/bin/python bench/job_bench.py [--rows 300000,3000000,30000000] [--master local[*]] [--count-only]
                                        [--engines spark,local] [--peers] [--mariadb-rows N]

One throwaway PostgreSQL server (the job's embedded one) gets a demo table
per size.  For each size the job runs once per partition count: auto, then
1, cores/2, cores, 2x cores and 4x cores (cores: Spark's, the CPUs this
process may use for local[*]), one run each, side by side.  Each run
writes the table to Parquet files with ``--output``, so every column of
every row crosses the wire (``--count-only`` counts instead, which reads
no column).  psql's ``\\copy ... TO file`` of the same table is the floor:
one session writing every row to a local file.  A job run is a whole
process, Spark's start included: the "read" column is the job's own figure
for the Spark read (with the write and the file count), the "job" column
the process's wall time.  The exit status is 0 whatever the figures: this
is a report, not a test.

``--engines`` names the job's engines to run: Spark's at each partition
count above, the local engine (``--engine local``, no JVM) at auto.
``--peers`` adds, per size, ConnectorX as its users call it (one
``read_sql`` of the table partitioned on its key over the cores, then one
``pyarrow.parquet.write_table``) and the COPY floor: one binary ``COPY
(SELECT ... WHERE key range) TO STDOUT`` stream per core, discarded.
``--mariadb-rows N`` runs a throwaway MariaDB with a demo table of N rows
beside it: each engine at auto and ConnectorX.  The "peak" column is the
peak resident memory of the job's Python process (of the local engine's
read, which runs in it; Spark's JVM is a process of its own, not
counted) and of ConnectorX's.

Each table is seeded by one ``INSERT ... SELECT generate_series``,
vacuumed and checkpointed (so that the first run does not pay for the
load's hint bits and dirty pages, nor run beside autovacuum), and dropped
after its runs; the server's data directory, the Parquet output
and the ``\\copy`` file all live in the temp dir and are removed as they
finish.  Before a size is seeded the free space of the temp dir is checked
against a generous estimate for that size (``BYTES_PER_ROW``: the table
with its index and WAL, the \\copy file and the Parquet output at once),
and the run stops there if it would not fit.
"""

from __future__ import annotations

import argparse
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from jobs.partitioned_read.demo_table import quoted, seed_demo_table  # noqa: E402
from jobs.partitioned_read.embedded_postgres import find_bindir, running_postgres  # noqa: E402
from jobs.partitioned_read.partitions import local_cores  # noqa: E402


# Disk a size needs at its peak, per row: the heap and primary key (about
# 130 bytes a row), the WAL of its INSERT, the \copy file (about 90) and
# the Parquet output, with room to spare.
BYTES_PER_ROW = 400


def check_disk(rows: int) -> None:
    """Stop before seeding ``rows`` rows if the temp dir has no room."""
    where = tempfile.gettempdir()
    free = shutil.disk_usage(where).free
    need = rows * BYTES_PER_ROW
    if free < need:
        raise SystemExit(f"{where}: {free / 2**30:.1f} GiB free, {rows:,} rows need about "
                         f"{need / 2**30:.1f} GiB")


def machine() -> str:
    model = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            model = next((ln.split(":", 1)[1].strip() for ln in f if ln.startswith("model name")), model)
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f} at the start"


def measured(cmd: list[str], env: dict[str, str] | None = None) -> tuple[str, float, float]:
    """(stdout, wall seconds, peak resident MiB) of ``cmd``, which reports
    its own peak on stderr as its last words (``peak KiB``)."""
    started = time.monotonic()
    proc = subprocess.run(cmd, cwd=ROOT, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    wall = time.monotonic() - started
    if proc.returncode != 0:
        raise SystemExit(f"{cmd[:4]} failed ({proc.returncode}):\n{proc.stderr}")
    peak = re.search(r"^peak (\d+)$", proc.stderr, re.M)
    return proc.stdout, wall, float(peak.group(1)) / 1024 if peak else 0.0


# Runs a command and reports its own peak RSS (KiB) on stderr at the end.
_PEAK = ("import resource, runpy, sys; sys.argv = sys.argv[1:]\n"
         "try:\n    runpy.run_module(sys.argv[0], run_name='__main__', alter_sys=True)\n"
         "finally:\n    print('peak', resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, file=sys.stderr)")


def run_job(settings: dict[str, object], table: str, partitions: str, master: str,
            output: bool, engine: str = "spark", kind: str = "postgres",
            path: str | None = None) -> tuple[float, float, str, float]:
    """(read seconds, job seconds, partitions label, peak MiB) of one job run
    (its output at ``path`` where given, else in a temp dir removed after)."""
    env = {**os.environ, "VYN_DB_PASSWORD": str(settings["password"])}
    conn = [a for k in ("host", "port", "database", "user") for a in ("--conn", f"{k}={settings[k]}")]
    with tempfile.TemporaryDirectory() as tmp:
        target = path or os.path.join(tmp, "out")
        out, wall, peak = measured([sys.executable, "-c", _PEAK, "jobs.partitioned_read", "--conn", f"type={kind}",
                                    *conn, "--table", table, "--partitions", partitions, "--master", master,
                                    "--engine", engine, *(["--output", target] if output else [])],
                                   env)
    read = re.search(r"\| elapsed\s+\|\s+([\d.]+)s", out)
    label = re.search(r"\| partitions\s+\|\s+([^|]+?)\s+\|", out)
    assert read and label, out
    return float(read.group(1)), wall, label.group(1), peak


# ConnectorX as its users call it: the whole table partitioned on its key
# into one Arrow table, then one Parquet write.
_CONNECTORX = """
import os, sys, resource, time
import connectorx as cx, pyarrow.parquet as pq
url, query, key, n, path = sys.argv[1:]
started = time.monotonic()
table = cx.read_sql(url, query, partition_on=key, partition_num=int(n), return_type="arrow")
pq.write_table(table, path)
print(time.monotonic() - started, table.num_rows)
print('peak', resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, file=sys.stderr)
"""


def connectorx(url: str, query: str, key: str, n: int, directory: str | None = None) -> tuple[float, float]:
    """(seconds of the read and write, peak MiB) of ConnectorX (its file in
    ``directory`` where given, else in a temp dir removed after)."""
    with tempfile.TemporaryDirectory() as tmp:
        if directory is not None:
            os.makedirs(directory)
        out, _, peak = measured([sys.executable, "-c", _CONNECTORX, url, query, key, str(n),
                                 os.path.join(directory or tmp, "t.parquet")])
    return float(out.split()[0]), peak


def copy_streams(settings: dict[str, object], table: str, rows: int, n: int) -> float:
    """Seconds of ``n`` binary COPY streams over equal key ranges at once,
    read by psql and thrown away: the floor of any reader."""
    psql = os.path.join(find_bindir(), "psql")
    name = quoted('postgres', 'public', table)
    return streams([[psql, "-X", "-q", "-h", str(settings["host"]), "-p", str(settings["port"]),
                     "-U", str(settings["user"]), "-d", str(settings["database"]), "-c",
                     f"COPY (SELECT * FROM {name} WHERE {where}) TO STDOUT (FORMAT binary)"]
                    for where in key_ranges(rows, n)], {"PGPASSWORD": str(settings["password"])})


def key_ranges(rows: int, n: int) -> list[str]:
    """``n`` conditions of equal ranges of the demo table's key 1..rows."""
    step = -(-rows // n)
    return [f"order_id > {i * step} AND order_id <= {(i + 1) * step}" for i in range(n)]


def streams(commands: list[list[str]], env: dict[str, str]) -> float:
    """Seconds of ``commands`` run at once (``env`` added to this
    process's), their output thrown away."""
    started = time.monotonic()
    procs = [subprocess.Popen(cmd, env={**os.environ, **env}, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
             for cmd in commands]
    if any(p.wait() != 0 for p in procs):
        raise SystemExit(f"a stream of {commands[0][0]} failed")
    return time.monotonic() - started


def copy_floor(settings: dict[str, object], table: str) -> float:
    psql = os.path.join(find_bindir(), "psql")
    with tempfile.TemporaryDirectory() as tmp:
        started = time.monotonic()
        subprocess.run([psql, "-X", "-q", "-h", str(settings["host"]), "-p", str(settings["port"]),
                        "-U", str(settings["user"]), "-d", str(settings["database"]),
                        "-c", f"\\copy {quoted('postgres', 'public', table)} TO '{tmp}/rows.csv'"],
                       check=True, env={**os.environ, "PGPASSWORD": str(settings["password"])},
                       stdin=subprocess.DEVNULL)
        return time.monotonic() - started


def main() -> None:
    ap = argparse.ArgumentParser(allow_abbrev=False)
    ap.add_argument("--rows", default="300000,3000000,30000000", help="table sizes, comma-separated")
    ap.add_argument("--master", default="local[*]")
    ap.add_argument("--count-only", action="store_true", help="count the rows read instead of writing them")
    ap.add_argument("--engines", default="spark", help="the job's engines, comma-separated: spark, local")
    ap.add_argument("--peers", action="store_true", help="ConnectorX and the COPY streams beside the job")
    ap.add_argument("--mariadb-rows", type=int, help="also a MariaDB demo table of this many rows")
    args = ap.parse_args()
    engines = args.engines.split(",")
    cores = local_cores(args.master)
    if cores is None:
        raise SystemExit("--master: a local master (a cluster's cores are not known before it runs)")
    counts = ["auto"] + [str(n) for n in dict.fromkeys([1, max(1, cores // 2), cores, 2 * cores, 4 * cores])]
    print(f"machine: {machine()}; master {args.master} ({cores} cores)")
    flags = " --count-only" if args.count_only else ""
    flags += f" --engines {args.engines}" + (" --peers" if args.peers else "")
    flags += f" --mariadb-rows {args.mariadb_rows}" if args.mariadb_rows else ""
    print(f"command: .venv/bin/python bench/job_bench.py --rows {args.rows} --master {args.master}{flags}\n")
    with running_postgres() as server:
        settings = server.settings()
        from vyn.adapters.contracts.connection import Credentials
        from vyn.adapters.postgres import PostgresAdapter

        adapter = PostgresAdapter(Credentials(type="postgres", **settings))
        rows = [int(r) for r in args.rows.split(",")]
        print("| rows | engine | partitions | read | job | peak | read / best fixed | read / \\copy |")
        print("|---:|---|---|---:|---:|---:|---:|---:|")
        for n in rows:
            table = f"bench_orders_{n}"
            check_disk(n)
            started = time.monotonic()
            seed_demo_table(adapter, n, "public", table)
            # Every run finds the table in the same state: VACUUM sets the
            # hint bits and the visibility map (else the first scan after the
            # load pays for them, with autovacuum beside it), CHECKPOINT
            # writes the dirty pages out.
            adapter.execute(f"VACUUM (ANALYZE) {quoted('postgres', 'public', table)}", fetch=False)
            adapter.execute("CHECKPOINT", fetch=False)
            print(f"<!-- {n:,} rows seeded in {time.monotonic() - started:.0f} s, load {os.getloadavg()[0]:.1f} -->",
                  flush=True)
            floor = copy_floor(settings, table)
            runs = [(e, p) for e in engines for p in (counts if e == "spark" else ["auto"])]
            results = [(e, p, *run_job(settings, table, p, args.master, not args.count_only, e)) for e, p in runs]
            fixed = [read for e, p, read, _, _, _ in results if p != "auto"]
            best = min(fixed) if fixed else None
            for e, _, read, wall, label, peak in results:
                print(f"| {n:,} | {e} | {label} | {read:.1f} s | {wall:.1f} s | {peak:,.0f} MiB | "
                      f"{f'{read / best:.2f}x' if best else ''} | {read / floor:.1f}x |", flush=True)
            print(f"| {n:,} | psql \\copy to a file | | {floor:.1f} s | | | | 1.0x |", flush=True)
            if args.peers:
                url = (f"postgresql://{settings['user']}:{settings['password']}@{settings['host']}:"
                       f"{settings['port']}/{settings['database']}")
                seconds, peak = connectorx(url, f"SELECT * FROM {quoted('postgres', 'public', table)}", "order_id",
                                           cores)
                print(f"| {n:,} | ConnectorX | {cores} | {seconds:.1f} s | | {peak:,.0f} MiB | | "
                      f"{seconds / floor:.1f}x |", flush=True)
                streams = copy_streams(settings, table, n, cores)
                print(f"| {n:,} | binary COPY streams | {cores} | {streams:.1f} s | | | | "
                      f"{streams / floor:.1f}x |", flush=True)
            adapter.execute(f"DROP TABLE {quoted('postgres', 'public', table)}", fetch=False)
        adapter.close()
    if args.mariadb_rows:
        mariadb(args.mariadb_rows, engines, args.master, not args.count_only, cores)


def seed_mariadb(settings: dict[str, Any], table: str, n: int) -> None:
    """``table``: the demo table's columns in MariaDB's types, ``n`` rows in key order, analyzed."""
    import pymysql

    conn = pymysql.connect(host=settings["host"], port=settings["port"], user=settings["user"],
                           password=settings["password"], database=settings["database"], autocommit=True)
    with conn.cursor() as cur:
        cur.execute(f"CREATE TABLE {table} (order_id integer PRIMARY KEY, customer_id integer NOT NULL, "
                    "status varchar(10) NOT NULL, amount decimal(10, 2), created_at datetime(6) NOT NULL, "
                    "shipped_at datetime(6), note varchar(40))")
        cur.execute(f"INSERT INTO {table} SELECT seq, 1 + seq * 7919 % 5000, ELT(1 + seq % 4, 'new', 'paid', "
                    "'shipped', 'returned'), IF(seq % 7 = 0, NULL, ROUND(seq * 37 % 100000 / 100.0, 2)), "
                    "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq * 90 SECOND, IF(seq % 4 = 2, TIMESTAMP '2024-01-02 00:00:00' + "
                    "INTERVAL seq * 90 SECOND, NULL), IF(seq % 50 = 0, CONCAT('gift ', seq), NULL) "
                    f"FROM seq_1_to_{n}")
        cur.execute(f"ANALYZE TABLE {table}")
    conn.close()


def mariadb(n: int, engines: list[str], master: str, output: bool, cores: int) -> None:
    """Each engine at auto and ConnectorX on a MariaDB demo table of ``n`` rows."""
    from vyn_testing.mariadb import running_mariadb

    table = "bench_orders"
    with running_mariadb(database="bench") as server:
        settings = server.settings()
        started = time.monotonic()
        seed_mariadb(settings, table, n)
        print(f"\n<!-- MariaDB: {n:,} rows seeded in {time.monotonic() - started:.0f} s, "
              f"load {os.getloadavg()[0]:.1f} -->", flush=True)
        print("| rows | engine | partitions | read | job | peak |")
        print("|---:|---|---|---:|---:|---:|")
        for e in engines:
            read, wall, label, peak = run_job(settings, table, "auto", master, output, e, "mysql")
            print(f"| {n:,} | {e} | {label} | {read:.1f} s | {wall:.1f} s | {peak:,.0f} MiB |", flush=True)
        url = (f"mysql://{settings['user']}:{settings['password']}@{settings['host']}:{settings['port']}/"
               f"{settings['database']}")
        seconds, peak = connectorx(url, f"SELECT * FROM {table}", "order_id", cores)
        print(f"| {n:,} | ConnectorX | {cores} | {seconds:.1f} s | | {peak:,.0f} MiB |", flush=True)


if __name__ == "__main__":
    main()
