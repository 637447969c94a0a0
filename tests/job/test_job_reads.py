"""The main job's reads, run as a user runs it: the embedded server's demo
table, and tables of the shapes users have on PostgreSQL and MariaDB; every
row read once, the total checked against SELECT count(*)."""

from __future__ import annotations

import os
import re

import pytest

from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, require_spark
from vyn_testing.job_runs import cells, conn_args, data_dir, partition_rows, processes_mentioning, run_job
from vyn_testing.tables import SHAPES, create_shape, quoted

ROWS = 20_000


@pytest.mark.spark
def test_main_job_with_embedded_server():
    require_spark(PG_JAR)
    proc = run_job("--rows", str(ROWS), "--partitions", "4")
    assert proc.returncode == 0, proc.stderr
    table = cells(proc.stdout)
    assert re.fullmatch(r"jdbc:postgresql://127\.0\.0\.1:\d+/vyn_demo", table["JDBC URL"][0])
    assert table["property password"] == ["****"]
    assert table["property driver"] == ["org.postgresql.Driver"]
    # In the job's snapshot 4 key ranges would read more than one scan.
    assert table["partition column"][0].startswith("ctid")
    assert table["bounds"] == ["the table's pages, cut into 4 ranges"]
    assert table["partitions"] == ["4 (given)"]
    counts = partition_rows(proc.stdout)
    assert len(counts) == 4 and all(c > 0 for c in counts) and sum(counts) == ROWS
    assert {table[f"partition {i}"][3] for i in range(4)} == {"driver"}  # local[*]: the driver reads
    assert table["total"] == [f"{ROWS:,}", "= SELECT count(*)", "", ""]
    assert "Traceback" not in proc.stderr and "error:" not in proc.stderr
    # The server is gone, and so is its data directory.
    directory = data_dir(proc.stderr)
    assert not os.path.exists(directory) and not processes_mentioning(directory)


@pytest.fixture
def mariadb_profile(mariadb_engine, tmp_path):
    """profile(**read_options) -> a profile file for the test MariaDB, whose
    e2e_orders table has 5,000 rows."""
    mariadb_engine.adapter.execute("DROP TABLE IF EXISTS vyn_test.e2e_orders", fetch=False)
    mariadb_engine.adapter.execute("CREATE TABLE vyn_test.e2e_orders (order_id integer PRIMARY KEY, "
                                   "amount decimal(10, 2), placed datetime)", fetch=False)
    mariadb_engine.adapter.execute("INSERT INTO vyn_test.e2e_orders SELECT seq, IF(seq % 7 = 0, NULL, seq / 10), "
                                   "NOW() FROM seq_1_to_5000", fetch=False)

    def profile(**read: str) -> str:
        path = tmp_path / "mariadb.toml"
        s = mariadb_engine.server
        lines = ['type = "mysql"', f'host = "{s.host}"', f"port = {s.port}", f'database = "{s.database}"',
                 f'user = "{s.user}"', f'password = "{s.password}"', "", "[read]", 'table = "e2e_orders"']
        lines += [f"{k} = {v!r}".replace("'", '"') for k, v in read.items()]
        path.write_text("\n".join(lines) + "\n")
        path.chmod(0o600)
        return str(path)

    yield profile
    mariadb_engine.adapter.execute("DROP TABLE IF EXISTS vyn_test.e2e_orders", fetch=False)


@pytest.mark.servers
@pytest.mark.spark
def test_main_job_reads_mariadb_from_a_profile(mariadb_profile):
    require_spark(MARIADB_JAR)
    proc = run_job("--profile", mariadb_profile(jdbc_jar=MARIADB_JAR, jdbc_driver="org.mariadb.jdbc.Driver",
                                                partitions=3))
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.count("warning:") == 0
    table = cells(proc.stdout)
    assert table["JDBC URL"][0].startswith("jdbc:mysql://127.0.0.1:")
    assert table["property driver"] == ["org.mariadb.jdbc.Driver (module: com.mysql.cj.jdbc.Driver)"]
    assert table["partition column"][0].startswith("order_id")
    assert table["partitions"] == ["3 (given)"]
    assert sum(partition_rows(proc.stdout)) == 5000
    assert table["total"] == ["5,000", "= SELECT count(*)", "", ""]


@pytest.mark.servers
@pytest.mark.spark
def test_a_mysql_read_without_a_jar_takes_debians_mariadb_driver(mariadb_profile):
    require_spark(MARIADB_JAR)
    env = {k: v for k, v in os.environ.items() if k != "VYN_JDBC_JAR"}
    # No network: Maven coordinates could not be fetched, so none may be asked for.
    proc = run_job("--profile", mariadb_profile(partitions=2), env={**env, "http_proxy": "http://127.0.0.1:9",
                                                                    "https_proxy": "http://127.0.0.1:9"})
    assert proc.returncode == 0, proc.stderr
    table = cells(proc.stdout)
    assert table["JDBC driver"] == [f"{MARIADB_JAR} (Debian package)"]
    assert table["property driver"] == ["org.mariadb.jdbc.Driver (module: com.mysql.cj.jdbc.Driver)"]
    assert table["total"] == ["5,000", "= SELECT count(*)", "", ""]


# -- table shapes ---------------------------------------------------------------

