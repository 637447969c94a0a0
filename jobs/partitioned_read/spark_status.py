"""What Spark says about a running read: partitions done, rows so far, and
the executor that read each partition, without a Python worker.

Partitions come from pyspark's status tracker.  Rows and executors come
from the driver's own status store (the one Spark's web UI shows), which
the JVM keeps whether or not the UI runs; where it cannot be asked the
figures are left out ("-"), and the read itself is not affected.
"""

from __future__ import annotations

import threading
from contextlib import contextmanager
from typing import Any, Callable, Iterator


def _store(spark: Any) -> Any:
    try:
        return spark.sparkContext._jsc.sc().statusStore()
    except Exception:
        return None


def _seq(seq: Any) -> list[Any]:
    return [seq.apply(i) for i in range(seq.size())]


class ReadStatus:
    """The Spark jobs of one read: run them under ``group()``; ``first_stage``
    is the stage that reads the database (a task per partition)."""

    def __init__(self, spark: Any, partitions: int) -> None:
        self.spark = spark
        self.partitions = partitions
        self.name = f"vyn-read-{id(self):x}"

    @contextmanager
    def group(self) -> Iterator[None]:
        sc = self.spark.sparkContext
        sc.setJobGroup(self.name, "partitioned read", interruptOnCancel=True)
        try:
            yield
        finally:
            sc.setLocalProperty("spark.jobGroup.id", None)

    def _reading_stage(self) -> int | None:
        tracker = self.spark.sparkContext.statusTracker()
        stages: list[int] = []
        for job in tracker.getJobIdsForGroup(self.name):
            info = tracker.getJobInfo(job)
            if info is not None:
                stages += list(info.stageIds)
        # The database is read by the group's first stage with a task per partition.
        for stage in sorted(stages):
            info = tracker.getStageInfo(stage)
            if info is not None and info.numTasks == self.partitions:
                return stage
        return None

    def done(self) -> tuple[int, int | None]:
        """(partitions read so far, rows read so far or None)."""
        stage = self._reading_stage()
        if stage is None:
            return 0, None
        info = self.spark.sparkContext.statusTracker().getStageInfo(stage)
        completed = info.numCompletedTasks if info is not None else 0
        rows = None
        store = _store(self.spark)
        if store is not None:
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


@contextmanager
def reporting(status: ReadStatus, say: Callable[[str], None], every: float) -> Iterator[None]:
    """Say how far the read is every ``every`` seconds while the block runs,
    when that changed."""
    stop = threading.Event()

    def loop() -> None:
        last: tuple[int, int | None] | None = None
        while not stop.wait(every):
            try:
                now = status.done()
            except Exception:
                continue  # the session is stopping
            if now != last and not stop.is_set():
                say(progress_line(now[0], status.partitions, now[1]))
                last = now

    thread = threading.Thread(target=loop, name="read-progress", daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join(timeout=every + 5)


def progress_line(done: int, total: int, rows: int | None) -> str:
    return f"read {done} of {total} partitions" + (f", {rows:,} rows so far" if rows is not None else "")

