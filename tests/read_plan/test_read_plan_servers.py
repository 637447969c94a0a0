"""plan_read against real PostgreSQL and MariaDB servers, and the Spark
reads its plans drive through the real JDBC drivers.

Each engine gets a schema (a database on MariaDB) of test tables with
fresh statistics; each table is planned for 8 partitions and read by a
Spark local[4] session (tests/spark_reads.py), which must see every row
exactly once.  Under CI=true nothing here skips.
"""

from __future__ import annotations

import dataclasses
from typing import Callable

import pytest

import vyn.compute.jdbc_utils as ju
from vyn.compute.read_plan import plan_read
from vyn_testing.fakes import Spy
from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, engine_for, require_spark, tables_per_engine
from vyn_testing.tables import PLANNING_SHAPES, SHAPES, create_shape, rows_per_partition
from spark_reads import SparkReader

pytestmark = pytest.mark.servers

SCHEMA = "vyn_read_plan"
PARTITIONS = 8
ROWS = 20_000
TAIL_ROWS = 40_000  # 1% of them far out: ids near 10^9
BUDGET = PARTITIONS + 5


def create(engine, table: str, columns: str, select: str | None, rows: int) -> None:
    target = engine.quote(SCHEMA, table)
    engine.run(f"CREATE TABLE {target} ({columns})")
    if select:
        engine.run(f"INSERT INTO {target} SELECT {select} FROM {SQL[engine.name]['rows'].format(n=rows)}")
    engine.analyze(SCHEMA, table)


PG_SQL = {
    "rows": "generate_series(1, {n}) AS s(g)",
    "key": "'k' || g",
    "tail": "CASE WHEN g % 100 = 0 THEN 1000000000 + g * 1000 ELSE g END",
    # Minutes apart early on, then days apart: most rows in the first weeks.
    "bunched_ts": "TIMESTAMP '2024-01-01' + (g * g / 20000.0) * INTERVAL '1 minute'",
    "aware_ts": "TIMESTAMPTZ '2024-01-01 00:00:00+05' + g * INTERVAL '17 minutes'",
    "date": "DATE '2000-01-01' + (g % 3000)",
    "nullable": "CASE WHEN g % 10 < 3 THEN NULL ELSE g % 997 END",
    "ts_type": "timestamp", "tstz_type": "timestamptz", "text_type": "text",
}
MARIADB_SQL = {
    "rows": "(SELECT seq AS g FROM seq_1_to_{n}) AS s",
    "key": "CONCAT('k', g)",
    "tail": "IF(g % 100 = 0, 1000000000 + g * 1000, g)",
    "bunched_ts": "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (g * g DIV 20000) MINUTE",
    "aware_ts": "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (g * 17) MINUTE",
    "date": "DATE '2000-01-01' + INTERVAL (g % 3000) DAY",
    "nullable": "IF(g % 10 < 3, NULL, g % 997)",
    "ts_type": "datetime(6)", "tstz_type": "timestamp(6) NULL", "text_type": "varchar(40)",
}
SQL = {"postgres": PG_SQL, "mariadb": MARIADB_SQL}

# name -> (columns, select, rows, key column, expected (column, rule, kind, method))
# Columns and selects are templates: {q:name} quotes a name, {sql} names
# the engine's expressions.
CASES = {
    "integer_key": ("{q[id]} bigint PRIMARY KEY, {q[label]} {s[text_type]}", "g, 'x'", ROWS, "id",
                    ("id", "primary key", "integer", "stride")),
    "long_tail": ("{q[id]} bigint PRIMARY KEY, {q[label]} {s[text_type]}", "{s[tail]}, 'x'", TAIL_ROWS, "id",
                  ("id", "primary key", "integer", "predicates")),
    "only_timestamp": ("{q[k]} varchar(20) NOT NULL, {q[at]} {s[ts_type]}", "{s[key]}, {s[bunched_ts]}", ROWS,
                       "k", ("at", "date/timestamp", "timestamp", "predicates")),
    "time_zone": ("{q[k]} varchar(20) NOT NULL, {q[at]} {s[tstz_type]}", "{s[key]}, {s[aware_ts]}", ROWS,
                  "k", ("at", "date/timestamp", "timestamp", "predicates")),
    "only_date": ("{q[k]} varchar(20) NOT NULL, {q[day]} date", "{s[key]}, {s[date]}", ROWS, "k",
                  ("day", "date/timestamp", "date", "predicates")),
    "nulls": ("{q[k]} varchar(20) NOT NULL, {q[qty]} integer", "{s[key]}, {s[nullable]}", ROWS, "k",
              ("qty", "integer", "integer", None)),
    # A text key is split in its collation, where an unindexed time is not.
    "text_key": ("{q[k]} varchar(20) PRIMARY KEY, {q[at]} {s[ts_type]}", "{s[key]}, {s[bunched_ts]}", ROWS, "k",
                 ("k", "primary key", "key", "predicates")),
    "no_rows": ("{q[id]} integer PRIMARY KEY", None, 0, "id", ("id", "primary key", "integer", "single")),
    "no_usable_column": ("{q[k]} varchar(20) NOT NULL, {q[amount]} numeric(10, 2)", "{s[key]}, g / 7",
                         ROWS, "k", (None, None, None, "single")),
}
HOSTILE_TABLE = "we\"ird o'brien $$x `b` [c] \\ é"
HOSTILE_COLUMN = "c\"ol'um`n \\ é_id"


