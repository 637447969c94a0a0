"""The job's one-state proof under a writer, shared by the local and the
cluster tests: an accounts table, the writer (vyn_testing/writers.py) that
keeps its count and sum, job runs that write Parquet, and the read back.

Besides moving money and rows, the writer inserts ``GROWTH`` rows spread
over the key space in every run, once the job has planned and counted
(its "starting Spark" line) and before any partition reads.  A read in the
job's snapshot (or under its lock) does not see them; a partition that
reads outside it does, and its total then differs from the job's
``count(*)``: the job fails, and so does the read back.  So a session
statement or a lock that does not reach every partition cannot pass.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Iterator, Sequence

from vyn_testing.engines import Engine
from vyn_testing.job_runs import JOB_TIMEOUT, ROOT, cells, conn_args
from vyn_testing.writers import Writer

from jobs.partitioned_read.processes import PAUSE_AT_ENV

__all__ = ["BALANCE", "GROWTH", "ROWS", "TABLE", "Proof", "accounts_table", "prove_one_state", "read_back",
           "run_job_growing", "snapshot_runs"]

ROWS = 5_000
BALANCE = 1_000
TABLE = "vyn_job_accounts"
# Rows the writer inserts in each run, between the job's count and its read.
GROWTH = 8
_NUMBERS = {"postgres": "generate_series(1, {rows}) AS s(g)",
            "mariadb": "(SELECT seq AS g FROM seq_1_to_{rows}) AS s"}
# The progress line the job writes once its count is taken, before the read.
_COUNTED = "starting Spark ("
# The local engine's (--engine local), which it holds at its pause point
# until the rows are in (under a lock: until the writer waits for it).
_COUNTED_LOCAL = "with the local engine in"
_PAUSE_POINT = "local-read"


def snapshot_runs(default: int) -> int:
    """Job runs per engine: VYN_JOB_SNAPSHOT_RUNS, else ``default``."""
    return int(os.environ.get("VYN_JOB_SNAPSHOT_RUNS", str(default)))


@contextmanager
def accounts_table(engine: Engine, table: str = TABLE, rows: int = ROWS) -> Iterator[Engine]:
    """The accounts table seeded afresh (``rows`` rows of BALANCE at the
    odd keys), dropped at the end."""
    engine.run(f"DROP TABLE IF EXISTS {table}")
    engine.run(f"CREATE TABLE {table} (id integer PRIMARY KEY, bal bigint NOT NULL)")
    numbers = _NUMBERS[engine.name].format(rows=rows)
    engine.run(f"INSERT INTO {table} SELECT 2 * g - 1, {BALANCE} FROM {numbers}")
    engine.analyze(table)
    try:
        yield engine
    finally:
        engine.run(f"DROP TABLE IF EXISTS {table}")


# Count and sum of bal of each Parquet directory given, in one JVM.
_READ_BACK = """
import json, sys
from pyspark.sql import SparkSession, functions as F
spark = SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false").getOrCreate()
try:
    for path in sys.argv[1:]:
        n, total = spark.read.parquet(path).agg(F.count("*"), F.sum("bal")).first()
        print(json.dumps([n, total]))
finally:
    spark.stop()
