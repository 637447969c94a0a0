"""--output in every format, run as a user runs it on real server tables
whose text holds what files find hard (newlines, quotes, delimiters,
backslashes, edge whitespace, NULLs beside empty strings) and microsecond
timestamps: the rows written are counted exactly, and Spark reads back the
values the table holds.  A combination a format cannot hold is refused
with one line before anything is written."""

from __future__ import annotations

import os

import pytest

from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, require_spark
from vyn_testing.job_runs import cells, conn_args, only_error_line, partition_rows, run_job

pytestmark = pytest.mark.servers

ROWS = 2_000
# The texts the rows cycle through; None is a NULL.
TEXTS = ["line\nbreak", "cr\r\nlf", 'say "hi"', '"', '""', "a,b", "", None, "back\\slash", 'end\\"', "\\N",
         " padded ", "\t", "null", "plain", "ünï ✓"]


def _text(dialect: str, value: str | None) -> str:
    """``value`` as an SQL expression built from hex, so no quoting rule of
    either server is in play."""
    if value is None:
        return "NULL"
    hexed = value.encode().hex()
    if dialect == "postgres":
        return f"pg_catalog.convert_from(pg_catalog.decode('{hexed}', 'hex'), 'UTF8')"
    return f"CONVERT(UNHEX('{hexed}') USING utf8mb4)"


def _rows_sql(engine, columns: str) -> str:
    """``SELECT columns FROM`` 1..ROWS as ``i``, for either server."""
    if engine.name == "postgres":
        return f"SELECT {columns} FROM pg_catalog.generate_series(1, {ROWS}) AS g(i)"
    return (f"WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < {ROWS}) "
            f"SELECT {columns} FROM g")


def create_tricky(engine, table: str) -> None:
    """``table``: an integer key, a text cycling through TEXTS, and a
    timestamp with microseconds (NULL in every 7th row)."""
    name = engine.quote(engine.default_schema, table)
    pg = engine.name == "postgres"
    engine.run(f"DROP TABLE IF EXISTS {name}")
    engine.run(f"CREATE TABLE {name} (id integer PRIMARY KEY, note {'text' if pg else 'TEXT'}, "
               f"at {'timestamptz' if pg else 'DATETIME(6)'}){'' if pg else ' CHARACTER SET utf8mb4'}")
    if not pg:
        engine.run(f"SET SESSION max_recursive_iterations = {ROWS}")  # for _rows_sql
    cases = " ".join(f"WHEN {k} THEN {_text(engine.name, v)}" for k, v in enumerate(TEXTS))
    start = ("timestamptz '2024-03-01 12:00:00.123456+00' + i * interval '1.000001 second'" if pg
             else "TIMESTAMP '2024-03-01 12:00:00.123456' + INTERVAL i * 1000001 MICROSECOND")
    engine.run(f"INSERT INTO {name} (id, note, at) "
               + _rows_sql(engine, f"i, CASE i % {len(TEXTS)} {cases} END, "
                                   f"CASE WHEN i % 7 = 0 THEN NULL ELSE {start} END"))


@pytest.fixture
def tricky(engine):
    """Each engine in turn with its tricky table."""
    create_tricky(engine, "tricky")
    yield engine
    engine.run(f"DROP TABLE IF EXISTS {engine.quote(engine.default_schema, 'tricky')}")


def _job(engine, table: str, out, *args: str):
    return run_job(*conn_args(engine.settings()), "--table", table, "--partitions", "3", "--output", str(out),
                   *args)


def read_back(spark, engine, table: str, out, fmt: str):
    """(the table as Spark reads it from the server, the output as Spark
    reads it with the job's read options for ``fmt``), each ordered by id."""
    from jobs.partitioned_read.output import READ_OPTIONS

    url, properties = engine.jdbc()
    source = spark.read.jdbc(url, engine.quote(engine.default_schema, table), properties=properties)
    back = spark.read.format(fmt).schema(source.schema).options(**READ_OPTIONS.get(fmt, {})).load(str(out))
    return source.orderBy("id").collect(), back.orderBy("id").collect()


def _check_counted(proc, out, fmt: str) -> None:
    assert proc.returncode == 0, proc.stderr
    assert "warning:" not in proc.stdout + proc.stderr, proc.stdout + proc.stderr
    assert cells(proc.stdout)["total"][:2] == [f"{ROWS:,}", "= SELECT count(*)"]
    assert sum(partition_rows(proc.stdout)) == ROWS
    assert all(n.endswith("." + fmt) for n in os.listdir(out) if not n.startswith((".", "_")))


@pytest.mark.spark
@pytest.mark.parametrize("fmt", ["parquet", "orc", "json", "csv"])
def test_every_format_counts_exactly_and_keeps_the_values(pg_engine, spark, tmp_path, fmt):
    require_spark(PG_JAR)
    create_tricky(pg_engine, "tricky")
    out = tmp_path / "out"
    proc = _job(pg_engine, "tricky", out, "--format", fmt)
    _check_counted(proc, out, fmt)
    source, back = read_back(spark, pg_engine, "tricky", out, fmt)
    assert len(source) == ROWS and back == source


