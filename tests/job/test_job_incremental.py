"""--incremental COLUMN: runs of the job against real PostgreSQL and MariaDB
servers, each appending the rows past the last run's mark as a batch of its
own, stopped with SIGKILL at each step of a run, and every row in the output
exactly once at the end; marks across both DST clock changes and at the
end of their type; and the runs refused before anything starts."""

from __future__ import annotations

import json
import os
import signal

import pytest

from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, require_spark
from vyn_testing.job_runs import (NOWHERE, REFUSED_AT_NOWHERE, cells, conn_args, only_error_line, partition_rows,
                                  run_job)

from jobs.partitioned_read.incremental import STAGING_TAG, STATE_NAME as STATE, STOP_AFTER_ENV, State
from jobs.partitioned_read.output import make_staging

TABLE = "vyn_incr_events"
KILLED = -signal.SIGKILL
ROLLED = "vyn_batch={:06d} was moved into {} by a run stopped before it could record it: recorded now"
# The steps a run is stopped after (VYN_JOB_TEST_STOP_AFTER), in turn, on one
# output; each run's JVM takes seconds, so MariaDB (whose path through the
# files is PostgreSQL's) is stopped once, holding its table lock.
STOPS = {"postgres": ("planned", "staged", "batch", "state"), "mariadb": ("staged",)}


def _job(engine, out, *args: str, stop: str | None = None, consistency: str | None = None):
    env = {**os.environ, STOP_AFTER_ENV: stop} if stop else None
    consistency = consistency or ("lock" if engine.name == "mariadb" else "snapshot")
    return run_job(*conn_args(engine.settings()), "--table", TABLE, "--partitions", "3", "--output", str(out),
                   "--incremental", "seq", "--consistency", consistency, *args, env=env)


def _insert(engine, ids, seq=True):
    """Rows ``ids``, their seq the id (or NULL)."""
    values = ", ".join(f"({i}, {i if seq else 'NULL'})" for i in ids)
    engine.run(f"INSERT INTO {engine.quote(TABLE)} (id, seq) VALUES {values}")


def _ids(spark, out):
    """Every id in the output, read back by Spark (repeats kept), and the
    batches they came from."""
    rows = spark.read.parquet(str(out)).select("id", "vyn_batch").collect()
    return sorted(r[0] for r in rows), sorted({r[1] for r in rows})


def _state(out):
    with open(out / STATE, encoding="utf-8") as f:
        return json.load(f)


def _staging(out):
    return [n for n in os.listdir(out.parent) if n.startswith(f".{out.name}.vyn-")]


@pytest.fixture
def events(engine):
    """Each engine in turn, with a fresh table: ids 1..100 whose seq is the
    id, and 101..103 whose seq is NULL."""
    engine.run(f"DROP TABLE IF EXISTS {engine.quote(TABLE)}")
    engine.run(f"CREATE TABLE {engine.quote(TABLE)} (id integer PRIMARY KEY, seq integer)")
    _insert(engine, range(1, 101))
    _insert(engine, range(101, 104), seq=False)
    try:
        yield engine
    finally:
        engine.run(f"DROP TABLE IF EXISTS {engine.quote(TABLE)}")