class _Quoted(dict):
    def __init__(self, quote: Callable[[str], str]) -> None:
        super().__init__()
        self.quote = quote

    def __missing__(self, key: str) -> str:
        return self.quote(key)


def _build(engine) -> None:
    q, sql = _Quoted(engine.quote), SQL[engine.name]
    for name, (columns, select, rows, _, _) in CASES.items():
        create(engine, name, columns.format(q=q, s=sql), select and select.format(q=q, s=sql), rows)
    create(engine, HOSTILE_TABLE, f"{q[HOSTILE_COLUMN]} integer PRIMARY KEY, {q['note']} {sql['text_type']}",
           "g * 3, 'x'", ROWS)


postgres_tables, mariadb_tables, engine, postgres, mariadb = tables_per_engine(SCHEMA, _build)


@pytest.fixture(scope="module")
def spark():
    require_spark(PG_JAR, MARIADB_JAR)
    reader = SparkReader([PG_JAR, MARIADB_JAR])
    yield reader
    reader.close()


def _plan(engine, table: str, **options):
    spy = Spy(engine.adapter)
    plan = plan_read(spy, SCHEMA, table, num_partitions=PARTITIONS, **options)
    assert len(spy.statements) <= BUDGET, spy.statements
    return plan


@pytest.mark.spark
@pytest.mark.parametrize("case", list(CASES))
def test_spark_reads_every_row_exactly_once(engine, spark, case):
    url, properties = engine.jdbc()
    columns, select, rows, key, (column, rule, kind, method) = CASES[case]
    plan = _plan(engine, case)
    assert (plan.column, plan.rule, plan.kind) == (column, rule, kind)
    if method is not None:
        assert plan.method == method
    # InnoDB's TABLE_ROWS comes from sampled pages: within a quarter, not a tenth.
    margin = 0.25 if engine.name == "mariadb" else 0.1
    assert plan.estimated_rows is not None and abs(plan.estimated_rows - rows) <= rows * margin
    read = spark.read(url, plan.table, plan.jdbc_kwargs(properties), key)
    assert len(read["partitions"]) == plan.num_partitions
    assert read["rows"] == read["keys"] == engine.count(SCHEMA, case) == rows
    if plan.method != "single":
        assert plan.num_partitions > 1 and min(read["partitions"]) > 0


@pytest.mark.spark
def test_hostile_names_plan_and_read(engine, spark):
    url, properties = engine.jdbc()
    plan = _plan(engine, HOSTILE_TABLE)
    assert (plan.column, plan.rule) == (HOSTILE_COLUMN, "primary key")
    assert plan.table == f"{engine.quote(SCHEMA)}.{engine.quote(HOSTILE_TABLE)}"
    read = spark.read(url, plan.table, plan.jdbc_kwargs(properties), HOSTILE_COLUMN)
    assert read["rows"] == read["keys"] == ROWS
    assert plan.num_partitions == len(read["partitions"]) > 1


@pytest.mark.spark
def test_long_tail_is_balanced_where_strides_are_not(engine, spark, capsys):
    url, properties = engine.jdbc()
    plan = _plan(engine, "long_tail")
    balanced = spark.read(url, plan.table, plan.jdbc_kwargs(properties), "id")["partitions"]
    strides = spark.read(url, plan.table,
                         {"column": "id", "lowerBound": plan.lower_bound, "upperBound": plan.upper_bound,
                          "numPartitions": PARTITIONS, "properties": properties}, "id")["partitions"]
    mean = TAIL_ROWS / PARTITIONS
    assert len(balanced) == PARTITIONS and max(balanced) <= 1.3 * mean
    assert max(strides) > TAIL_ROWS / 2
    with capsys.disabled():
        print(f"\n{engine.name} long tail, {PARTITIONS} partitions: largest/mean "
              f"{max(balanced) / mean:.3f} planned, {max(strides) / mean:.3f} equal strides")


