"""What Spark says about a running read: partitions done, rows so far, and
the executor that read each partition, without a Python worker.

Partitions come from pyspark's status tracker.  Rows and executors come
from the driver's own status stores (the ones Spark's web UI shows), which
the JVM keeps whether or not the UI runs; where they cannot be asked the
figures are left out ("-"), and the read itself is not affected.

Rows while tasks run: a task's "records read", and so its stage's input
records, stay 0 until the task ends; the SQL execution's metric "number
of output rows" of the JDBC scan rises with each executor heartbeat.
Checked on pyspark 4.3.0, local[*] (where the driver's own executor sends
heartbeats like any other), reading 200,000 rows in 2 partitions through
a view that sleeps 0.3 s every 10,000 rows, polled every 0.5 s: the
stage's input records and both tasks' records read were 0 throughout,
while the scan's metric (``SQLAppStatusStore.executionMetrics``) read
78,000 after 2.6 s and 138,000 after 3.6 s with
``spark.executor.heartbeatInterval`` 1s, and nothing in the first 4 s
with the default 10s.  The job's session sets 1s (spark_session).  On
pyspark 3.5.10 too, the scan's rows showed while both tasks of a read
were held halfway (tests/job/test_job_progress.py).
"""

from __future__ import annotations

import threading
import time
from collections import deque
from contextlib import contextmanager
from typing import Any, Callable, Iterator, Protocol

# Seconds between looks at a running read (and updates of a terminal's bar).
POLL = 1.0
# Seconds of recent progress the rate is measured over.
RATE_WINDOW = 10.0
BAR_WIDTH = 20


def _store(spark: Any) -> Any:
    try:
        return spark.sparkContext._jsc.sc().statusStore()
    except Exception:
        return None


def _seq(seq: Any) -> list[Any]:
    return [seq.apply(i) for i in range(seq.size())]


def _metric_value(text: str) -> int:
    """A metric as the SQL store writes it ("1,234,567"): the figure before
    any breakdown in parentheses."""
    return int("".join(c for c in text.split("(")[0] if c.isdigit()) or "0")


class ReadStatus:
    """The Spark jobs of one read: run them under ``group()``; ``first_stage``
    is the stage that reads the database (a task per partition)."""

    def __init__(self, spark: Any, partitions: int) -> None:
        self.spark = spark
        self.partitions = partitions
        self.name = f"vyn-read-{id(self):x}"
        self._execution: int | None = None
        self._scan_metrics: list[int] = []

    @contextmanager
    def group(self) -> Iterator[None]:
        sc = self.spark.sparkContext
        sc.setJobGroup(self.name, "partitioned read", interruptOnCancel=True)
        try:
            yield
        finally:
            sc.setLocalProperty("spark.jobGroup.id", None)

    def _jobs(self) -> list[int]:
        return list(self.spark.sparkContext.statusTracker().getJobIdsForGroup(self.name))

    def _reading_stage(self) -> int | None:
        tracker = self.spark.sparkContext.statusTracker()
        stages: list[int] = []
        for job in self._jobs():
            info = tracker.getJobInfo(job)
            if info is not None:
                stages += list(info.stageIds)
        # The database is read by the group's first stage with a task per partition.
        for stage in sorted(stages):
            info = tracker.getStageInfo(stage)
            if info is not None and info.numTasks == self.partitions:
                return stage
        return None

    def _scan_rows(self) -> int | None:
        """The rows the read's scan has put out so far, running tasks
        included (as of their last heartbeat); None where the SQL store
        does not say."""
        try:
            store = self.spark._jsparkSession.sharedState().statusStore()
            if self._execution is None:
                jobs = set(self._jobs())
                for execution in _seq(store.executionsList()):
                    if any(int(job) in jobs for job in _seq(execution.jobs().keys().toSeq())):
                        self._execution = int(execution.executionId())
                        break
            if self._execution is None:
                return None
            if not self._scan_metrics:
                # The scan's node: the read's one data source (JDBC).
                for node in _seq(store.planGraph(self._execution).allNodes()):
                    if str(node.name()).startswith("Scan "):
                        self._scan_metrics += [int(m.accumulatorId()) for m in _seq(node.metrics())
                                               if str(m.name()) == "number of output rows"]
            values = store.executionMetrics(self._execution)
            found = [values.get(m) for m in self._scan_metrics]
            if not any(v.isDefined() for v in found):
                return None
            return sum(_metric_value(str(v.get())) for v in found if v.isDefined())
        except Exception:
            return None

    def done(self) -> tuple[int, int | None]:
        """(partitions read so far, rows read so far or None)."""
        stage = self._reading_stage()
        if stage is None:
            return 0, None
        info = self.spark.sparkContext.statusTracker().getStageInfo(stage)
        completed = info.numCompletedTasks if info is not None else 0
        rows = self._scan_rows()
        store = _store(self.spark)
        if rows is None and store is not None:
            # The ended tasks' records, where the SQL store does not answer.
            try:
                found = [s for s in _seq(store.activeStages()) if s.stageId() == stage]
                rows = int(found[0].inputRecords()) if found else None
            except Exception:
                rows = None
        return completed, rows

    def executors(self) -> list[str]:
        """The executor that read each partition ("driver" in local mode;
        "-" where Spark does not say)."""
        found = ["-"] * self.partitions
        stage = self._reading_stage()
        store = _store(self.spark)
        if stage is None or store is None:
            return found
        try:
            for task in _seq(store.taskList(stage, 0, 100_000)):
                if str(task.status()) == "SUCCESS" and 0 <= task.index() < self.partitions:
                    found[task.index()] = str(task.executorId())
        except Exception:
            pass
        return found