@pytest.mark.servers
@pytest.mark.spark
def test_runs_stopped_at_every_step_leave_every_row_exactly_once(events, spark, tmp_path):
    require_spark(PG_JAR, MARIADB_JAR)
    engine, out = events, tmp_path / "events"

    proc = _job(engine, out)
    assert proc.returncode == 0, proc.stderr[-3000:]
    first = list(range(1, 104))
    assert _ids(spark, out) == (first, [1])
    table = cells(proc.stdout)
    assert table["incremental"] == ["seq <= 100 and NULL (first run), 103 rows; mark 100 recorded"]
    assert table["state file"] == [str(out / STATE)]
    assert table["total"][:2] == ["103", "= SELECT count(*)"]
    planned = table["partitions"][0]
    assert planned.endswith(", and 1 more for the NULLs of seq")
    assert len(partition_rows(proc.stdout)) == int(planned.split()[0]) + 1
    state = _state(out)
    assert (state["mark"], state["kind"], [b["rows"] for b in state["batches"]]) == (100, "integer", [103])

    # Nothing new: no batch, no Spark, the state as it was.
    before = (out / STATE).read_bytes()
    proc = _job(engine, out)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == f"nothing new since seq 100: {out} and its mark are as they were"
    assert "starting Spark" not in proc.stderr and (out / STATE).read_bytes() == before

    # A NULL seq after the first run is never read: the limit of a mark.
    _insert(engine, [104], seq=False)
    # expected: the ids in the output; pending: those past its mark.
    expected, pending, mark, batches, unrecorded = first, [], 100, 1, False
    for step in STOPS[engine.name]:
        before = (out / STATE).read_bytes()
        stale = _staging(out)
        new = list(range(mark + len(pending) + 5, mark + len(pending) + 25))
        _insert(engine, new)
        pending += new
        proc = _job(engine, out, stop=step)
        assert proc.returncode == KILLED, proc.stderr[-3000:]
        assert (ROLLED.format(batches, out) in proc.stderr) == unrecorded
        unrecorded = step == "batch"
        assert not set(_staging(out)) & set(stale)  # a stopped run's staging goes at the next run
        if step in ("planned", "staged"):
            # Stopped before the commit point: output and mark as they were.
            assert _ids(spark, out) == (expected, list(range(1, batches + 1)))
            assert (out / STATE).read_bytes() == before
            continue
        # Stopped after the batch is in: it is in the output, and the state
        # records it at once ("state") or at the next run ("batch").
        expected, pending, mark, batches = sorted(expected + pending), [], pending[-1], batches + 1
        assert _ids(spark, out) == (expected, list(range(1, batches + 1)))
        if step == "batch":
            assert (out / STATE).read_bytes() == before
        else:
            assert _state(out)["mark"] == mark

    new = list(range(mark + len(pending) + 5, mark + len(pending) + 25))
    _insert(engine, new)
    pending += new
    # MariaDB's last run without the lock (its default): exact here, where
    # nothing writes meanwhile, and its report says what it does not promise.
    consistency = "none" if engine.name == "mariadb" else None
    proc = _job(engine, out, consistency=consistency)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert ("note: not a snapshot (--consistency none)" in proc.stdout) == (consistency == "none")
    assert (ROLLED.format(batches, out) in proc.stderr) == unrecorded
    assert cells(proc.stdout)["incremental"] == [
        f"seq in ({mark}, {new[-1]}], {len(pending)} rows; mark {new[-1]} recorded"]
    expected = sorted(expected + pending)
    assert _ids(spark, out) == (expected, list(range(1, batches + 2)))
    state = _state(out)
    assert state["mark"] == new[-1] and [b["name"] for b in state["batches"]] == [
        f"vyn_batch={i:06d}" for i in range(1, batches + 2)]
    assert sum(b["rows"] for b in state["batches"]) == len(expected)
    assert all(b["after"] == a["mark"] for a, b in zip(state["batches"], state["batches"][1:]))
    assert _staging(out) == []


def _insert_range(engine, first, last):
    """Rows first..last in one statement, their seq the id."""
    source = (f"SELECT g, g FROM generate_series({first}, {last}) AS g" if engine.name == "postgres"
              else f"SELECT seq, seq FROM seq_{first}_to_{last}")
    engine.run(f"INSERT INTO {engine.quote(TABLE)} (id, seq) {source}")


@pytest.mark.servers
@pytest.mark.spark
def test_auto_sizes_each_window_by_the_rows_it_reads(events, spark, tmp_path):
    """A window of a big table is sized by its own rows: at least 20,000 a
    partition, as a table is, not by the table's statistics."""
    require_spark(PG_JAR, MARIADB_JAR)
    engine, out = events, tmp_path / "events"
    _insert_range(engine, 1_000, 300_999)
    engine.run(f"ANALYZE {'' if engine.name == 'postgres' else 'TABLE '}{engine.quote(TABLE)}")
    args = ("--output", str(out), "--incremental", "seq", "--master", "local[4]",
            "--consistency", "lock" if engine.name == "mariadb" else "snapshot")
    # The first run reads the whole table (and its NULLs); each later one the
    # rows inserted before it.
    for first, rows, partitions in [(None, 300_103, 4), (400_000, 777, 1), (401_000, 12_345, 1),
                                    (420_000, 45_000, 2)]:
        if first is not None:
            _insert_range(engine, first, first + rows - 1)
        proc = run_job(*conn_args(engine.settings()), "--table", TABLE, *args)
        assert proc.returncode == 0, proc.stderr[-3000:]
        table = cells(proc.stdout)
        assert table["partitions"][0].startswith(f"{partitions} (auto: 4 cores)"), (rows, table["partitions"])
        assert table["total"][0] == f"{rows:,}"