def test_postgres_rows_grow_with_the_table_between_analyzes(postgres):
    adapter = postgres.adapter
    target = f"{SCHEMA}.grown"
    adapter.execute(f"CREATE TABLE {target} (id integer) WITH (autovacuum_enabled = false)", fetch=False)
    adapter.execute(f"INSERT INTO {target} SELECT g FROM generate_series(1, 10000) AS s(g)", fetch=False)
    adapter.execute(f"ANALYZE {target}", fetch=False)
    adapter.execute(f"INSERT INTO {target} SELECT g FROM generate_series(10001, 30000) AS s(g)", fetch=False)
    plan = plan_read(adapter, SCHEMA, "grown", rows_per_partition=5_000)
    assert abs(plan.estimated_rows - 30_000) < 1_500 and plan.num_partitions >= 6
    # The 20,000 new ids lie past what ANALYZE saw: the plan still splits
    # the rows evenly.
    plan = plan_read(adapter, SCHEMA, "grown", num_partitions=PARTITIONS)
    assert plan.method == "stride" and plan.estimated_skew <= 1.25


def test_missing_table_and_column(engine):
    from vyn_common.exceptions import VynRuntimeError

    with pytest.raises(VynRuntimeError) as caught:
        plan_read(engine.adapter, SCHEMA, "no such table")
    assert str(caught.value) == f"Table {SCHEMA}.no such table not found"
    with pytest.raises(VynRuntimeError) as caught:
        plan_read(engine.adapter, SCHEMA, "integer_key", column="nope")
    assert str(caught.value) == f"Column 'nope' not found in {SCHEMA}.integer_key"


def test_given_column_in_another_case(engine):
    from vyn_common.exceptions import VynRuntimeError

    if engine.name == "mariadb":  # MariaDB's column names ignore case
        assert plan_read(engine.adapter, SCHEMA, "integer_key", column="ID").column == "id"
    else:
        with pytest.raises(VynRuntimeError):
            plan_read(engine.adapter, SCHEMA, "integer_key", column="ID")


def _counts_per_condition(engine, plan) -> list[int]:
    """Rows each condition of a plan selects, counted by the server."""
    return [engine.adapter.execute(f"SELECT count(*) FROM {plan.table} WHERE {c}")[1].rows[0][0]
            for c in plan.predicates]


@pytest.mark.parametrize("column_type, value", [
    ("date", "DATE '2000-01-01' + g"),
    ("timestamp", "TIMESTAMP '2000-01-01' + g * INTERVAL '1 hour'"),
    ("timestamptz", "TIMESTAMPTZ '2000-01-01 00:00+02' + g * INTERVAL '1 hour'"),
])
@pytest.mark.parametrize("analyzed", [True, False], ids=["statistics", "walked"])
def test_postgres_infinite_values_are_read_once(postgres, column_type, value, analyzed):
    # Infinities cannot be loaded by the driver: the bounds and steps skip
    # them, and the first and last conditions still take them.
    table = f"inf_{column_type}_{analyzed}".lower()
    target = f"{SCHEMA}.{table}"
    postgres.adapter.execute(f"CREATE TABLE {target} (at {column_type} PRIMARY KEY)"
                             " WITH (autovacuum_enabled = false)", fetch=False)
    postgres.adapter.execute(f"INSERT INTO {target} SELECT {value} FROM generate_series(1, 4000) AS s(g)"
                             f" UNION ALL VALUES ('infinity'::{column_type}), ('-infinity')", fetch=False)
    if analyzed:
        postgres.adapter.execute(f"ANALYZE {target}", fetch=False)
    plan = _plan(postgres, table)
    assert plan.method == "predicates" and plan.num_partitions == PARTITIONS
    counts = _counts_per_condition(postgres, plan)
    assert sum(counts) == 4002 and min(counts) > 0


@pytest.mark.spark
def test_hostile_column_of_a_dense_key_reads_once(engine, spark):
    url, properties = engine.jdbc()
    # A dense key is planned as strides where Spark quotes the column
    # itself; its quoting must hold for the name too.
    table = "dense hostile"
    create(engine, table, f"{engine.quote(HOSTILE_COLUMN)} integer PRIMARY KEY", "g", ROWS)
    plan = _plan(engine, table)
    assert plan.column == HOSTILE_COLUMN
    read = spark.read(url, plan.table, plan.jdbc_kwargs(properties), HOSTILE_COLUMN)
    assert read["rows"] == read["keys"] == ROWS
    assert plan.num_partitions == len(read["partitions"]) > 1


