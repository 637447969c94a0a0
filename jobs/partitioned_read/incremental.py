"""``--incremental COLUMN``: each run appends the rows past the last run's
high-water mark, and nothing is lost or written twice whatever stops it.

The output directory holds one subdirectory per run, ``vyn_batch=NNNNNN``
(Spark's partition discovery reads it as a column ``vyn_batch``), and the state
file ``_vyn_incremental.json`` (Spark skips names starting with ``_``),
which lives inside the output so that the two move, and are removed,
together.  Each batch carries its own record, ``_vyn_batch.json``: the
mark it was read after and the mark it reached.

A run's one commit point is a rename: its batch directory, record
included, into the output (the first run: the whole output directory,
state file and first batch, into place).  After it the state file is
rewritten atomically (temporary file, fsync, rename, fsync of the
directory).  So:

- stopped before the rename, the output and the mark are as they were, and
  the next run reads the same window again; its staging directory beside
  the output is removed by the next run;
- stopped after it, the batch is in and the next run finds a batch the
  state does not list yet: it carries its record, and the state rolls
  forward to it before anything is read.

One run at a time writes an output: the run holds ``flock`` on the output
directory (and on its staging directory, so that a cleanup never removes
the staging of a run that is alive).

The window a run reads, past the mark up to the column's MAX, is planned
here too (``plan_window``), inside the run's snapshot or under its lock.
"""

from __future__ import annotations

import datetime
import json
import os
import re
import secrets
import shutil
import signal
from dataclasses import dataclass, field
from typing import Any

from vyn.compute.read_plan import VynRuntimeError, plan_read

from jobs.partitioned_read.demo_table import quoted
from jobs.partitioned_read.errors import JobError, UsageError
from jobs.partitioned_read.output import (INCREMENTAL_STATE as STATE_NAME, locked_directory, make_staging,
                                          remove_dead_staging, rename_no_replace)
from jobs.partitioned_read.partitions import and_where, auto_plan, count_rows, plan_given

BATCH_RECORD = "_vyn_batch.json"
STATE_VERSION = 1
BATCH_PREFIX = "vyn_batch="
# The column Spark's partition discovery makes of the batch directories.
BATCH_COLUMN = BATCH_PREFIX[:-1]
STAGING_TAG = ".vyn-incremental-"
KINDS = ("integer", "date", "timestamp")
# The smallest step of each kind: a window (mark, max] is since=mark+step,
# until=max+step (stored timestamps have at most microsecond resolution).
STEPS: dict[str, Any] = {"integer": 1, "date": datetime.timedelta(days=1),
                         "timestamp": datetime.timedelta(microseconds=1)}
# The largest integer the planner places (a bigint's maximum).
INT64_MAX = 2**63 - 1
# psycopg's words for a value past Python's datetime (PostgreSQL's
# 'infinity', a year past 9999).
_UNLOADABLE = re.compile(r"^(?:date|timestamp) too large \(after year 10K\): '(.*)'$")

# For tests only: the job kills itself with SIGKILL after the named step, so
# that a test can stop it at each point of a run.  Steps: "planned",
# "staged", "batch", "state".
STOP_AFTER_ENV = "VYN_JOB_TEST_STOP_AFTER"


def stop_point(step: str) -> None:
    if os.environ.get(STOP_AFTER_ENV) == step:
        os.kill(os.getpid(), signal.SIGKILL)


# -- marks ------------------------------------------------------------------