# -- refused before anything starts ------------------------------------------------


@pytest.mark.parametrize("args, line", [
    (("--incremental", "seq"),
     "--incremental keeps each run's rows and its mark in --output PATH, which is not given"),
    (("--incremental", "seq", "--output", "{out}", "--mode", "append"),
     "--incremental adds each run's new rows to --output as a batch of its own; leave --mode append out"),
    (("--incremental", "seq", "--output", "{out}", "--partition-column", "id"),
     "--incremental seq splits each run's window on seq; the partition column id cannot be another: leave it out"),
])
def test_flags_incremental_cannot_use_are_refused(tmp_path, args, line):
    proc = run_job(*NOWHERE, *(a.format(out=tmp_path / "out") for a in args))
    assert proc.returncode == 2
    assert only_error_line(proc) == f"error: {line}"


def test_incremental_on_the_embedded_server_is_refused(tmp_path):
    proc = run_job("--incremental", "seq", "--output", str(tmp_path / "out"))
    assert proc.returncode == 2
    assert only_error_line(proc) == ("error: --incremental reads your own database (--profile or --conn): the "
                                     "embedded server is a new one, with the same demo rows, at each run")


def _recorded(out, **change):
    """``out`` as an incremental output of one batch read from NOWHERE's
    public.vyn_incr_events, its state changed by ``change``."""
    state = State({"type": "postgres", "address": "127.0.0.1:9", "database": "d"}, "public", TABLE, "seq",
                  "parquet", kind="integer", mark=100,
                  batches=[{"name": "vyn_batch=000001", "after": None, "mark": 100, "rows": 1}]).to_json()
    (out / "vyn_batch=000001").mkdir(parents=True)
    (out / STATE).write_text(json.dumps({**state, **change}))


@pytest.mark.parametrize("change, args, line", [
    # The state of this very read: accepted, and the run goes on to connect.
    ({}, (), REFUSED_AT_NOWHERE),
    ({"table": "other"}, (),
     "{out} holds incremental reads of table other, not vyn_incr_events (recorded in {state}): use another "
     "--output directory for this read"),
    ({"column": "id"}, (),
     "{out} holds incremental reads of column id, not seq (recorded in {state}): use another --output directory "
     "for this read"),
    ({"server": {"type": "postgres", "address": "db:5432", "database": "d"}}, (),
     "{out} holds incremental reads of server address=db:5432 database=d type=postgres, not "
     "address=127.0.0.1:9 database=d type=postgres (recorded in {state}): use another --output directory for "
     "this read; if it is the same database at a new address, change \"server\" in the state file"),
    ({}, ("--format", "orc"), "{out} holds parquet batches: pass --format parquet"),
    ({"mark": "100"}, (),
     "the state file {state} cannot be read ('100' is not a mark of kind integer); it is left as it is: restore it, or "
     "start again with a new --output directory"),
    ({"version": 9}, (),
     "the state file {state} cannot be read (not a version 1 state); it is left as it is: restore it, or start "
     "again with a new --output directory"),
])
def test_an_output_of_another_read_or_a_broken_state_is_refused(tmp_path, change, args, line):
    out = tmp_path / "out"
    _recorded(out, **change)
    before = sorted(os.listdir(out)), (out / STATE).read_bytes()
    proc = run_job(*NOWHERE, "--table", TABLE, "--output", str(out), "--incremental", "seq", *args)
    assert only_error_line(proc) == "error: " + line.format(out=out, state=out / STATE)
    assert proc.returncode == (1 if not change and not args else 2)
    assert (sorted(os.listdir(out)), (out / STATE).read_bytes()) == before