@pytest.mark.parametrize("column_type", ["date", "datetime"])
def test_mariadb_zero_dates_are_read_once(mariadb, column_type):
    # The driver gives '0000-00-00' back as text: the bounds look past such
    # dates, and the first condition still takes them (they sort first).
    table = f"zero_{column_type}"
    target = f"{SCHEMA}.{table}"
    mariadb.adapter.execute("SET SESSION sql_mode = ''", fetch=False)
    try:
        mariadb.adapter.execute(f"CREATE TABLE {target} (at {column_type})", fetch=False)
        mariadb.adapter.execute(f"INSERT INTO {target} SELECT IF(seq % 10 = 0, '0000-00-00',"
                                " '2000-01-01' + INTERVAL seq DAY) FROM seq_1_to_4000", fetch=False)
    finally:
        mariadb.adapter.execute("SET SESSION sql_mode = DEFAULT", fetch=False)
    mariadb.adapter.execute(f"ANALYZE TABLE {target} PERSISTENT FOR ALL", fetch=False)
    plan = _plan(mariadb, table)
    assert plan.method == "predicates" and plan.num_partitions == PARTITIONS
    counts = _counts_per_condition(mariadb, plan)
    assert sum(counts) == 4000 and min(counts) > 0


# shape -> the rule that chooses its column
PLANNING_RULES = {"order lines": "primary key", "composite key, skewed leader": "primary key",
                  "grown after analyze": "index",
                  "sparse key thinned": "primary key", "bunched times unread": "date/timestamp"}
DIALECT = {"postgres": "postgres", "mariadb": "mysql"}


@pytest.fixture(scope="module")
def plain_mariadb(request, mariadb_tables):
    """A MariaDB user as most are: all rights on the schema, none on mysql.*."""
    hosts = ("localhost", "127.0.0.1")
    with engine_for(request, "mariadb") as setup:
        for h in hosts:
            setup.run(f"CREATE USER IF NOT EXISTS 'plain'@'{h}' IDENTIFIED BY 'plain'")
            setup.run(f"GRANT ALL PRIVILEGES ON {SCHEMA}.* TO 'plain'@'{h}'")
        adapter = setup.connect(user="plain", password="plain", database=SCHEMA)
        try:
            yield adapter
        finally:
            adapter.close()
            for h in hosts:
                setup.run(f"DROP USER IF EXISTS 'plain'@'{h}'")


@pytest.mark.parametrize("partitions", [8, 64])
@pytest.mark.parametrize("shape", list(PLANNING_SHAPES))
def test_planning_shapes_read_balanced_and_estimated(engine, request, shape, partitions):
    # Each row is read once, the largest partition within 1.3x of the mean,
    # and estimated_skew within 25% of it, on the shapes where an unindexed
    # column, stale statistics or unreadable ones used to lose the balance.
    s = PLANNING_SHAPES[shape]
    dialect = DIALECT[engine.name]
    create_shape(engine.adapter, dialect, SCHEMA, s)
    unread = s.name == "bunched times unread"
    adapter = request.getfixturevalue("plain_mariadb") if unread and engine.name == "mariadb" else engine.adapter
    spy = Spy(adapter)
    plan = plan_read(spy, SCHEMA, s.table, num_partitions=partitions)
    assert (plan.column, plan.rule, plan.kind) == (s.column, PLANNING_RULES[shape], s.kind)
    assert len(spy.statements) <= partitions + 8, spy.statements
    counts = rows_per_partition(engine.adapter, dialect, plan)
    total = engine.count(SCHEMA, s.table)
    assert sum(counts) == total and len(counts) == plan.num_partitions == partitions
    real = max(counts) * partitions / total
    assert min(counts) > 0 and real <= 1.3, (counts, plan)
    assert plan.estimated_skew is not None and abs(plan.estimated_skew - real) <= 0.25 * real, (real, plan)
    if unread:
        assert any(("GRANT SELECT" if engine.name == "mariadb" else "run ANALYZE") in n for n in plan.notes)
    if shape == "order lines":  # the older function keeps its own rules
        assert ju.auto_detect_partition_column(engine.adapter, SCHEMA, s.table) == "ship_date"


