"""--engine local: the job run as a user runs it on real PostgreSQL and
MariaDB servers, without Spark: every row written exactly once (read back
through pyarrow) by stride and condition plans, NULLs included, in each
format it writes; --mode overwrite and append; --incremental; a failed
read's one error line; and the options it refuses before anything starts.
The one state of --consistency snapshot/lock under a concurrent writer is
proved for both engines in test_job_consistency.py."""

from __future__ import annotations

import decimal
import os
import signal
import subprocess
import time

import pyarrow.parquet as pq
import pytest

from vyn_testing.job_runs import (JOB_TIMEOUT, NOWHERE, cells, conn_args, error_lines, only_error_line, partition_rows,
                                  run_job, started_job)

from jobs.partitioned_read.processes import PAUSE_AT_ENV

TABLE = "vyn_local_items"
ROWS = 3_000
LOCAL = ("--engine", "local")
_NUMBERS = {"postgres": "generate_series(1, {rows}) AS s(g)",
            "mariadb": "(SELECT seq AS g FROM seq_1_to_{rows}) AS s"}


@pytest.fixture
def items(engine):
    """Each engine in turn: ROWS rows of several types; ``k`` (nullable,
    every 10th NULL) splits well, ``seq`` only grows."""
    name = engine.quote(TABLE)
    text = "text" if engine.name == "postgres" else "varchar(40)"
    stamp = "timestamp" if engine.name == "postgres" else "datetime(6)"
    concat = "'item ' || g" if engine.name == "postgres" else "concat('item ', g)"
    seconds = "g * INTERVAL '1 second'" if engine.name == "postgres" else "INTERVAL g SECOND"
    engine.run(f"DROP TABLE IF EXISTS {name}")
    engine.run(f"CREATE TABLE {name} (id integer PRIMARY KEY, k integer, seq bigint NOT NULL, "
               f"price numeric(10, 2), label {text}, at {stamp})")
    numbers = _NUMBERS[engine.name].format(rows=ROWS)
    engine.run(f"INSERT INTO {name} SELECT g, CASE WHEN g % 10 = 0 THEN NULL ELSE g END, g, "
               f"CASE WHEN g % 7 = 0 THEN NULL ELSE g / 4.0 END, CASE WHEN g % 5 = 0 THEN NULL ELSE {concat} END, "
               f"TIMESTAMP '2024-03-01 00:00:00' + {seconds} FROM {numbers}")
    engine.analyze(TABLE)
    try:
        yield engine
    finally:
        engine.run(f"DROP TABLE IF EXISTS {name}")


def _expected(engine, where=""):
    """The table's rows as the server returns them, by id."""
    rows = engine.rows(f"SELECT id, k, seq, price, label, at FROM {engine.quote(TABLE)} {where} ORDER BY id")
    return [tuple(r) for r in rows]


def _read_back(path):
    """Every row of an output directory (batches included), by id."""
    table = pq.read_table(str(path), columns=["id", "k", "seq", "price", "label", "at"])
    rows = [tuple(r.values()) for r in table.to_pylist()]
    return sorted(rows, key=lambda r: r[0])


def _local(engine, *args):
    return run_job(*LOCAL, *conn_args(engine.settings()), "--table", TABLE, *args)


def _normal(rows):
    # Decimals compared by value, MariaDB's numeric(10,2) may come as a float.
    return [tuple(decimal.Decimal(str(v)).quantize(decimal.Decimal("0.01")) if isinstance(v, (float, decimal.Decimal))
                  else v for v in r) for r in rows]


@pytest.mark.servers
@pytest.mark.parametrize("split, method", [
    # Spark's own strides on the key; conditions on a column with NULLs
    # (read by a partition of their own) and on a date-time column; one
    # partition.
    (("--partition-column", "id", "--partitions", "4"), "stride"),
    (("--partition-column", "k", "--partitions", "4"), "predicates"),
    (("--partition-column", "at", "--partitions", "3"), "predicates"),
    (("--partitions", "1"), "single"),
], ids=["key", "nullable integer", "timestamp", "single"])
def test_every_row_is_written_once(items, tmp_path, split, method):
    engine = items
    out = tmp_path / "out"
    proc = _local(engine, *split, "--output", str(out))
    assert proc.returncode == 0, proc.stderr[-3000:]
    table = cells(proc.stdout)
    assert table["engine"][0].startswith("local:")
    assert table["method"][0].split(":")[0] == method
    assert table["total"][:2] == [f"{ROWS:,}", "= SELECT count(*)"]
    assert _normal(_read_back(out)) == _normal(_expected(engine))
    # One file per partition, named as Spark names them, and the report's
    # counts are theirs.
    files = sorted(f for f in os.listdir(out) if not f.startswith(("_", ".")))
    assert all(f.startswith("part-") and f.endswith(".snappy.parquet") for f in files), files
    counts = partition_rows(proc.stdout)
    assert sum(counts) == ROWS and len(files) == sum(1 for i, n in enumerate(counts) if n or i == 0)