@pytest.mark.parametrize("make, line", [
    (lambda out: (out / STATE).write_text("{not json"),
     "the state file {state} cannot be read (Expecting property name enclosed in double quotes: line 1 column "
     "2 (char 1)); it is left as it is: restore it, or start again with a new --output directory"),
    (lambda out: (out / STATE).unlink(),
     "--output {out} exists but is not an incremental output (no _vyn_incremental.json in it); give "
     "--incremental a new directory"),
    (lambda out: (out / "vyn_batch=000002").mkdir(),
     "{out} holds vyn_batch=000002, which neither _vyn_incremental.json nor a run of this job recorded; move it out "
     "of the output directory"),
])
def test_an_output_the_job_cannot_account_for_is_refused(tmp_path, make, line):
    out = tmp_path / "out"
    _recorded(out)
    make(out)
    before = sorted(os.listdir(out))
    proc = run_job(*NOWHERE, "--table", TABLE, "--output", str(out), "--incremental", "seq")
    assert proc.returncode == 2
    assert only_error_line(proc) == "error: " + line.format(out=out, state=out / STATE)
    assert sorted(os.listdir(out)) == before


def test_a_plain_append_to_an_incremental_output_is_refused(tmp_path):
    out = tmp_path / "out"
    _recorded(out)
    proc = run_job(*NOWHERE, "--output", str(out), "--mode", "append")
    assert proc.returncode == 2
    assert only_error_line(proc) == (f"error: --output {out} is the output of incremental runs "
                                     "(_vyn_incremental.json); add to it with --incremental COLUMN")



# -- other columns ------------------------------------------------------------------

TIMES = "vyn_incr_times"


@pytest.fixture
def times(pg_engine):
    """A table whose ``at`` (timestamptz) values lie a microsecond apart."""
    engine = pg_engine
    engine.run(f"DROP TABLE IF EXISTS {engine.quote(TIMES)}")
    engine.run(f"CREATE TABLE {engine.quote(TIMES)} (id integer PRIMARY KEY, at timestamptz, note text)")
    try:
        yield engine
    finally:
        engine.run(f"DROP TABLE IF EXISTS {engine.quote(TIMES)}")


def _at(engine, ids, micro):
    values = ", ".join(f"({i}, TIMESTAMPTZ '2026-01-01 00:00:00+00' + INTERVAL '{m} microseconds', 'n')"
                       for i, m in zip(ids, micro))
    engine.run(f"INSERT INTO {engine.quote(TIMES)} (id, at, note) VALUES {values}")


@pytest.mark.servers
@pytest.mark.spark
def test_a_timestamp_window_starts_one_microsecond_past_the_mark(times, spark, tmp_path):
    require_spark(PG_JAR)
    engine, out = times, tmp_path / "times"
    args = (*conn_args(engine.settings()), "--table", TIMES, "--output", str(out), "--incremental", "at")
    _at(engine, range(1, 11), range(10))
    proc = run_job(*args)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert _state(out)["mark"] == "2026-01-01T00:00:00.000009+00:00"
    # Later rows: one at the mark itself (never read: the limit of a mark),
    # two just past it.
    _at(engine, [11, 12, 13], [9, 10, 11])
    proc = run_job(*args)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert cells(proc.stdout)["incremental"][0].endswith(", 2 rows; mark 2026-01-01 00:00:00.000011+00:00 recorded")
    assert _ids(spark, out) == ([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13], [1, 2])

    # A column the batch directories would hide when the output is read.
    engine.run(f"ALTER TABLE {engine.quote(TIMES)} ADD COLUMN \"Vyn_Batch\" integer")
    proc = run_job(*args[:-3], str(tmp_path / "hidden"), "--incremental", "at")
    assert proc.returncode == 2
    assert only_error_line(proc) == (
        "error: public.vyn_incr_times has a column Vyn_Batch: reading the output, Spark would put the number of "
        "its vyn_batch= directory in its place; --incremental cannot keep it")
    assert not (tmp_path / "hidden").exists()


@pytest.mark.servers
@pytest.mark.parametrize("column, why", [
    ("note", "the column is of type text"),
    ("ctid", "the column is of type tid"),
])
def test_a_column_that_cannot_carry_a_mark_is_refused(times, tmp_path, column, why):
    _at(times, [1], [0])
    proc = run_job(*conn_args(times.settings()), "--table", TIMES, "--output", str(tmp_path / "out"),
                   "--incremental", column)
    assert proc.returncode == 2
    assert only_error_line(proc) == (f"error: --incremental {column}: {why}; a high-water mark needs an "
                                     "integer, date or timestamp column")
    assert not (tmp_path / "out").exists()