"""


def read_back(paths: Sequence[str], local: bool = False) -> list[tuple[int, int]]:
    """(count, sum of bal) of each Parquet directory, read by Spark itself
    (``local``: by pyarrow, for the local engine's output)."""
    if local:
        import pyarrow.compute as pc  # type: ignore[import-untyped]  # no type information shipped
        import pyarrow.parquet as pq  # type: ignore[import-untyped]

        tables = [pq.read_table(path, columns=["bal"]) for path in paths]
        return [(t.num_rows, int(pc.sum(t["bal"]).as_py() or 0)) for t in tables]
    proc = subprocess.run([sys.executable, "-c", _READ_BACK, *paths], capture_output=True, text=True,
                          timeout=JOB_TIMEOUT, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return [(int(n), int(s)) for n, s in (json.loads(line) for line in proc.stdout.splitlines()
                                          if line.startswith("["))]


def run_job_growing(engine: Engine, writer: Writer, *args: str) -> subprocess.CompletedProcess[str]:
    """The job on the accounts table; once it has counted, the writer adds
    GROWTH rows, and the job's end waits for them to have committed (under
    a lock they commit after the job lets go).  With ``--engine local`` the
    job waits at its pause point meanwhile (VYN_JOB_TEST_PAUSE_AT)."""
    local = "local" in args and "--engine" in args
    flag = os.path.join(tempfile.mkdtemp(prefix="vyn-pause-"), "paused")
    env = {**os.environ, PAUSE_AT_ENV: f"{_PAUSE_POINT}:{flag}"} if local else None
    cmd = [sys.executable, "-m", "jobs.partitioned_read", *conn_args(engine.settings()), "--table", TABLE,
           "--partitions", "4", *args]
    proc = subprocess.Popen(cmd, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    out: list[str] = []
    err: list[str] = []
    grown: threading.Event | None = None
    timer = threading.Timer(JOB_TIMEOUT, proc.kill)
    drain = threading.Thread(target=lambda: out.extend(proc.stdout or ()), daemon=True)
    try:
        timer.start()
        drain.start()
        for line in proc.stderr or ():
            err.append(line)
            if grown is None and (_COUNTED_LOCAL if local else _COUNTED) in line:
                grown = writer.add_rows(GROWTH, BALANCE)
                if local:
                    _hold_until_written(engine, writer, grown, flag)
        proc.wait()
        drain.join()
    finally:
        timer.cancel()
        shutil.rmtree(os.path.dirname(flag), ignore_errors=True)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    stderr = "".join(err)
    assert proc.returncode != -9, f"the job ran over {JOB_TIMEOUT} s; its stderr ends:\n{stderr[-3000:]}"
    if grown is not None:
        deadline = time.monotonic() + 60
        while not grown.wait(0.2):
            assert writer.error is None, writer.error
            assert writer.is_alive() and time.monotonic() < deadline, "the writer did not add its rows"
    return subprocess.CompletedProcess(cmd, proc.returncode, "".join(out), stderr)


def _hold_until_written(engine: Engine, writer: Writer, grown: threading.Event, flag: str) -> None:
    """Let the paused job go on once the writer's rows have committed, or
    (MariaDB, under the job's lock) once the writer waits for the lock."""
    deadline = time.monotonic() + 60
    while not os.path.exists(flag):
        assert time.monotonic() < deadline, "the job did not reach its pause point"
        time.sleep(0.05)
    waiting = ("SELECT count(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table%' "
               "AND ID <> CONNECTION_ID()")
    while not grown.wait(0.1):
        assert writer.error is None, writer.error
        assert time.monotonic() < deadline, "the writer neither added its rows nor waited for the lock"
        if engine.name == "mariadb" and engine.rows(waiting)[0][0]:
            break
    os.remove(flag)


@dataclass
class Proof:
    """What the runs of ``prove_one_state`` wrote and the writer did."""
    expected: list[int] = field(default_factory=list)   # the count each run had to write
    commits: int = 0
    seconds: float = 0.0


def prove_one_state(engine: Engine, runs: int, out_dir: str, *args: str) -> Proof:
    """``runs`` job runs on the accounts table (seeded by the caller) with
    ``--consistency`` snapshot on PostgreSQL, lock on MariaDB, ``--output``
    Parquet and ``args``, under a writer; each run must report and write
    exactly the state it started in: the count then, and BALANCE a row."""
    consistency = "lock" if engine.name == "mariadb" else "snapshot"
    proof = Proof()
    started = time.monotonic()
    writer = Writer(engine.connect, TABLE, ROWS)
    writer.start()
    paths = []
    try:
        for i in range(runs):
            path = os.path.join(out_dir, f"run{i}")
            expected = writer.rows
            proc = run_job_growing(engine, writer, "--output", path, "--consistency", consistency, *args)
            assert proc.returncode == 0, proc.stderr[-3000:]
            assert writer.error is None, writer.error
            assert writer.rows == expected + GROWTH  # the rows it must not have read are there now
            table = cells(proc.stdout)
            assert table["consistency"][0].startswith(f"{consistency}:")
            assert table["total"][:2] == [f"{expected:,}", "= SELECT count(*)"], proc.stdout
            assert "warning:" not in proc.stdout
            paths.append(path)
            proof.expected.append(expected)
    finally:
        writer.stop.set()
        writer.join(30)
    assert writer.error is None, writer.error
    assert read_back(paths, local="local" in args) == [(n, n * BALANCE) for n in proof.expected]
    assert writer.commits > 2 * runs  # the writer went on beside the runs
    proof.commits = writer.commits
    proof.seconds = time.monotonic() - started
    return proof
