"""--where and --columns: runs of the job against real PostgreSQL and
MariaDB servers with Spark, reading only the rows the condition selects
(every one once, the count check over the same rows) and only the columns
named, which Spark's own statements name alone; with --incremental too; and
an unknown column refused before Spark starts."""

from __future__ import annotations

import os
import re

import pytest

from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, require_spark
from vyn_testing.job_runs import cells, conn_args, only_error_line, run_job

TABLE = "vyn_filter_events"
ODD = "Odd name"  # a column name only a quoted identifier holds
# A line comment at the end must not swallow what the job adds after it.
WHERE = "grp = 2 OR seq IS NULL -- the second group, and the rows without seq"


def _consistency(engine) -> str:
    return "lock" if engine.name == "mariadb" else "snapshot"


def _insert(engine, ids, seq=True):
    """Rows ``ids``: grp id % 3, seq the id (or NULL), a note."""
    values = ", ".join(f"({i}, {i % 3}, {i if seq else 'NULL'}, 'n{i}', {i * 10})" for i in ids)
    engine.run(f"INSERT INTO {engine.quote(TABLE)} VALUES {values}")


@pytest.fixture
def events(engine):
    """Each engine in turn, with a fresh table: ids 1..3000 whose seq is the
    id, and 3001..3010 whose seq is NULL."""
    q = engine.quote
    engine.run(f"DROP TABLE IF EXISTS {q(TABLE)}")
    engine.run(f"CREATE TABLE {q(TABLE)} (id integer PRIMARY KEY, grp integer, seq integer, {q(ODD)} varchar(20),"
               " amount integer)")
    _insert(engine, range(1, 3001))
    _insert(engine, range(3001, 3011), seq=False)
    engine.analyze(TABLE)
    try:
        yield engine
    finally:
        engine.run(f"DROP TABLE IF EXISTS {q(TABLE)}")


def _selected(engine, where: str = WHERE) -> list[int]:
    return sorted(r[0] for r in engine.rows(f"SELECT id FROM {engine.quote(TABLE)} WHERE ({where}\n)"))


class _Statements:
    """The statements the server receives from now on: PostgreSQL's
    log_statement for the engine's user (its log file), MariaDB's general
    log (a table)."""

    def __init__(self, engine):
        self.engine = engine
        if engine.name == "postgres":
            self.log = os.path.join(engine.server.data_dir, "server.log")
            self.start = os.path.getsize(self.log)
            engine.run(f"ALTER ROLE {engine.server.user} SET log_statement = 'all'")
        else:
            engine.run("SET GLOBAL log_output = 'TABLE'")
            engine.run("TRUNCATE mysql.general_log")
            engine.run("SET GLOBAL general_log = 1")

    def reads(self) -> list[str]:
        """Spark's partition reads: the statements that select from the table
        with the condition in them."""
        if self.engine.name == "postgres":
            with open(self.log, encoding="utf-8", errors="replace") as f:
                f.seek(self.start)
                text = f.read()
            # Each entry runs from its "LOG:" to the next line that starts one.
            sent = re.findall(r"LOG:\s+(?:statement|execute [^:]*): (.*?)(?=\n\S[^\n]*(?:LOG|DETAIL|ERROR):|\Z)",
                              text, re.S)
        else:
            sent = [str(r[0]) for r in self.engine.rows(
                "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE command_type = 'Query'")]
        # The job's check of the condition, the count, MIN and MAX, the steps along the key.
        planner = ("(false)", "count(", "min(", " offset ")
        return [s for s in sent if s.lstrip().upper().startswith("SELECT") and TABLE in s and "grp = 2" in s
                and not any(p in s.lower() for p in planner)]

    def close(self):
        if self.engine.name == "postgres":
            self.engine.run(f"ALTER ROLE {self.engine.server.user} RESET log_statement")
        else:
            self.engine.run("SET GLOBAL general_log = 0")
            self.engine.run("TRUNCATE mysql.general_log")


@pytest.fixture
def statements(events):
    s = _Statements(events)
    try:
        yield s
    finally:
        s.close()