def test_a_run_alive_keeps_its_output_and_its_staging(tmp_path):
    import fcntl

    out = tmp_path / "out"
    _recorded(out)
    # Staging as runs make it: one whose run lives (it holds the flock), one
    # whose run is gone; and a directory of that name the job did not make.
    alive, alive_fd = make_staging(str(out), STAGING_TAG)
    gone, gone_fd = make_staging(str(out), STAGING_TAG)
    os.close(gone_fd)
    lookalike = tmp_path / f".out{STAGING_TAG}0000cafe"
    (lookalike / "data").mkdir(parents=True)
    holds = [os.open(out, os.O_RDONLY | os.O_DIRECTORY), alive_fd]
    try:
        fcntl.flock(holds[0], fcntl.LOCK_EX)
        args = (*NOWHERE, "--table", TABLE, "--output", str(out), "--incremental", "seq")
        proc = run_job(*args)
        assert proc.returncode == 2
        assert only_error_line(proc) == f"error: another run is writing {out}; wait for it to end"
        assert os.path.exists(gone)
        # Once the output is free, a stopped run's staging goes, a live one's stays.
        fcntl.flock(holds[0], fcntl.LOCK_UN)
        proc = run_job(*args)
        assert only_error_line(proc) == f"error: {REFUSED_AT_NOWHERE}"
        assert os.path.exists(alive) and lookalike.exists() and not os.path.exists(gone)
    finally:
        for fd in holds:
            os.close(fd)


# -- marks on the time line: a session time zone with DST ---------------------------

ZONE = "Europe/Berlin"
DST = "vyn_incr_dst"
# Berlin's clocks go back at 01:00 UTC on 2026-10-25 (02:00-03:00 local is
# repeated) and forward at 01:00 UTC on 2027-03-28 (02:00-03:00 is skipped).
AUTUMN, SPRING = "2026-10-24 21:30:00+00", "2027-03-28 00:00:00+00"


@pytest.fixture
def berlin(pg_engine):
    """A timestamptz table, and the settings of a role whose sessions run in
    Europe/Berlin (the job's; Spark's driver sets its own zone)."""
    engine = pg_engine
    engine.run(f"DROP TABLE IF EXISTS {engine.quote(DST)}")
    engine.run(f"CREATE TABLE {engine.quote(DST)} (id integer PRIMARY KEY, at timestamptz)")
    engine.run("DROP ROLE IF EXISTS vyn_berlin")
    engine.run("CREATE ROLE vyn_berlin LOGIN PASSWORD 'berlin'")
    engine.run(f"ALTER ROLE vyn_berlin SET timezone = '{ZONE}'")
    engine.run(f"GRANT SELECT ON {engine.quote(DST)} TO vyn_berlin")
    try:
        yield engine, {**engine.settings(), "user": "vyn_berlin", "password": "berlin"}
    finally:
        engine.run(f"DROP TABLE IF EXISTS {engine.quote(DST)}")
        engine.run("DROP ROLE IF EXISTS vyn_berlin")


def _minutes(engine, first_id, start, n):
    """Rows first_id.. at ``start`` and each minute after it, ``n`` in all."""
    engine.run(f"INSERT INTO {engine.quote(DST)} (id, at) SELECT {first_id} + g, TIMESTAMPTZ '{start}' + "
               f"g * INTERVAL '1 minute' FROM generate_series(0, {n - 1}) AS g")


@pytest.mark.servers
@pytest.mark.spark
def test_marks_are_instants_across_both_clock_changes(berlin, spark, tmp_path):
    require_spark(PG_JAR)
    engine, settings = berlin
    out = tmp_path / "dst"
    args = (*conn_args(settings), "--table", DST, "--output", str(out), "--incremental", "at")
    # 241 rows, the last in the repeated hour (02:30 the second time, fold=1).
    _minutes(engine, 1, AUTUMN, 241)
    proc = run_job(*args)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert cells(proc.stdout)["total"][:2] == ["241", "= SELECT count(*)"]
    assert _state(out)["mark"] == "2026-10-25T01:30:00+00:00"
    # Across the skipped hour, from a mark in the repeated one.
    _minutes(engine, 242, SPRING, 121)
    proc = run_job(*args)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert cells(proc.stdout)["incremental"] == [
        "at in (2026-10-25 01:30:00+00:00, 2027-03-28 02:00:00+00:00], 121 rows; mark 2027-03-28 02:00:00+00:00 "
        "recorded"]
    assert _ids(spark, out) == (list(range(1, 363)), [1, 2])


