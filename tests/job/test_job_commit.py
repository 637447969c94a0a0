"""The commit point decides a run's outcome: the job run as a user runs it
against the test PostgreSQL server with real Spark, a signal sent to it
during the commit and just after it, and the snapshot's session ended under
it before the commit.  After the commit the run has succeeded (exit 0) and
its rows are in the output once."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time

import pytest

from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, require_spark
from vyn_testing.job_runs import JOB_TIMEOUT, ROOT, conn_args, error_lines, run_job
from vyn_testing.tables import quoted, seed_demo_table

from jobs.partitioned_read import cli
from jobs.partitioned_read.processes import PAUSE_AT_ENV, SIGNAL_AT_ENV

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


@pytest.mark.servers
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


def _ended_under_the_job(args, tmp_path, end_session) -> tuple[int, str, str]:
    """The job paused once every partition has read, before it ends the
    snapshot (or the lock) and commits; ``end_session(adapter)`` ends the
    job's own session meanwhile, as the server would."""
    flag = tmp_path / "paused"
    proc, stdout, stderr = _started(args, tmp_path, {PAUSE_AT_ENV: f"staged:{flag}"})
    try:
        deadline = time.monotonic() + JOB_TIMEOUT
        while not flag.exists():
            assert proc.poll() is None and time.monotonic() < deadline, _ended(proc, stdout, stderr)
            time.sleep(0.1)
        end_session()
    finally:
        if flag.exists():
            flag.unlink()
    stdout_text, stderr_text = _ended(proc, stdout, stderr)
    return proc.returncode, stdout_text, stderr_text


def _one_warning(code, stdout, stderr, what) -> None:
    assert code == 0, stderr
    assert error_lines(stderr) == [], stderr
    warnings = [ln for ln in stdout.splitlines() + stderr.splitlines() if ln.startswith("warning:")]
    assert len(warnings) == 1 and f"the {what}'s session had ended" in warnings[0], stdout + stderr


@pytest.mark.servers
@pytest.mark.spark
@pytest.mark.parametrize("mode", MODES)
def test_a_snapshot_session_ended_before_the_commit_is_a_warning_and_the_rows_go_in_once(orders, pg_adapter, spark,
                                                                                        tmp_path, mode):
    # A standby's replay conflict or idle_in_transaction_session_timeout
    # ends the snapshot's session while Spark reads; here the test ends it,
    # with every partition read, before the job moves its output in.
    out = tmp_path / "orders"
    total = _second_run_ready(orders, pg_adapter, out, mode)

    def terminate():
        _, result = pg_adapter.execute(
            "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity "
            "WHERE datname OPERATOR(pg_catalog.=) pg_catalog.current_database() "
            "AND state OPERATOR(pg_catalog.=) 'idle in transaction' "
            "AND pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid()")
        assert [r[0] for r in result.rows] == [True]  # the snapshot's session, and only it

    _one_warning(*_ended_under_the_job([*orders, "--output", str(out), *MODES[mode]], tmp_path, terminate),
                 "read snapshot")
    ids = _order_ids(spark, out)
    assert len(ids) == total and ids == _expected_ids(mode)


@pytest.fixture
def events(mariadb_engine):
    """--conn arguments for a MariaDB table of ids 1..100, read under the lock."""
    require_spark(MARIADB_JAR)
    name = mariadb_engine.quote("commit_events")
    mariadb_engine.run(f"DROP TABLE IF EXISTS {name}")
    mariadb_engine.run(f"CREATE TABLE {name} (id integer PRIMARY KEY, seq integer)")
    mariadb_engine.run(f"INSERT INTO {name} VALUES " + ", ".join(f"({i}, {i})" for i in range(1, 101)))
    yield [*conn_args(mariadb_engine.settings()), "--table", "commit_events", "--partitions", "3",
           "--consistency", "lock", "--incremental", "seq"]
    mariadb_engine.run(f"DROP TABLE IF EXISTS {name}")


@pytest.mark.servers
@pytest.mark.spark
def test_a_lock_session_killed_before_the_commit_is_a_warning_and_the_batch_goes_in_once(events, mariadb_engine,
                                                                                        spark, tmp_path):
    out = tmp_path / "events"
    first = run_job(*events, "--output", str(out))
    assert first.returncode == 0, first.stderr
    mariadb_engine.run(f"INSERT INTO {mariadb_engine.quote('commit_events')} VALUES (101, 101), (102, 102)")

    def kill():
        sessions = mariadb_engine.rows("SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
                                       "AND DB = DATABASE() AND COMMAND = 'Sleep'")
        assert len(sessions) == 1, sessions  # the job's own, holding the lock
        mariadb_engine.run(f"KILL {int(sessions[0][0])}")

    _one_warning(*_ended_under_the_job([*events, "--output", str(out)], tmp_path, kill), "table lock")
    ids = sorted(r[0] for r in spark.read.parquet(str(out)).select("id").collect())
    assert ids == list(range(1, 103))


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


def _failing_after(signum):
    try:
        os.kill(os.getpid(), signum)  # the handler raises here
    finally:
        # A call into the JVM in a cleanup, on the connection the
        # interrupt left half used.
        raise AnswerFromJavaEmpty("Answer from Java side is empty")


def _swallowing(signum):
    # The handler's exception lost on the way (raised inside a finalizer,
    # whose exceptions Python only prints), and the run goes on to its end.
    try:
        os.kill(os.getpid(), signum)
    except (KeyboardInterrupt, SystemExit):
        pass


@pytest.mark.parametrize("then", [_failing_after, _swallowing], ids=["a failure", "swallowed"])
@pytest.mark.parametrize("signum, status, line", [
    (signal.SIGINT, 130, "error: interrupted"),
    (signal.SIGTERM, 143, "error: stopped by signal 15"),
], ids=["ctrl-c", "sigterm"])
def test_a_failure_that_follows_a_stop_signal_ends_as_the_signal(job_signals, monkeypatch, capsys, signum, status,
                                                                   line, then):
    def run(*args, **kwargs):
        then(signum)

    monkeypatch.setattr("jobs.partitioned_read.run.run", run)
    assert cli.main(["--conn", "type=postgres", "--conn", "database=d", "--conn", "user=u"]) == status
    assert capsys.readouterr().err.rstrip().splitlines()[-1] == line