def kind_of(value: Any) -> str | None:
    """The column kind a database value belongs to, or None."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return "integer"
    if isinstance(value, datetime.datetime):
        return "timestamp"
    if isinstance(value, datetime.date):
        return "date"
    return None


def instant(value: Any) -> Any:
    """An aware datetime as the same instant in UTC, where adding to it moves
    along the time line (on the wall clock of a zone with DST, ``+`` drops
    the fold and lands an hour off in the repeated hour); anything else as
    it is."""
    if isinstance(value, datetime.datetime) and value.tzinfo is not None:
        return value.astimezone(datetime.timezone.utc)
    return value


def step_past(kind: str, value: Any) -> Any:
    """The smallest value of ``kind`` past ``value`` (an aware one in UTC),
    or None when ``value`` is the last of its type (a bigint's maximum,
    9999-12-31, its last microsecond): nothing can lie past it."""
    if kind == "integer":
        return value + 1 if value < INT64_MAX else None
    try:
        return instant(value) + STEPS[kind]
    except OverflowError:
        return None


def unloadable_value(error: BaseException) -> str | None:
    """The text of the value the driver could not load, from its error: a
    PostgreSQL 'infinity' or a year past 9999; None for any other error."""
    seen: BaseException | None = error
    while seen is not None:  # the planner raises its own error from the driver's
        found = _UNLOADABLE.match(str(seen))
        if found:
            return found.group(1)
        seen = seen.__cause__
    return None


def encode_mark(value: Any) -> Any:
    return value if isinstance(value, int) else instant(value).isoformat()


def decode_mark(kind: str, value: Any) -> Any:
    """A mark of ``kind`` from its JSON form; ValueError when it is not one."""
    if kind == "integer" and isinstance(value, int) and not isinstance(value, bool):
        return value
    if kind == "date" and isinstance(value, str):
        return datetime.date.fromisoformat(value)
    if kind == "timestamp" and isinstance(value, str):
        return instant(datetime.datetime.fromisoformat(value))
    raise ValueError(f"{value!r} is not a mark of kind {kind}")


# -- files --------------------------------------------------------------------

def _fsync_dir(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _fsync_tree(path: str) -> None:
    """Every file under ``path`` and the directories holding them, on disk."""
    for root, _, files in os.walk(path):
        for name in files:
            fd = os.open(os.path.join(root, name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        _fsync_dir(root)


def write_json(path: str, value: Any) -> None:
    """``value`` as ``path``, replaced atomically and on disk."""
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, f".{name}.{secrets.token_hex(4)}.tmp")
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1, sort_keys=True)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)
    _fsync_dir(directory)


# -- the state ----------------------------------------------------------------

@dataclass
class State:
    """The state file: what the output was read from, and what it holds."""

    server: dict[str, str]     # type, address, database
    schema: str
    table: str
    column: str
    format: str
    kind: str | None = None    # None until the first batch is in
    mark: Any = None
    batches: list[dict[str, Any]] = field(default_factory=list)

    def to_json(self) -> dict[str, Any]:
        return {"version": STATE_VERSION, "server": self.server, "schema": self.schema, "table": self.table,
                "column": self.column, "format": self.format, "kind": self.kind,
                "mark": None if self.mark is None else encode_mark(self.mark), "batches": self.batches}

    @classmethod
    def from_json(cls, data: Any) -> State:
        """ValueError (or KeyError, TypeError) for anything but a state file."""
        if not isinstance(data, dict) or data.get("version") != STATE_VERSION:
            raise ValueError(f"not a version {STATE_VERSION} state")
        server = data["server"]
        if not isinstance(server, dict) or not all(isinstance(v, str) for v in server.values()):
            raise ValueError("bad server")
        schema, table, column, fmt = (data[k] for k in ("schema", "table", "column", "format"))
        if not all(isinstance(t, str) for t in (schema, table, column, fmt)):
            raise ValueError("bad names")
        kind, mark, batches = data["kind"], data["mark"], data["batches"]
        if kind is not None and kind not in KINDS:
            raise ValueError("bad kind")
        if not isinstance(batches, list) or not all(isinstance(b, dict) for b in batches):
            raise ValueError("bad batches")
        if (mark is None) != (kind is None) or (mark is None) != (not batches):
            raise ValueError("mark, kind and batches disagree")
        names = [b.get("name") for b in batches]
        if names != [batch_name(i + 1) for i in range(len(batches))]:
            raise ValueError("batches out of order")
        return cls(server, schema, table, column, fmt, kind=kind,
                   mark=None if kind is None else decode_mark(kind, mark), batches=batches)


def check_columns(table: str, columns: list[str]) -> None:
    """Refuse a table with a column of the batch directories' name: read
    back, the output would show the batch number in its place (Spark
    matches names without regard to case)."""
    for name in columns:
        if name.lower() == BATCH_COLUMN:
            raise UsageError(f"{table} has a column {name}: reading the output, Spark would put the number of "
                             f"its {BATCH_PREFIX} directory in its place; --incremental cannot keep it")


def batch_name(number: int) -> str:
    return f"{BATCH_PREFIX}{number:06d}"


def read_state(output: str) -> State:
    """The state file of the output directory ``output``; a usage error
    naming the file when it is missing or cannot be read as one."""
    path = os.path.join(output, STATE_NAME)
    try:
        with open(path, encoding="utf-8") as f:
            return State.from_json(json.load(f))
    except FileNotFoundError:
        raise UsageError(f"--output {output} exists but is not an incremental output (no {STATE_NAME} in it); "
                         "give --incremental a new directory") from None
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise UsageError(f"the state file {path} cannot be read ({e}); it is left as it is: restore it, or "
                         "start again with a new --output directory") from None


def check_matches(state: State, wanted: State, output: str) -> None:
    """Refuse a run whose source, column or format is not the one recorded."""
    path = os.path.join(output, STATE_NAME)
    recorded = {"server": state.server, "schema": state.schema, "table": state.table, "column": state.column}
    given = {"server": wanted.server, "schema": wanted.schema, "table": wanted.table, "column": wanted.column}
    for key in recorded:
        if recorded[key] != given[key]:
            def text(v: Any) -> str:
                return " ".join(f"{k}={v[k]}" for k in sorted(v)) if isinstance(v, dict) else str(v)
            hint = ("; if it is the same database at a new address, change \"server\" in the state file"
                    if key == "server" else "")
            raise UsageError(f"{output} holds incremental reads of {key} {text(recorded[key])}, not "
                             f"{text(given[key])} (recorded in {path}): use another --output directory for "
                             f"this read{hint}")
    if state.format != wanted.format:
        raise UsageError(f"{output} holds {state.format} batches: pass --format {state.format}")


# -- one run ------------------------------------------------------------------

class IncrementalOutput:
    """The output directory of incremental runs, for one run: locked,
    reconciled, and committed to by ``commit``."""

    def __init__(self, path: str, wanted: State) -> None:
        self.path = path
        self.state = wanted
        self.fresh = True          # no output directory yet
        self.staging: str | None = None
        self._fds: list[int] = []
        self.rolled: list[str] = []  # batches the state rolled forward to

    @property
    def state_path(self) -> str:
        return os.path.join(self.path, STATE_NAME)

    def __enter__(self) -> IncrementalOutput:
        try:
            self._open()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        if self.staging is not None:
            shutil.rmtree(self.staging, ignore_errors=True)
            self.staging = None
        while self._fds:
            os.close(self._fds.pop())

    def _open(self) -> None:
        if os.path.lexists(self.path):
            if not os.path.isdir(self.path) or os.path.islink(self.path):
                raise UsageError(f"--output {self.path} exists and is not a directory; it is left alone")
            fd = locked_directory(self.path)
            if fd is None:
                raise UsageError(f"another run is writing {self.path}; wait for it to end")
            self._fds.append(fd)
            state = read_state(self.path)
            check_matches(state, self.state, self.path)
            self.state, self.fresh = state, False
            # A state file half written by a run that was stopped.
            for entry in os.listdir(self.path):
                if entry.startswith(f".{STATE_NAME}.") and entry.endswith(".tmp"):
                    os.unlink(os.path.join(self.path, entry))
            self._roll_forward()
        remove_dead_staging(self.path, STAGING_TAG)

    def _roll_forward(self) -> None:
        """Record the batches a stopped run moved in but did not record yet."""
        listed = {b["name"] for b in self.state.batches}
        found = sorted(n for n in os.listdir(self.path) if n.startswith(BATCH_PREFIX))
        for entry in found:
            if entry in listed:
                continue
            record = self._record(entry)
            expected = batch_name(len(self.state.batches) + 1)
            if (record is None or entry != expected or not self._follows(record)
                    or self.state.kind not in (None, record["kind"])):
                raise UsageError(f"{self.path} holds {entry}, which neither {STATE_NAME} nor a run of this job "
                                 "recorded; move it out of the output directory")
            kind = record["kind"]
            self.state.kind, self.state.mark = kind, decode_mark(kind, record["mark"])
            self.state.batches.append(record["batch"])
            self.rolled.append(entry)
        if self.rolled:
            write_json(self.state_path, self.state.to_json())

    def _follows(self, record: dict[str, Any]) -> bool:
        """Whether the batch ``record`` was read after the state's mark,
        compared as values (a record written before marks were kept in UTC
        carries the session's offset)."""
        if self.state.mark is None:
            return record.get("after") is None
        try:
            return bool(decode_mark(record["kind"], record.get("after")) == self.state.mark)
        except (ValueError, KeyError, TypeError):
            return False

    def _record(self, entry: str) -> dict[str, Any] | None:
        path = os.path.join(self.path, entry, BATCH_RECORD)
        try:
            with open(path, encoding="utf-8") as f:
                record = json.load(f)
            if (record.get("version") == STATE_VERSION and record.get("kind") in KINDS
                    and isinstance(record.get("batch"), dict) and record["batch"].get("name") == entry):
                decode_mark(record["kind"], record["mark"])
                return dict(record)
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            pass
        return None

    def next_batch(self) -> str:
        return batch_name(len(self.state.batches) + 1)

    def new_staging(self) -> str:
        """This run's staging directory beside the output, flocked while the
        run lives; Spark writes into ``<staging>/data``."""
        directory, fd = make_staging(self.path, STAGING_TAG)
        self.staging = directory
        self._fds.append(fd)
        return directory

    def commit(self, written: str, kind: str, mark: Any, rows: int) -> str:
        """Move the batch Spark wrote into ``written`` into the output, then
        record ``mark``; returns the batch's name."""
        name = self.next_batch()
        after = None if self.state.mark is None else encode_mark(self.state.mark)
        batch = {"name": name, "after": after, "mark": encode_mark(mark), "rows": rows,
                 "committed_at": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")}
        record = {"version": STATE_VERSION, "kind": kind, "mark": encode_mark(mark), "after": after,
                  "batch": batch}
        write_json(os.path.join(written, BATCH_RECORD), record)
        _fsync_tree(written)
        self.state.kind, self.state.mark = kind, mark
        self.state.batches.append(batch)
        if self.fresh:
            # The first run: the output directory, state and first batch
            # together, in one rename.
            assert self.staging is not None
            whole = os.path.join(self.staging, "output")
            os.mkdir(whole, 0o755)
            os.rename(written, os.path.join(whole, name))
            write_json(os.path.join(whole, STATE_NAME), self.state.to_json())
            _rename_new(whole, self.path)
            _fsync_dir(os.path.dirname(self.path))
            stop_point("batch")
            stop_point("state")
            return name
        _rename_new(written, os.path.join(self.path, name))
        _fsync_dir(self.path)
        stop_point("batch")
        write_json(self.state_path, self.state.to_json())
        stop_point("state")
        return name


def _rename_new(source: str, target: str) -> None:
    """Rename ``source`` to ``target``, which must not exist."""
    try:
        rename_no_replace(source, target)
    except FileExistsError:
        raise JobError(f"{target} appeared while the job ran; the batch is not moved there") from None


# -- incremental windows ----------------------------------------------------------

@dataclass(frozen=True)
class Window:
    """One incremental run's read: ``after < column <= high`` (after None:
    the first run, which reads the NULLs too).  Aware marks are instants in
    UTC.  ``predicates`` None: ``high`` is the last value of its type and
    this is the first run, which reads the whole table by the plan's own
    partitions.  ``where``: --where, ANDed into every condition."""

    plan: Any
    kind: str
    column: str
    name: str          # the column, quoted for the dialect
    after: Any
    high: Any
    predicates: list[str] | None
    rows: int
    where: str | None = None

    @property
    def since(self) -> Any:
        # after < high: a value of the type lies past it
        return None if self.after is None else step_past(self.kind, self.after)

    @property
    def until(self) -> Any:
        # None past the last value of the type: the window is open above, and
        # the MAX bounds it, as no row can lie past it.
        return step_past(self.kind, self.high)

    def describe(self) -> str:
        if self.after is None:
            return f"{self.column} <= {self.high} and NULL (first run)"
        return f"{self.column} in ({self.after}, {self.high}]"

    def replanned(self, plan: Any) -> Window:
        predicates = None if self.predicates is None else window_predicates(plan, self.name, self.after is None,
                                                                            self.where)
        return Window(plan, self.kind, self.column, self.name, self.after, self.high, predicates, self.rows,
                      self.where)


def window_predicates(plan: Any, name: str, first: bool, where: str | None = None) -> list[str]:
    """The planner's conditions; the first run reads the column's NULLs too,
    which lie in no window, as one partition more (those ``where`` selects)."""
    return [*plan.predicates, *([and_where(f"{name} IS NULL", where)] if first else [])]


def plan_window(adapter: Any, server_type: str, schema: str, table: str, state: State, given: int | None,
                cores: int | None, snapshot: Any, where: str | None = None) -> Window | None:
    """The window past ``state``'s mark, planned inside ``snapshot`` (or
    under its lock) with its row count; None when no row is past the mark.

    The new mark is the column's MAX, read after the first planning
    statement (which takes the lock) and beside the count: without a
    snapshot, rows committed after it are left for the next run, as the
    window ends at it."""
    try:
        return _window(adapter, server_type, schema, table, state, given, cores, snapshot, where)
    except Exception as e:
        value = unloadable_value(e)
        if value is None:
            raise
        raise UsageError(f"--incremental {state.column}: its MAX is '{value}', past the dates Python holds, so "
                         f"no mark can be taken at it: set such rows' {state.column} to NULL or a real value, or "
                         "read the table without --incremental") from None


def _window(adapter: Any, server_type: str, schema: str, table: str, state: State, given: int | None,
            cores: int | None, snapshot: Any, where: str | None) -> Window | None:
    column = state.column
    # Takes the lock where there is one; gives the column's kind.
    try:
        probe = plan_given(adapter, server_type, "--incremental", schema, table, column, num_partitions=1,
                           snapshot=snapshot)
    except VynRuntimeError as e:
        if not str(e).startswith("Column "):  # the planner's words for the column given
            raise
        raise UsageError(f"--incremental {column}: {e}; a high-water mark needs an integer, date or timestamp "
                         "column") from None
    kind = probe.kind
    if kind not in KINDS:
        raise UsageError(f"--incremental {column}: the column is of type {probe.column_type}; a high-water mark "
                         "needs an integer, date or timestamp column")
    if state.kind is not None and kind != state.kind:
        raise UsageError(f"--incremental {column}: the column is now of kind {kind}, the recorded mark "
                         f"{state.mark} is a {state.kind}; start again with a new --output directory")
    if server_type == "mysql" and str(probe.column_type).lower().startswith("timestamp"):
        check_zone_without_dst(adapter, column)
    name = quoted(server_type, probe.column or column)
    _, result = adapter.execute(probe.max_statement(adapter))
    high = instant(result.rows[0][0])
    if high is None:
        return None
    if kind_of(high) != kind or (kind == "timestamp" and state.mark is not None
                                  and (high.tzinfo is None) != (state.mark.tzinfo is None)):
        raise UsageError(f"--incremental {column}: its MAX {high!r} does not match the recorded mark "
                         f"{state.mark!r}; start again with a new --output directory")
    # Both instants (UTC) where aware: compared on the time line.
    after = instant(state.mark)
    if after is not None and high <= after:
        return None
    since = None if after is None else step_past(kind, after)
    until = step_past(kind, high)
    plan = plan_read(adapter, schema, table, column=column, num_partitions=given, snapshot=snapshot, since=since,
                     until=until, where=where)
    if since is None and until is None:
        # The first run up to the end of the type: the whole table, NULLs
        # in the plan's own partitions (with --where, its conditions).
        rows = count_rows(adapter, plan, None if where is None else plan.predicates)
        window = Window(plan, kind, column, name, after, high, None, rows, where)
    else:
        predicates = window_predicates(plan, name, after is None, where)
        window = Window(plan, kind, column, name, after, high, predicates, count_rows(adapter, plan, predicates),
                        where)
    if given is None and cores is not None:
        # Sized by the window's count: the planner's estimate of a window
        # can be the table's statistics, far from the rows it holds.
        window = window.replanned(auto_plan(adapter, schema, table, column, plan, cores, snapshot, since, until,
                                            window.rows, where))
    return window


# Seconds from 1 January to 1 July 2026 (no leap day): the difference of
# their UNIX_TIMESTAMPs in a session time zone without DST.
_HALF_YEAR = 181 * 86400


def check_zone_without_dst(adapter: Any, column: str) -> None:
    """Refuse a MySQL/MariaDB TIMESTAMP column in a session time zone with
    DST: the server converts its values to the session's wall clock, and
    compares them there where no index serves but as instants where one
    does, so a window bound in the repeated hour splits rows differently
    in each partition's query."""
    _, result = adapter.execute("SELECT @@session.time_zone, @@system_time_zone, "
                                "UNIX_TIMESTAMP('2026-07-01 12:00:00') - UNIX_TIMESTAMP('2026-01-01 12:00:00')")
    zone, system, seconds = result.rows[0]
    if int(seconds) == _HALF_YEAR:
        return
    named = f"SYSTEM, {system}" if str(zone).upper() == "SYSTEM" else zone
    raise UsageError(f"--incremental {column}: a TIMESTAMP column in a session time zone with daylight saving "
                     f"time ({named}): MySQL and MariaDB compare its values on that wall clock, whose repeated hour would "
                     "put rows in two windows or none; set the server's time_zone (or the user's sessions') to "
                     "'+00:00'")