@pytest.fixture
def maria_berlin(mariadb_engine):
    """MariaDB with Europe/Berlin loaded and as its sessions' default time zone
    (given back at the end)."""
    engine = mariadb_engine
    if not engine.rows(f"SELECT 1 FROM mysql.time_zone_name WHERE Name = '{ZONE}'"):
        import subprocess

        sql = subprocess.run(["mariadb-tzinfo-to-sql", f"/usr/share/zoneinfo/{ZONE}", ZONE], check=True,
                             capture_output=True, text=True).stdout
        engine.run("USE mysql")  # where the tool's statements write
        for statement in sql.split(";\n"):
            if statement.strip():
                engine.run(statement)
        engine.run(f"USE {engine.quote(engine.server.database)}")
    engine.run(f"DROP TABLE IF EXISTS {engine.quote(DST)}")
    engine.run(f"CREATE TABLE {engine.quote(DST)} (id integer PRIMARY KEY, at TIMESTAMP(6) NULL, "
               "wall DATETIME(6))")
    before = engine.rows("SELECT @@global.time_zone")[0][0]
    engine.run(f"SET GLOBAL time_zone = '{ZONE}'")
    try:
        yield engine
    finally:
        engine.run(f"SET GLOBAL time_zone = '{before}'")
        engine.run(f"DROP TABLE IF EXISTS {engine.quote(DST)}")


@pytest.mark.servers
@pytest.mark.spark
def test_mariadb_in_a_zone_with_dst(maria_berlin, spark, tmp_path):
    engine = maria_berlin
    # Every minute across the repeated hour: `wall` is what a client in
    # Berlin wrote, its 02:00-02:59 twice.
    engine.run("SET time_zone = '+00:00'")
    for i in range(241):
        engine.run(f"INSERT INTO {engine.quote(DST)} VALUES ({i + 1}, TIMESTAMP '2026-10-24 21:30:00' + "
                   f"INTERVAL {i} MINUTE, CONVERT_TZ(TIMESTAMP '2026-10-24 21:30:00' + INTERVAL {i} MINUTE, "
                   f"'+00:00', '{ZONE}'))")
    base = (*conn_args(engine.settings()), "--table", DST, "--consistency", "lock")
    # MariaDB compares a TIMESTAMP on the session's wall clock where no index
    # serves and as an instant where one does: no window can be cut in it.
    proc = run_job(*base, "--output", str(tmp_path / "at"), "--incremental", "at")
    assert proc.returncode == 2
    assert only_error_line(proc) == (
        f"error: --incremental at: a TIMESTAMP column in a session time zone with daylight saving time "
        f"({ZONE}): MySQL and MariaDB compare its values on that wall clock, whose repeated hour would put rows in two "
        "windows or none; set the server's time_zone (or the user's sessions') to '+00:00'")
    assert not (tmp_path / "at").exists()

    # A DATETIME has no zone: its values are compared as written, the
    # repeated hour's twice in one window.
    require_spark(MARIADB_JAR)
    args = (*base, "--output", str(tmp_path / "wall"), "--incremental", "wall")
    proc = run_job(*args)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert _state(tmp_path / "wall")["mark"] == "2026-10-25T02:59:00"
    for i in range(241, 362):
        engine.run(f"INSERT INTO {engine.quote(DST)} VALUES ({i + 1}, NULL, CONVERT_TZ(TIMESTAMP "
                   f"'2027-03-28 00:00:00' + INTERVAL {i - 241} MINUTE, '+00:00', '{ZONE}'))")
    proc = run_job(*args)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert cells(proc.stdout)["total"][:2] == ["121", "= SELECT count(*)"]
    assert _ids(spark, tmp_path / "wall") == (list(range(1, 363)), [1, 2])


# -- marks at the end of a type -------------------------------------------------------

ENDS = "vyn_incr_ends"