PROGRESS_LINE = re.compile(r"\[\s*\d+\.\ds\] \S")

# What the plan must say for a shape, where the planner's rules fix it.
METHODS = {"timestamp": "predicates", "date": "predicates", "long-tailed key": "predicates",
           "empty": "single", "column-less": "single", "integer key": "stride"}
# The partition count where it is not the one given, and why.
LABELS = {"empty": "1 (4 given; the table is empty: one partition reads it)",
          "column-less": "1 (4 given; no column to split on: one partition reads the whole table)"}


@pytest.fixture
def server(engine):
    """(settings, schema, dialect, extra job arguments, adapter) of a test server."""
    if engine.name == "postgres":
        require_spark(PG_JAR)
        extra = []
    else:
        require_spark(MARIADB_JAR)
        extra = ["--jdbc-jar", MARIADB_JAR, "--jdbc-driver", "org.mariadb.jdbc.Driver"]
    return engine.settings(), engine.default_schema, engine.type, extra, engine.adapter


@pytest.mark.servers
@pytest.mark.spark
@pytest.mark.parametrize("shape", list(SHAPES))
def test_every_table_shape_reads_every_row_once(server, shape):
    settings, schema, dialect, extra, adapter = server
    shape_def = SHAPES[shape]
    name = create_shape(adapter, dialect, schema, shape_def)
    try:
        # In a snapshot PostgreSQL splits a column-less table by blocks; this
        # case is the plan without a column, outside a snapshot.
        plain = ("--consistency", "none") if shape == "column-less" and settings["type"] == "postgres" else ()
        proc = run_job(*conn_args(settings), "--table", shape_def.table, "--partitions", "4", *extra, *plain)
    finally:
        adapter.execute(f"DROP TABLE IF EXISTS {name}", fetch=False)
    assert proc.returncode == 0, proc.stderr
    assert all(PROGRESS_LINE.match(line) for line in proc.stderr.splitlines()), proc.stderr
    table = cells(proc.stdout)
    assert table["table"][0].startswith(f"{name} ({shape_def.rows:,} rows")
    # In the job's PostgreSQL snapshot 4 key ranges read more than one scan:
    # a table with rows is read by block ranges.
    blocks = settings["type"] == "postgres" and shape_def.column is not None and shape_def.rows > 0
    if shape_def.column is None:
        assert table["partition column"] == ["(none)"]
    else:
        assert table["partition column"][0].split(" ")[0] == ("ctid" if blocks else shape_def.column)
    assert table["kind"] == ["block" if blocks else shape_def.kind or "-"]
    if shape in METHODS:
        assert table["method"][0].startswith(("predicates" if blocks else METHODS[shape]) + ":")
    assert table["partitions"] == [LABELS.get(shape, "4 (given)")]
    counts = partition_rows(proc.stdout)
    assert len(counts) == (1 if METHODS.get(shape) == "single" else 4)
    assert sum(counts) == shape_def.rows
    assert table["total"] == [f"{shape_def.rows:,}", "= SELECT count(*)", "", ""]


# Columns Spark's own type mapping fails on (PostgreSQL's unconstrained
# numeric past DECIMAL(38,18)) or changes (TIME, wide decimals), per dialect:
# (DDL of the columns, the SELECT list that fills them from the key k).
LOAD_TABLES = {
    "postgres": ("amount numeric, span time",
                 "CASE WHEN k % 2 = 0 THEN 1e30 ELSE 'NaN' END, '23:59:59.999999'"),
    "mysql": ("amount decimal(65,30), span time(6)",
              "'12345678901234567890123456789012345.123456789012345678901234567890', '838:59:59.5'"),
}


@pytest.mark.servers
@pytest.mark.spark
def test_a_table_of_columns_spark_cannot_load_as_they_are_reads_whole(server):
    settings, schema, dialect, extra, adapter = server
    columns, values = LOAD_TABLES[dialect]
    rows = 1000
    table = "vyn_load_types_job"
    name = quoted(dialect, schema, table)
    numbers = "generate_series(1, 1000) AS s(k)" if dialect == "postgres" else "(SELECT seq AS k FROM seq_1_to_1000) AS s"
    adapter.execute(f"DROP TABLE IF EXISTS {name}", fetch=False)
    adapter.execute(f"CREATE TABLE {name} (k integer PRIMARY KEY, {columns})", fetch=False)
    try:
        adapter.execute(f"INSERT INTO {name} SELECT k, {values} FROM {numbers}", fetch=False)
        proc = run_job(*conn_args(settings), "--table", table, "--partitions", "2", *extra)
    finally:
        adapter.execute(f"DROP TABLE IF EXISTS {name}", fetch=False)
    assert proc.returncode == 0, proc.stderr
    table_cells = cells(proc.stdout)
    assert table_cells["column types"] == ["`amount` STRING, `span` STRING (customSchema)"]
    assert table_cells["total"] == [f"{rows:,}", "= SELECT count(*)", "", ""]
    assert sum(partition_rows(proc.stdout)) == rows
    notes = [line for line in proc.stdout.splitlines() if line.startswith("note: ")]
    for column in ("amount", "span"):
        assert sum(f'Column "{column}" (' in n and "is read as STRING" in n for n in notes) == 1, notes
