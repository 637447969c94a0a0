"""The commit point decides a run's outcome: the job run as a user runs it
against the test PostgreSQL server with real Spark, a signal sent to it
during the commit and just after it.  After the commit the run has
succeeded (exit 0) and its rows are in the output once."""

from __future__ import annotations

import os
import signal
import subprocess
import sys

import pytest

from vyn_testing.fixtures import PG_JAR, require_spark
from vyn_testing.job_runs import JOB_TIMEOUT, ROOT, conn_args, error_lines, run_job
from vyn_testing.tables import quoted, seed_demo_table

from jobs.partitioned_read import cli
from jobs.partitioned_read.processes import SIGNAL_AT_ENV

TABLE = "commit_orders"
ROWS = 5_000
NEW = 7  # rows added before an incremental run's second run
# The second run of each mode: --mode append adds the same rows again, an
# incremental run the rows past the first run's mark.
MODES = {"append": ("--mode", "append"), "incremental": ("--incremental", "order_id")}


@pytest.fixture
def orders(pg_server, pg_adapter):
    """--conn arguments for a fresh 5,000-row demo table."""
    require_spark(PG_JAR)
    seed_demo_table(pg_adapter, ROWS, "public", TABLE)
    yield [*conn_args({"type": "postgres", **pg_server.settings()}), "--table", TABLE, "--partitions", "3"]
    pg_adapter.execute(f"DROP TABLE IF EXISTS {quoted('postgres', 'public', TABLE)}", fetch=False)


def _second_run_ready(orders, pg_adapter, out, mode) -> int:
    """The first run into ``out``; returns the rows the output must hold
    after the second."""
    first = run_job(*orders, "--output", str(out), *(MODES[mode] if mode == "incremental" else ()))
    assert first.returncode == 0, first.stderr
    if mode == "append":
        return 2 * ROWS
    pg_adapter.execute(f"INSERT INTO {quoted('postgres', 'public', TABLE)} "
                       f"SELECT g, 1, 'new', NULL, timestamp '2025-01-01', NULL, NULL "
                       f"FROM generate_series({ROWS + 1}, {ROWS + NEW}) AS g", fetch=False)
    return ROWS + NEW


def _order_ids(spark, out) -> list[int]:
    return sorted(r[0] for r in spark.read.parquet(str(out)).select("order_id").collect())


def _expected_ids(mode: str) -> list[int]:
    if mode == "append":
        return sorted([*range(1, ROWS + 1)] * 2)
    return list(range(1, ROWS + NEW + 1))


def _started(args, tmp_path, env):
    """The job in the background, its stdout and stderr in files."""
    stdout, stderr = open(tmp_path / "stdout", "w+"), open(tmp_path / "stderr", "w+")
    proc = subprocess.Popen([sys.executable, "-m", "jobs.partitioned_read", *args], cwd=ROOT,
                            stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, text=True,
                            env={**os.environ, **env})
    return proc, stdout, stderr


def _ended(proc, stdout, stderr) -> tuple[str, str]:
    try:
        proc.wait(timeout=JOB_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    stdout.seek(0)
    stderr.seek(0)
    with stdout, stderr:
        return stdout.read(), stderr.read()


@pytest.mark.spark
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("point, signum", [
    # Held until the commit is done, then only mentioned.
    ("commit", signal.SIGINT),
    ("commit", signal.SIGTERM),
    # Acted on at once: the cleanup is cut short, the run has succeeded.
    ("committed", signal.SIGINT),
    ("committed", signal.SIGTERM),
])
def test_a_signal_during_or_just_after_the_commit_leaves_a_run_that_succeeded(orders, pg_adapter, spark,
                                                                             tmp_path, mode, point, signum):
    out = tmp_path / "orders"
    total = _second_run_ready(orders, pg_adapter, out, mode)
    proc, stdout, stderr = _started([*orders, "--output", str(out), *MODES[mode]], tmp_path,
                                    {SIGNAL_AT_ENV: f"{point}:{signal.Signals(signum).name}"})
    stdout_text, stderr_text = _ended(proc, stdout, stderr)
    assert proc.returncode == 0, stderr_text
    assert error_lines(stderr_text) == [] and "Traceback" not in stderr_text, stderr_text
    name = signal.Signals(signum).name
    notes = [ln for ln in stderr_text.splitlines() if ln.startswith("note:") and name in ln]
    assert len(notes) == 1 and "committed" in notes[0], stderr_text
    assert "committed" in stdout_text
    ids = _order_ids(spark, out)
    assert len(ids) == total and ids == _expected_ids(mode)


# -- a failure that follows a stop signal -----------------------------------------

class AnswerFromJavaEmpty(Exception):
    """What py4j raises for a call into the JVM that a signal broke."""


@pytest.fixture
def job_signals():
    """``cli.main`` installs the job's signal handlers in this process: the
    test's own come back after it."""
    saved = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    yield
    for s, handler in saved.items():
        signal.signal(s, handler)


@pytest.mark.parametrize("signum, status, line", [
    (signal.SIGINT, 130, "error: interrupted"),
    (signal.SIGTERM, 143, "error: stopped by signal 15"),
], ids=["ctrl-c", "sigterm"])
def test_a_failure_that_follows_a_stop_signal_ends_as_the_signal(job_signals, monkeypatch, capsys, signum, status,
                                                                   line):
    def run(*args, **kwargs):
        try:
            os.kill(os.getpid(), signum)  # the handler raises here
        finally:
            # A call into the JVM in a cleanup, on the connection the
            # interrupt left half used.
            raise AnswerFromJavaEmpty("Answer from Java side is empty")

    monkeypatch.setattr("jobs.partitioned_read.run.run", run)
    assert cli.main(["--conn", "type=postgres", "--conn", "database=d", "--conn", "user=u"]) == status
    assert capsys.readouterr().err.rstrip().splitlines()[-1] == line