@pytest.mark.spark
@pytest.mark.parametrize("server, kind, end, first", [
    # (first: the sentinel is there at the first run, which then reads the
    # whole table; else it comes after, into a window open above)
    ("postgres", "bigint", "9223372036854775807", True),
    ("postgres", "date", "DATE '9999-12-31'", False),
    ("postgres", "timestamp", "TIMESTAMP '9999-12-31 23:59:59.999999'", True),
    ("postgres", "timestamptz", "TIMESTAMPTZ '9999-12-31 23:59:59.999999+00'", False),
    ("mariadb", "bigint", "9223372036854775807", False),
    ("mariadb", "date", "DATE '9999-12-31'", True),
    ("mariadb", "datetime(6)", "TIMESTAMP '9999-12-31 23:59:59.999999'", False),
    # A TIMESTAMP ends in 2038: a value past it is a bound like any other.
    ("mariadb", "timestamp(6) NULL", "TIMESTAMP '2038-01-19 03:14:07.999999'", False),
])
def test_a_mark_at_the_end_of_its_type_is_read_and_later_runs_go_on(request, spark, tmp_path, server, kind,
                                                                     end, first):
    """A sentinel (the largest value of the type) as the MAX: read once, and
    later runs find nothing past it."""
    require_spark(PG_JAR, MARIADB_JAR)
    engine = request.getfixturevalue("pg_engine" if server == "postgres" else "mariadb_engine")
    table = engine.quote(ENDS)
    low = "1" if "int" in kind else "DATE '2026-01-01'" if kind == "date" else "TIMESTAMP '2026-01-01 00:00:00'"
    engine.run(f"DROP TABLE IF EXISTS {table}")
    engine.run(f"CREATE TABLE {table} (id integer PRIMARY KEY, v {kind})")
    request.addfinalizer(lambda: engine.run(f"DROP TABLE IF EXISTS {table}"))
    engine.run(f"INSERT INTO {table} (id, v) VALUES (1, {low}), (3, NULL)")
    out = tmp_path / "ends"
    args = (*conn_args(engine.settings()), "--table", ENDS, "--output", str(out), "--incremental", "v",
            "--consistency", "lock" if server == "mariadb" else "snapshot")
    runs = [(2, 3)] if first else [(None, 2), (2, 1)]  # (the sentinel's id before the run, rows read)
    for sentinel, rows in runs:
        if sentinel is not None:
            engine.run(f"INSERT INTO {table} (id, v) VALUES ({sentinel}, {end})")
        proc = run_job(*args)
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert cells(proc.stdout)["total"][:2] == [str(rows), "= SELECT count(*)"]
    assert _ids(spark, out) == ([1, 2, 3], list(range(1, len(runs) + 1)))
    mark = _state(out)["mark"]
    # Nothing can follow the mark: every later run ends at once, and exits 0.
    engine.run(f"INSERT INTO {table} (id, v) VALUES (4, {low})")
    for _ in range(2):
        proc = run_job(*args)
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert proc.stdout.strip().startswith("nothing new since v ")
    assert _state(out)["mark"] == mark


# ('-infinity' lies below every mark: the first run reads it, as the driver
# gives it.)
@pytest.mark.servers
@pytest.mark.parametrize("kind, value", [("date", "infinity"), ("timestamp", "infinity"),
                                         ("timestamptz", "infinity"), ("date", "10000-01-01")])
def test_a_postgresql_infinity_is_refused_by_name(pg_engine, tmp_path, kind, value):
    engine = pg_engine
    table = engine.quote(ENDS)
    engine.run(f"DROP TABLE IF EXISTS {table}")
    engine.run(f"CREATE TABLE {table} (id integer PRIMARY KEY, v {kind})")
    try:
        engine.run(f"INSERT INTO {table} (id, v) VALUES (1, '2026-01-01'), (2, '{value}')")
        out = tmp_path / "inf"
        proc = run_job(*conn_args(engine.settings()), "--table", ENDS, "--output", str(out), "--incremental", "v")
        assert proc.returncode == 2
        assert only_error_line(proc) == (
            f"error: --incremental v: its MAX is '{value}', past the dates Python holds, so no mark can be "
            "taken at it: set such rows' v to NULL or a real value, or read the table without --incremental")
        assert not out.exists()
    finally:
        engine.run(f"DROP TABLE IF EXISTS {table}")