@pytest.mark.servers
@pytest.mark.spark
def test_where_and_columns_read_those_rows_and_columns_only(events, statements, spark, tmp_path):
    require_spark(PG_JAR, MARIADB_JAR)
    engine, out = events, tmp_path / "part"
    proc = run_job(*conn_args(engine.settings()), "--table", TABLE, "--partitions", "4", "--output", str(out),
                   "--consistency", _consistency(engine), "--where", WHERE, "--columns", f"id, {ODD}")
    assert proc.returncode == 0, proc.stderr[-3000:]
    reads = statements.reads()  # before the test's own
    expected = _selected(engine)
    table = cells(proc.stdout)
    assert table["total"][:2] == [f"{len(expected):,}", "= SELECT count(*)"]
    df = spark.read.parquet(str(out))
    assert df.columns == ["id", ODD]
    assert sorted(r[0] for r in df.select("id").collect()) == expected
    # Spark's own statements name only those columns, each partition's with
    # the condition in it.
    quote = '"' if engine.name == "postgres" else "`"
    assert len(reads) == 4, reads
    for sql in reads:
        listed = re.match(r"\s*SELECT\s+(.*?)\s+FROM\s", sql, re.S | re.I).group(1)
        assert [c.strip() for c in listed.split(",")] == [f"{quote}id{quote}", f"{quote}{ODD}{quote}"], sql


@pytest.mark.servers
@pytest.mark.spark
def test_incremental_runs_read_the_new_rows_the_condition_selects(events, spark, tmp_path):
    require_spark(PG_JAR, MARIADB_JAR)
    engine, out = events, tmp_path / "incr"
    args = (*conn_args(engine.settings()), "--table", TABLE, "--partitions", "3", "--output", str(out),
            "--incremental", "seq", "--consistency", _consistency(engine), "--where", WHERE, "--columns", "id,amount")

    proc = run_job(*args)
    assert proc.returncode == 0, proc.stderr[-3000:]
    first = _selected(engine)  # the NULL seqs too, on the first run
    assert cells(proc.stdout)["total"][:2] == [f"{len(first):,}", "= SELECT count(*)"]

    _insert(engine, range(3011, 3111))
    proc = run_job(*args)
    assert proc.returncode == 0, proc.stderr[-3000:]
    new = [i for i in range(3011, 3111) if i % 3 == 2]
    assert cells(proc.stdout)["total"][:2] == [f"{len(new):,}", "= SELECT count(*)"]

    df = spark.read.parquet(str(out))
    assert sorted(df.columns) == ["amount", "id", "vyn_batch"]
    assert sorted(r[0] for r in df.select("id").collect()) == sorted(first + new)


@pytest.mark.servers
@pytest.mark.parametrize("args, status, says", [
    (["--columns", "id,nope"], 2, "error: --columns 'nope': {schema}.{table} has no such column; its columns are "
                                  "'id', 'grp', 'seq', '{odd}', 'amount'"),
    (["--columns", "id,,amount"], 2, "error: argument --columns: must be column names separated by commas"),
    # The server's words, and whose SQL it was.
    (["--where", "grp = 1 AND nope = 2"], 2, "nope"),
    (["--where", "grp = = 1"], 2, "syntax"),
])
def test_bad_columns_and_conditions_end_in_one_error_line_before_spark(events, args, status, says):
    engine = events
    proc = run_job(*conn_args(engine.settings()), "--table", TABLE, "--consistency", _consistency(engine), *args)
    assert proc.returncode == status
    line = only_error_line(proc)
    assert says.format(schema=engine.default_schema, table=TABLE, odd=ODD) in line, line
    if "--where" in args:
        assert line.startswith("error: --where: ") and "your own SQL" in line, line
    assert "starting Spark" not in proc.stderr


@pytest.mark.servers
def test_the_local_engine_reads_the_same_rows_and_columns(events, tmp_path):
    import pyarrow.dataset as ds

    engine, out = events, tmp_path / "local"
    args = (*conn_args(engine.settings()), "--engine", "local", "--table", TABLE, "--partitions", "3",
            "--output", str(out), "--incremental", "seq", "--consistency", _consistency(engine),
            "--where", WHERE, "--columns", f"id, {ODD}")
    proc = run_job(*args)
    assert proc.returncode == 0, proc.stderr[-3000:]
    first = _selected(engine)
    assert cells(proc.stdout)["total"][:2] == [f"{len(first):,}", "= SELECT count(*)"]
    _insert(engine, range(3011, 3111))
    proc = run_job(*args)
    assert proc.returncode == 0, proc.stderr[-3000:]
    new = [i for i in range(3011, 3111) if i % 3 == 2]
    table = ds.dataset(str(out), format="parquet", partitioning="hive").to_table()
    assert set(table.column_names) == {"id", ODD, "vyn_batch"}
    assert sorted(table.column("id").to_pylist()) == sorted(first + new)