@pytest.mark.servers
def test_block_ranges_read_every_row_once(pg_engine, tmp_path):
    # No column to split on: PostgreSQL's block ranges, the last open above.
    name = pg_engine.quote("public", "vyn_local_texts")
    pg_engine.run(f"DROP TABLE IF EXISTS {name}")
    pg_engine.run(f"CREATE TABLE {name} AS SELECT 'row ' || g AS note FROM generate_series(1, {ROWS}) AS g")
    pg_engine.run(f"ANALYZE {name}")
    try:
        out = tmp_path / "out"
        proc = run_job(*LOCAL, *conn_args(pg_engine.settings()), "--table", "vyn_local_texts", "--partitions", "4",
                       "--output", str(out))
    finally:
        pg_engine.run(f"DROP TABLE IF EXISTS {name}")
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert cells(proc.stdout)["method"][0].startswith("predicates") and len(partition_rows(proc.stdout)) == 4
    notes = pq.read_table(str(out))["note"].to_pylist()
    assert sorted(notes) == sorted(f"row {g}" for g in range(1, ROWS + 1))


@pytest.mark.servers
@pytest.mark.parametrize("fmt", ["orc", "csv"])
def test_other_formats_hold_every_row(items, tmp_path, fmt):
    import pyarrow.dataset as ds

    engine = items
    out = tmp_path / "out"
    proc = _local(engine, "--partitions", "3", "--output", str(out), "--format", fmt)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert cells(proc.stdout)["total"][:2] == [f"{ROWS:,}", "= SELECT count(*)"]
    ids = ds.dataset(str(out), format=fmt).to_table(columns=["id"])["id"].to_pylist()
    assert sorted(ids) == list(range(1, ROWS + 1))


@pytest.mark.servers
def test_counts_without_output_and_replaces_and_appends(items, tmp_path):
    engine = items
    proc = _local(engine, "--partitions", "4")
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert cells(proc.stdout)["total"][:2] == [f"{ROWS:,}", "= SELECT count(*)"]

    out = tmp_path / "out"
    assert _local(engine, "--output", str(out)).returncode == 0
    engine.run(f"DELETE FROM {engine.quote(TABLE)} WHERE id > 1000")
    again = _local(engine, "--output", str(out))
    assert again.returncode == 2 and "--mode overwrite" in only_error_line(again)
    proc = _local(engine, "--output", str(out), "--mode", "overwrite")
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert _normal(_read_back(out)) == _normal(_expected(engine))
    proc = _local(engine, "--output", str(out), "--mode", "append")
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert _normal(_read_back(out)) == sorted(_normal(_expected(engine)) * 2, key=lambda r: r[0])


@pytest.mark.servers
def test_an_empty_table_leaves_one_file_with_its_columns(items, tmp_path):
    engine = items
    engine.run(f"DELETE FROM {engine.quote(TABLE)}")
    out = tmp_path / "out"
    proc = _local(engine, "--output", str(out))
    assert proc.returncode == 0, proc.stderr[-3000:]
    table = pq.read_table(str(out))
    assert table.num_rows == 0 and table.column_names == ["id", "k", "seq", "price", "label", "at"]


