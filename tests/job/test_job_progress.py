"""Progress of a running read, run as a user runs the job: rows counted
while the partitions' tasks still run, not only as each task ends."""

from __future__ import annotations

import fcntl
import io
import itertools
import os
import pty
import queue
import re
import struct
import termios
import threading
import time

import pytest

from jobs.partitioned_read.console import Progress
from jobs.partitioned_read.spark_status import Rate, bar_line, progress_line, reporting
from vyn_testing.fixtures import PG_JAR, require_spark
from vyn_testing.job_runs import JOB_TIMEOUT, conn_args, started_job

ROWS = 200_000
LOCK = 7_331_020  # the advisory lock the test holds while the read is stopped

# Every 50,000th row waits for the test's advisory lock, but only in the
# partitions' JDBC sessions (pgjdbc's default application name): the
# job's own count(*) and planning statements pass.  Each of the two
# partitions then stops halfway with 40,000 rows fetched (fetchsize
# 10,000), and no task can end until the test lets go (the wait is not
# bound by the snapshot's lock_timeout).
GATED = (
    f"CREATE TABLE progress_base AS SELECT g AS id, pg_catalog.md5(g::text) AS v "
    f"FROM pg_catalog.generate_series(1, {ROWS}) AS g",
    f"""CREATE FUNCTION progress_gate(id integer) RETURNS boolean LANGUAGE plpgsql VOLATILE
    SET lock_timeout = 0 AS $$
BEGIN
    IF id OPERATOR(pg_catalog.%) 50000 OPERATOR(pg_catalog.=) 0
       AND pg_catalog.current_setting('application_name') OPERATOR(pg_catalog.=) 'PostgreSQL JDBC Driver' THEN
        PERFORM pg_catalog.pg_advisory_lock_shared({LOCK});
        PERFORM pg_catalog.pg_advisory_unlock_shared({LOCK});
    END IF;
    RETURN true;
END $$""",
    "CREATE VIEW progress_gated AS SELECT id, v, progress_gate(id) AS passed FROM progress_base",
    "ANALYZE progress_base",
)


@pytest.fixture
def gated_view(pg_engine):
    adapter = pg_engine.adapter
    for statement in GATED:
        adapter.execute(statement, fetch=False)
    try:
        yield pg_engine
    finally:
        for drop in ("VIEW IF EXISTS progress_gated", "FUNCTION IF EXISTS progress_gate(integer)",
                     "TABLE IF EXISTS progress_base"):
            adapter.execute(f"DROP {drop}", fetch=False)


def lines_of(stream) -> queue.Queue[str | None]:
    """The stream's lines as they come (None at its end), so that a test
    waits on them with a deadline."""
    found: queue.Queue[str | None] = queue.Queue()

    def pump() -> None:
        for line in stream:
            found.put(line)
        found.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return found


def wait_for(found: queue.Queue[str | None], pattern: re.Pattern[str], seen: list[str]) -> re.Match[str]:
    deadline = time.monotonic() + JOB_TIMEOUT
    while True:
        line = found.get(timeout=max(0.0, deadline - time.monotonic()))
        assert line is not None, "".join(seen)
        seen.append(line)
        m = pattern.search(line)
        if m:
            return m


def held(engine, locked: bool) -> None:
    which = "pg_advisory_lock" if locked else "pg_advisory_unlock"
    engine.adapter.execute(f"SELECT pg_catalog.{which}({LOCK})")


@pytest.mark.servers
@pytest.mark.spark
@pytest.mark.parametrize("output", [False, True], ids=["counted", "written"])
def test_rows_show_while_every_partition_is_still_reading(gated_view, output, tmp_path):
    require_spark(PG_JAR)
    written = ("--output", str(tmp_path / "out")) if output else ()
    held(gated_view, True)
    try:
        with started_job(*conn_args(gated_view.settings()), "--table", "progress_gated", "--partition-column", "id",
                         "--partitions", "2", *written) as proc:
            found, seen = lines_of(proc.stderr), []
            # Both tasks are stopped halfway: rows show only if they are
            # counted while the tasks run.
            m = wait_for(found, re.compile(r"read 0 of 2 partitions, ([1-9][\d,]*) of 200,000 rows\b"), seen)
            assert 0 < int(m.group(1).replace(",", "")) < ROWS, seen[-1]
            held(gated_view, False)
            wait_for(found, re.compile(r"read 2 of 2 partitions, 200,000 rows$"), seen)
            assert proc.wait(timeout=JOB_TIMEOUT) == 0, "".join(seen) + proc.stderr.read()
    finally:
        held(gated_view, False)


# -- what a line says ------------------------------------------------------------