@pytest.mark.spark
def test_csv_counts_exactly_under_a_lock_and_without_a_snapshot(tricky, spark, tmp_path):
    """The other consistencies: a lock on MariaDB, none on PostgreSQL (where
    a miscount was a false "table changed" warning with exit 0)."""
    require_spark(PG_JAR, MARIADB_JAR)
    engine = tricky
    out = tmp_path / "out"
    consistency = "lock" if engine.name == "mariadb" else "none"
    proc = _job(engine, "tricky", out, "--format", "csv", "--consistency", consistency)
    _check_counted(proc, out, "csv")
    source, back = read_back(spark, engine, "tricky", out, "csv")
    assert back == source


def _one_column(engine, table: str, nullable: bool) -> None:
    """``table``: one text column, ROWS rows, a tenth of them NULL (or, NOT
    NULL, the empty string), a tenth holding a newline."""
    name = engine.quote("public", table)
    engine.run(f"DROP TABLE IF EXISTS {name}")
    engine.run(f"CREATE TABLE {name} (note text{'' if nullable else ' NOT NULL'})")
    missing = "NULL" if nullable else "''"
    engine.run(f"INSERT INTO {name} " + _rows_sql(
        engine, f"CASE WHEN i % 10 = 0 THEN {missing} WHEN i % 10 = 1 THEN 'a' || pg_catalog.chr(10) || 'b' "
                f"ELSE 'n' || i::text END"))


@pytest.mark.spark
@pytest.mark.parametrize("args, dictionary", [([], False),
                                              (["--conf", "spark.hadoop.parquet.enable.dictionary=true"], True)],
                         ids=["job's", "the user's"])
def test_parquet_is_written_without_dictionaries_unless_the_user_asks(pg_engine, tmp_path, args, dictionary):
    # Spark's Parquet writes took 0.67x-0.77x the time without them (docs/job.md).
    import pyarrow.parquet as pq  # type: ignore[import-untyped]

    require_spark(PG_JAR)
    create_tricky(pg_engine, "tricky")
    out = tmp_path / "out"
    proc = _job(pg_engine, "tricky", out, *args)
    _check_counted(proc, out, "parquet")
    files = [pq.ParquetFile(out / n).metadata for n in os.listdir(out) if n.endswith(".parquet")]
    found = {m.row_group(g).column(c).has_dictionary_page
             for m in files for g in range(m.num_row_groups) for c in range(m.num_columns)}
    if dictionary:
        assert True in found  # the user's setting holds
    else:
        assert found == {False}


@pytest.mark.spark
@pytest.mark.parametrize("fmt, nullable", [("json", True), ("parquet", True), ("csv", False)])
def test_one_column_tables_are_counted_exactly(pg_engine, spark, tmp_path, fmt, nullable):
    require_spark(PG_JAR)
    _one_column(pg_engine, "solo", nullable)
    out = tmp_path / "out"
    proc = _job(pg_engine, "solo", out, "--format", fmt, "--partitions", "1")
    _check_counted(proc, out, fmt)
    from jobs.partitioned_read.output import READ_OPTIONS

    url, properties = pg_engine.jdbc()
    source = spark.read.jdbc(url, pg_engine.quote("public", "solo"), properties=properties)
    back = spark.read.format(fmt).schema(source.schema).options(**READ_OPTIONS.get(fmt, {})).load(str(out))
    assert sorted(back.collect(), key=repr) == sorted(source.collect(), key=repr)


@pytest.mark.spark
@pytest.mark.parametrize("columns, line", [
    # A NULL row of a one-column table would be a blank line, which Spark's writer leaves out.
    ("note text", "error: --format csv cannot hold public.lossy: its one column note holds NULLs, and a NULL "
                  "row of a one-column CSV file is a blank line, which CSV writers and readers leave out; use "
                  "--format parquet or orc"),
    ("id integer, data bytea", "error: --format csv cannot hold the column data of public.lossy (binary): "
                               "CSV has no form for binary, array, map or struct values; use --format "
                               "parquet or orc"),
    ("id integer, tags integer[]", "error: --format csv cannot hold the column tags of public.lossy "
                                   "(array<int>): CSV has no form for binary, array, map or struct values; "
                                   "use --format parquet or orc"),
])
def test_csv_refuses_what_it_cannot_hold(pg_engine, tmp_path, columns, line):
    require_spark(PG_JAR)
    name = pg_engine.quote("public", "lossy")
    pg_engine.run(f"DROP TABLE IF EXISTS {name}")
    pg_engine.run(f"CREATE TABLE {name} ({columns})")
    pg_engine.run(f"INSERT INTO {name} DEFAULT VALUES")
    out = tmp_path / "out"
    proc = _job(pg_engine, "lossy", out, "--format", "csv")
    assert proc.returncode == 2, proc.stderr
    assert only_error_line(proc) == line
    assert not out.exists() and os.listdir(tmp_path) == []  # nothing written, no staging left