@pytest.mark.servers
def test_incremental_runs_add_only_new_rows(items, tmp_path):
    engine = items
    out = tmp_path / "out"
    consistency = "lock" if engine.name == "mariadb" else "snapshot"
    args = ("--output", str(out), "--incremental", "seq", "--partitions", "3", "--consistency", consistency)
    first = _local(engine, *args)
    assert first.returncode == 0, first.stderr[-3000:]
    name = engine.quote(TABLE)
    engine.run(f"INSERT INTO {name} (id, k, seq) SELECT id + {ROWS}, k, seq + {ROWS} FROM {name} WHERE id <= 500")
    second = _local(engine, *args)
    assert second.returncode == 0, second.stderr[-3000:]
    assert cells(second.stdout)["total"][:2] == ["500", "= SELECT count(*)"]
    batches = pq.read_table(str(out), columns=["id", "vyn_batch"]).to_pylist()
    assert sorted(r["id"] for r in batches) == list(range(1, ROWS + 501))
    assert {r["vyn_batch"] for r in batches if r["id"] > ROWS} == {2}
    nothing = _local(engine, *args)
    assert nothing.returncode == 0 and "nothing new since seq" in nothing.stdout


@pytest.mark.servers
def test_sessions_the_server_refuses_are_one_error_line(items, tmp_path):
    engine = items
    # A user allowed one session: the job's own, so every partition's fails.
    user, password = "vyn_local_one", "vyn-one-secret"
    if engine.name == "postgres":
        create = (f"CREATE ROLE {user} LOGIN PASSWORD '{password}' CONNECTION LIMIT 1",
                  f"GRANT SELECT ON {engine.quote(TABLE)} TO {user}")
        drop, refused = (f"DROP OWNED BY {user}", f"DROP ROLE {user}"), f'too many connections for role "{user}"'
    else:
        create = (f"CREATE USER '{user}'@'127.0.0.1' IDENTIFIED BY '{password}' WITH MAX_USER_CONNECTIONS 1",
                  f"GRANT SELECT ON {engine.quote(TABLE)} TO '{user}'@'127.0.0.1'")
        drop, refused = (f"DROP USER '{user}'@'127.0.0.1'",), f"User '{user}' has exceeded the 'max_user_connections'"
    for sql in create:
        engine.run(sql)
    try:
        proc = run_job(*LOCAL, *conn_args(engine.settings(), user=user, password=password), "--table", TABLE,
                       "--consistency", "none", "--output", str(tmp_path / "out"))
    finally:
        for sql in drop:
            engine.run(sql)
    assert proc.returncode == 1, proc.stdout[-3000:]
    line = only_error_line(proc)
    assert line.startswith("error: the read of ") and refused in line, line
    # Said once: no driver's log of its retries beside it, no password.
    assert "r2d2" not in proc.stderr and password not in proc.stderr + proc.stdout


@pytest.mark.servers
@pytest.mark.parametrize("columns, words", [
    ("id integer, data bytea", "cannot hold the column data of public.vyn_local_lossy (binary)"),
    ("id integer, tags integer[]", "cannot hold the column tags of public.vyn_local_lossy (array<"),
    ("note text", "its one column note holds NULLs"),
])
def test_csv_refuses_what_it_cannot_hold(pg_engine, tmp_path, columns, words):
    name = pg_engine.quote("public", "vyn_local_lossy")
    pg_engine.run(f"DROP TABLE IF EXISTS {name}")
    pg_engine.run(f"CREATE TABLE {name} ({columns})")
    pg_engine.run(f"INSERT INTO {name} DEFAULT VALUES")
    try:
        out = tmp_path / "out"
        proc = run_job(*LOCAL, *conn_args(pg_engine.settings()), "--table", "vyn_local_lossy", "--output", str(out),
                       "--format", "csv")
    finally:
        pg_engine.run(f"DROP TABLE IF EXISTS {name}")
    assert proc.returncode == 2, proc.stderr
    assert words in only_error_line(proc)
    assert os.listdir(tmp_path) == []  # nothing written, no staging left


@pytest.mark.parametrize("args, hint", [
    (("--output", "OUT", "--format", "avro"), "--engine spark"),
    (("--output", "OUT", "--format", "json"), "--engine spark"),
    (("--master", "spark://127.0.0.1:7077"), "--engine spark"),
    # Spark's JDBC driver: the local engine has drivers of its own.
    (("--jdbc-jar", "/nowhere/driver.jar"), "leave --jdbc-jar out, or use --engine spark"),
    (("--jdbc-driver", "org.mariadb.jdbc.Driver"), "leave --jdbc-driver out, or use --engine spark"),
])
def test_what_the_local_engine_cannot_do_is_refused_first(tmp_path, args, hint):
    # Refused before any connection: the address need not answer.
    args = tuple(str(tmp_path / "out") if a == "OUT" else a for a in args)
    proc = run_job(*LOCAL, *NOWHERE, *args)
    assert proc.returncode == 2
    assert hint in only_error_line(proc)
    assert not os.path.exists(tmp_path / "out")