# -- reporting -------------------------------------------------------------

class Status(Protocol):
    partitions: int

    def done(self) -> tuple[int, int | None]: ...


class Shown(Protocol):
    """Where progress goes (console.Progress)."""

    live: bool

    def say(self, message: str) -> None: ...

    def show(self, detail: str) -> None: ...


class Rate:
    """Rows per second over the last ``window`` seconds."""

    def __init__(self, window: float = RATE_WINDOW) -> None:
        self.window = window
        self.samples: deque[tuple[float, int]] = deque()

    def add(self, at: float, rows: int) -> float | None:
        """Record ``rows`` at instant ``at``; the rate, once two samples
        span some time."""
        self.samples.append((at, rows))
        while len(self.samples) > 2 and at - self.samples[1][0] >= self.window:
            self.samples.popleft()
        (t0, r0), (t1, r1) = self.samples[0], self.samples[-1]
        return (r1 - r0) / (t1 - t0) if t1 > t0 else None


@contextmanager
def reporting(status: Status, progress: Shown, every: float, expected: int | None = None, quiet: bool = False,
              poll: float = POLL, clock: Callable[[], float] = time.monotonic) -> Iterator[None]:
    """How far the read is while the block runs: on a terminal a bar,
    updated every ``poll`` seconds; otherwise a line every ``every``
    seconds, when that changed.  ``expected``: the rows the read will
    give (the count), for the share and the time left.  ``quiet``: nothing."""
    if quiet:
        yield
        return
    stop = threading.Event()

    def loop() -> None:
        rate, last, said = Rate(), None, None
        while not stop.wait(poll):
            try:
                done, rows = status.done()
            except Exception:
                continue  # the session is stopping
            now = clock()
            speed = rate.add(now, rows) if rows is not None else None
            if stop.is_set():
                break
            if progress.live:
                progress.show(bar_line(done, status.partitions, rows, expected=expected, rate=speed))
            elif (done, rows) != last and (said is None or now - said >= every):
                progress.say(progress_line(done, status.partitions, rows, expected=expected, rate=speed))
                last, said = (done, rows), now

    thread = threading.Thread(target=loop, name="read-progress", daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join(timeout=poll + 5)
        if progress.live:
            progress.show("")


def progress_line(done: int, total: int, rows: int | None, *, expected: int | None = None,
                  rate: float | None = None) -> str:
    """``read 3 of 8 partitions``, then the rows so far where known (see
    ``rows_so_far``)."""
    return f"read {done} of {total} partitions" + "".join(f", {part}" for part in rows_so_far(rows, expected, rate))


def bar_line(done: int, total: int, rows: int | None, *, expected: int | None = None,
             rate: float | None = None) -> str:
    """A terminal's bar: ``[#####...............]`` (the rows' share of
    ``expected`` where both are known, else the partitions'), the rows,
    then the partitions."""
    share = rows / expected if rows is not None and expected else done / total if total else 0.0
    filled = round(BAR_WIDTH * min(max(share, 0.0), 1.0))
    parts = rows_so_far(rows, expected, rate) + [f"{done} of {total} partitions"]
    return "[" + "#" * filled + "." * (BAR_WIDTH - filled) + "] " + ", ".join(parts)


def rows_so_far(rows: int | None, expected: int | None, rate: float | None) -> list[str]:
    """The rows read (none where unknown): of ``expected`` with the time
    left at ``rate`` (rows/s), or past it."""
    if rows is None:
        return []
    if expected is None:
        parts = [f"{rows:,} rows so far"]
    elif rows <= expected:
        parts = [f"{rows:,} of {expected:,} rows"]
    else:
        parts = [f"{rows:,} rows, {rows - expected:,} past the {expected:,} counted"]
    if rate is not None:
        parts.append(f"{rate:,.0f} rows/s")
        if expected is not None and rows < expected and rate > 0:
            parts.append(f"about {duration((expected - rows) / rate)} left")
    return parts


def duration(seconds: float) -> str:
    """``45s``, ``3m 05s``, ``2h 10m``."""
    s = max(0, round(seconds))
    if s < 60:
        return f"{s}s"
    if s < 3600:
        return f"{s // 60}m {s % 60:02d}s"
    return f"{s // 3600}h {s % 3600 // 60:02d}m"