@pytest.mark.parametrize("rows, expected, rate, line", [
    (None, 200_000, 5.0, "read 1 of 4 partitions"),
    (80_000, None, None, "read 1 of 4 partitions, 80,000 rows so far"),
    (80_000, None, 2_000.0, "read 1 of 4 partitions, 80,000 rows so far, 2,000 rows/s"),
    (80_000, 200_000, None, "read 1 of 4 partitions, 80,000 of 200,000 rows"),
    (80_000, 200_000, 2_000.0, "read 1 of 4 partitions, 80,000 of 200,000 rows, 2,000 rows/s, about 1m 00s left"),
    (80_000, 8_000_000, 2_000.0, "read 1 of 4 partitions, 80,000 of 8,000,000 rows, 2,000 rows/s, about 1h 06m left"),
    # A stalled read has no time left to tell; one at its count has none left.
    (80_000, 200_000, 0.0, "read 1 of 4 partitions, 80,000 of 200,000 rows, 0 rows/s"),
    (200_000, 200_000, 2_000.0, "read 1 of 4 partitions, 200,000 of 200,000 rows, 2,000 rows/s"),
    # More rows than counted (a read without a snapshot): said, never a negative time.
    (210_000, 200_000, 2_000.0, "read 1 of 4 partitions, 210,000 rows, 10,000 past the 200,000 counted, 2,000 rows/s"),
])
def test_progress_line(rows, expected, rate, line):
    assert progress_line(1, 4, rows, expected=expected, rate=rate) == line


@pytest.mark.parametrize("done, rows, expected, start", [
    (1, 50_000, 200_000, "[#####...............] 50,000 of 200,000 rows"),
    (1, 250_000, 200_000, "[####################] 250,000 rows, 50,000 past"),
    (3, None, None, "[###############.....] 3 of 4 partitions"),      # no rows: the partitions' share
    (0, 0, 0, "[....................] 0 of 0 rows"),
])
def test_bar_shows_the_share_read(done, rows, expected, start):
    assert bar_line(done, 4, rows, expected=expected).startswith(start)


def test_rate_is_over_the_recent_window():
    rate = Rate(window=10)
    assert rate.add(0, 0) is None
    for t in range(1, 21):  # 1,000 rows/s, then 100 rows/s from t=10
        speed = rate.add(t, 1000 * min(t, 10) + 100 * max(t - 10, 0))
    assert speed == pytest.approx(100)


# -- where it goes -----------------------------------------------------------------

class Halfway:
    """A read that stays at 1 of 4 partitions, 100,000 of 200,000 rows."""

    partitions = 4

    def __init__(self) -> None:
        self.asked = threading.Semaphore(0)

    def done(self):
        self.asked.release()
        return 1, 100_000


def test_plain_lines_come_every_so_many_seconds_and_not_when_quiet():
    status, out = Halfway(), io.StringIO()
    clock = itertools.count().__next__
    with reporting(status, Progress(out), every=3, expected=200_000, poll=0.01, clock=clock):
        for _ in range(3):
            assert status.asked.acquire(timeout=30)
    assert out.getvalue().count("\n") == 1
    quiet = Halfway()
    with reporting(quiet, Progress(out), every=3, expected=200_000, quiet=True, poll=0.01):
        assert not quiet.asked.acquire(timeout=0.5)
    assert out.getvalue().count("\n") == 1


def test_a_terminal_gets_a_bar_redrawn_in_place_within_its_width():
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 60, 0, 0))
    stream = os.fdopen(terminal, "w", buffering=1)
    progress = Progress(stream)
    assert progress.live
    status, shown = Halfway(), b""
    try:
        with progress.step("reading t"), reporting(status, progress, every=3, expected=200_000, poll=0.01):
            deadline = time.monotonic() + JOB_TIMEOUT
            while b"[##########" not in shown:
                assert time.monotonic() < deadline, shown
                shown += os.read(controller, 4096)
        stream.flush()
        while not shown.endswith(b"\n"):
            shown += os.read(controller, 4096)
    finally:
        stream.close()
        os.close(controller)
    text = shown.decode().replace("\r\n", "\n")  # the terminal's own line ends
    redrawn = text.split("\r")
    assert any("] [##########..........] 100,000 of 200,000 rows" in part for part in redrawn), text
    # Each redrawn line fits the 60 columns (with the code that clears the rest).
    assert all(len(part.replace("\033[K", "").rstrip("\n")) <= 59 for part in redrawn), text
    # One line ends with a newline: the step's last.
    assert re.search(r"\] reading t: done in \d+\.\ds\n$", text) and text.count("\n") == 1, text