@pytest.mark.servers
def test_a_failing_read_is_one_error_line_without_the_password(items, tmp_path):
    engine = items
    # A column that fails on the server once a partition reaches its bad
    # row (a scalar subquery of many rows); count(*) never computes it.
    view = "vyn_local_bad"
    cast = f"CASE WHEN id = {ROWS} THEN (SELECT id FROM {engine.quote(TABLE)}) ELSE id END"
    engine.run(f"DROP VIEW IF EXISTS {engine.quote(view)}")
    engine.run(f"CREATE VIEW {engine.quote(view)} AS SELECT id, {cast} AS bad FROM {engine.quote(TABLE)}")
    try:
        out = tmp_path / "out"
        proc = run_job(*LOCAL, *conn_args(engine.settings()), "--table", view, "--partition-column", "id",
                       "--partitions", "2", "--output", str(out))
    finally:
        engine.run(f"DROP VIEW IF EXISTS {engine.quote(view)}")
    assert proc.returncode == 1, proc.stdout[-3000:]
    line = only_error_line(proc)
    password = str(engine.settings().get("password") or "")
    assert password and password not in proc.stderr + proc.stdout
    assert "more than one row returned by a subquery" in line or "Subquery returns more than 1 row" in line, line
    assert not out.exists() and not [n for n in os.listdir(tmp_path) if n.startswith(".")]



@pytest.mark.servers
def test_mariadb_decimals_are_written_exactly(mariadb_engine, tmp_path):
    # ConnectorX holds a DECIMAL in 28 digits and 10 places: wider values
    # ended the read, finer ones lost their last places.
    engine = mariadb_engine
    engine.run("DROP TABLE IF EXISTS vyn_local_decimals")
    engine.run("CREATE TABLE vyn_local_decimals (id int PRIMARY KEY, wide decimal(65,30), fine decimal(20,15),"
               " money decimal(10,2))")
    engine.run("INSERT INTO vyn_local_decimals VALUES"
               " (1, 12345678901234567890123456789012345.123456789012345678901234567890, 1.123456789012345, 9.99),"
               " (2, -0.000000000000000000000000000001, NULL, -12345678.90), (3, NULL, 0, 0)")
    out = tmp_path / "dec"
    proc = _local(engine, "--table", "vyn_local_decimals", "--partitions", "2", "--output", str(out))
    assert proc.returncode == 0, proc.stderr[-2000:]
    texts = engine.rows("SELECT id, CAST(wide AS CHAR), CAST(fine AS CHAR), CAST(money AS CHAR)"
                        " FROM vyn_local_decimals ORDER BY id")
    written = sorted(pq.read_table(str(out)).to_pylist(), key=lambda r: r["id"])
    assert [(r["id"], r["wide"], r["fine"], r["money"]) for r in written] == [
        (t[0], *(None if v is None else decimal.Decimal(v) for v in t[1:])) for t in texts]
    assert str(pq.read_schema(next(out.glob("*.parquet"))).field("wide").type) == "decimal256(65, 30)"


# -- a read ended under it ------------------------------------------------------

def _poll(what, done, deadline=JOB_TIMEOUT):
    """Wait until ``done()`` holds (a bound against a hang, not a measure)."""
    ends = time.monotonic() + deadline
    while not done():
        assert time.monotonic() < ends, f"still waiting for {what}"
        time.sleep(0.1)


def _job_statements(engine, table, state):
    """The job's statements on ``table`` the server is running, in ``state``
    (PostgreSQL: a wait event type; MariaDB: a thread state)."""
    if engine.name == "postgres":
        sql = ("SELECT pid FROM pg_catalog.pg_stat_activity WHERE pid <> pg_catalog.pg_backend_pid() "
               f"AND wait_event_type = '{state}' AND query LIKE '%{table}%'")
    else:
        sql = ("SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
               f"AND STATE = '{state}' AND INFO LIKE '%{table}%'")
    return [r[0] for r in engine.rows(sql)]