@pytest.mark.parametrize("partitions", [8, 64, 256])
@pytest.mark.parametrize("shape", [s for s in SHAPES if SHAPES[s].column and SHAPES[s].rows])
def test_estimated_skew_is_what_the_plan_reads(engine, shape, partitions):
    # At every partition count, finer than the statistics' buckets too:
    # every partition holds rows, and estimated_skew is within 25% of the
    # largest partition over the mean that the plan really reads (NULLs,
    # which one partition reads, included).
    s = SHAPES[shape]
    dialect = DIALECT[engine.name]
    create_shape(engine.adapter, dialect, SCHEMA, s)
    spy = Spy(engine.adapter)
    plan = plan_read(spy, SCHEMA, s.table, num_partitions=partitions)
    assert len(spy.statements) <= partitions + 8, spy.statements
    counts = rows_per_partition(engine.adapter, dialect, plan)
    assert sum(counts) == s.rows and len(counts) == plan.num_partitions == partitions
    real = max(counts) * partitions / s.rows
    assert min(counts) > 0 and abs(plan.estimated_skew - real) <= 0.25 * real, (real, plan)
    if shape != "NULL-holding":
        assert real <= 1.3, (counts, plan)
    else:
        assert any("NULL" in n for n in plan.notes), plan.notes


@pytest.mark.parametrize("partitions", [8, 64])
@pytest.mark.parametrize("shape", ["timestamp", "date"])
def test_unindexed_column_with_statistics_is_planned_without_reading_the_table(engine, shape, partitions):
    # No index serves the column, so its MIN and MAX would scan the table:
    # fresh statistics of an evenly spread column give the cuts and the
    # ends, and no statement reads the table itself.
    s = SHAPES[shape]
    dialect = DIALECT[engine.name]
    name = create_shape(engine.adapter, dialect, SCHEMA, s)
    spy = Spy(engine.adapter)
    plan = plan_read(spy, SCHEMA, s.table, num_partitions=partitions)
    assert plan.column == s.column and plan.rule == "date/timestamp"
    assert not [sql for sql in spy.statements if name in sql], spy.statements
    counts = rows_per_partition(engine.adapter, dialect, plan)
    assert sum(counts) == s.rows and len(counts) == partitions and min(counts) > 0
    real = max(counts) * partitions / s.rows
    assert real <= 1.3 and abs(plan.estimated_skew - real) <= 0.25 * real, (real, plan)


def test_a_statistics_target_the_note_names_makes_the_pass_needless(postgres):
    # PostgreSQL keeps about 100 buckets: 64 partitions of an uneven key
    # need one pass, and the note says which target would do without it.
    s = SHAPES["long-tailed key"]
    name = create_shape(postgres.adapter, "postgres", SCHEMA, s)
    spy = Spy(postgres.adapter)
    plan = plan_read(spy, SCHEMA, s.table, num_partitions=64)
    assert any("ntile(" in sql for sql in spy.statements)
    assert any("SET STATISTICS 128, then ANALYZE" in n for n in plan.notes), plan.notes
    postgres.run(f'ALTER TABLE {name} ALTER COLUMN "{s.column}" SET STATISTICS 128')
    postgres.run(f"ANALYZE {name}")
    spy = Spy(postgres.adapter)
    plan = plan_read(spy, SCHEMA, s.table, num_partitions=64)
    assert not [sql for sql in spy.statements if name in sql and "min(" not in sql], spy.statements
    counts = rows_per_partition(postgres.adapter, "postgres", plan)
    real = max(counts) * 64 / s.rows
    assert sum(counts) == s.rows and len(counts) == 64 and min(counts) > 0
    assert real <= 1.3 and abs(plan.estimated_skew - real) <= 0.25 * real, (real, plan)


def test_one_pass_over_a_large_table_sorts_a_sample(engine, request):
    # Far more rows than the tiles need: the pass tiles a random sample,
    # whose cuts still read within 1.3x of the mean, and says so honestly.
    s = dataclasses.replace(PLANNING_SHAPES["bunched times unread"], rows=100_000, table="bunched_large")
    dialect = DIALECT[engine.name]
    create_shape(engine.adapter, dialect, SCHEMA, s)
    adapter = request.getfixturevalue("plain_mariadb") if engine.name == "mariadb" else engine.adapter
    spy = Spy(adapter)
    plan = plan_read(spy, SCHEMA, s.table, num_partitions=PARTITIONS)
    assert any("random()" in sql.lower() or "rand()" in sql.lower() for sql in spy.statements), spy.statements
    counts = rows_per_partition(engine.adapter, dialect, plan)
    assert sum(counts) == s.rows and len(counts) == PARTITIONS and min(counts) > 0
    real = max(counts) * PARTITIONS / s.rows
    assert real <= 1.3 and abs(plan.estimated_skew - real) <= 0.25 * real, (real, plan)