def _locker(engine):
    """A session of the test's own whose lock outlives its statement (a
    transaction's on PostgreSQL, the session's on MariaDB)."""
    v = engine.settings()
    if engine.name == "postgres":
        import psycopg

        return psycopg.connect(host=v["host"], port=v["port"], user=v["user"], password=v["password"],
                               dbname=v["database"])
    import pymysql

    return pymysql.connect(host=v["host"], port=v["port"], user=v["user"], password=v["password"],
                           database=v["database"])


@pytest.mark.servers
@pytest.mark.parametrize("signum, status, line", [
    (signal.SIGINT, 130, "error: interrupted"),
    (signal.SIGTERM, 143, "error: stopped by signal 15"),
], ids=["SIGINT", "SIGTERM"])
def test_a_stop_signal_cancels_the_statements_and_commits_nothing(items, tmp_path, signum, status, line):
    # The partitions' statements wait on a lock of the test's, so the read
    # ends only if the job cancels them.
    engine = items
    out, flag = tmp_path / "out", tmp_path / "paused"
    name = engine.quote(TABLE)
    waiting = "Lock" if engine.name == "postgres" else "Waiting for table metadata lock"
    locker = _locker(engine)
    try:
        with started_job(*LOCAL, *conn_args(engine.settings()), "--table", TABLE, "--partitions", "3",
                         "--consistency", "none", "--output", str(out),
                         env={**os.environ, PAUSE_AT_ENV: f"local-read:{flag}"}) as proc:
            _poll("the job to reach its read", lambda: flag.exists() or proc.poll() is not None)
            assert proc.poll() is None, proc.communicate()[1]
            locker.cursor().execute(f"LOCK TABLE {name} IN ACCESS EXCLUSIVE MODE" if engine.name == "postgres"
                                    else f"LOCK TABLES {name} WRITE")
            flag.unlink()
            _poll("the partitions to wait on the lock",
                  lambda: len(_job_statements(engine, TABLE, waiting)) == 3 or proc.poll() is not None)
            assert proc.poll() is None, proc.communicate()[1]
            proc.send_signal(signum)
            try:
                _, stderr = proc.communicate(timeout=JOB_TIMEOUT)
            except subprocess.TimeoutExpired:
                pytest.fail("the job went on waiting for its partitions after the stop signal")
        assert proc.returncode == status, stderr
        assert error_lines(stderr) == [line] and "Traceback" not in stderr, stderr
        # Cancelled, not only left behind: no statement of the job's waits on.
        _poll("the job's statements to end", lambda: _job_statements(engine, TABLE, waiting) == [])
    finally:
        locker.close()
    assert not out.exists() and not [n for n in os.listdir(tmp_path) if n.startswith(".")]


@pytest.mark.servers
def test_a_mariadb_session_killed_mid_read_is_one_error_line(mariadb_engine, tmp_path):
    # The server has sent the first rows when it sleeps on a row further
    # on; the session is killed meanwhile.
    engine = mariadb_engine
    engine.run("DROP TABLE IF EXISTS vyn_local_long")
    engine.run("CREATE TABLE vyn_local_long (id integer PRIMARY KEY)")
    engine.run("INSERT INTO vyn_local_long SELECT seq FROM seq_1_to_200000")
    engine.run("CREATE OR REPLACE VIEW vyn_local_slow AS SELECT id, "
               f"CASE WHEN id = 150000 THEN SLEEP({JOB_TIMEOUT}) ELSE 0 END AS pause FROM vyn_local_long")
    out = tmp_path / "out"
    try:
        with started_job(*LOCAL, *conn_args(engine.settings()), "--table", "vyn_local_slow", "--partitions", "1",
                         "--output", str(out)) as proc:
            _poll("the read to reach the sleeping row",
                  lambda: _job_statements(engine, "vyn_local_slow", "User sleep") or proc.poll() is not None)
            for session in _job_statements(engine, "vyn_local_slow", "User sleep"):
                engine.run(f"KILL {int(session)}")
            _, stderr = proc.communicate(timeout=JOB_TIMEOUT)
    finally:
        engine.run("DROP VIEW IF EXISTS vyn_local_slow")
        engine.run("DROP TABLE IF EXISTS vyn_local_long")
    assert proc.returncode == 1, stderr
    errors = error_lines(stderr)
    assert errors == [stderr.strip().splitlines()[-1]] and "Traceback" not in stderr, stderr
    assert errors[0].startswith("error: the read of partition 0 failed: the server ended the session midway"), errors
    assert not out.exists() and not [n for n in os.listdir(tmp_path) if n.startswith(".")]
