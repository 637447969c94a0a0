"""plan_read on real PostgreSQL and MariaDB over the types and values that
fool a planner: domains whose names look like other types, values the
Python drivers cannot load, and MariaDB histograms of skewed and extreme
columns.  Every plan's conditions are counted by the server itself: every
row once, no partition empty.  Under CI=true nothing here skips.
"""

from __future__ import annotations

import pytest

from vyn.compute.read_plan import plan_read
from vyn_testing.fixtures import engine_for

pytestmark = pytest.mark.servers

SCHEMA = "vyn_plan_types"
PARTITIONS = 5


def _spark_conditions(plan) -> list[str]:
    """The conditions of Spark's JDBC reader for a stride plan."""
    def div(a, b):  # Scala's Long division truncates toward zero
        return int(a / b) if abs(a) < 2**52 else (abs(a) // b) * (1 if a >= 0 else -1)

    lo, hi, n, c = plan.lower_bound, plan.upper_bound, plan.num_partitions, plan.column
    stride = div(hi, n) - div(lo, n)
    ends = [lo + stride * i for i in range(1, n)]
    return ([f"{c} < {ends[0]} OR {c} IS NULL"] + [f"{c} >= {a} AND {c} < {b}" for a, b in zip(ends, ends[1:])]
            + [f"{c} >= {ends[-1]}"])


def counts(adapter, plan) -> list[int]:
    """Rows each partition of the plan reads, counted by the server."""
    if plan.method == "single":
        conditions = ["1 = 1"]
    elif plan.method == "stride":
        conditions = _spark_conditions(plan)
    else:
        conditions = list(plan.predicates)
    return [adapter.execute(f"SELECT count(*) FROM {plan.table} WHERE {c}")[1].rows[0][0] for c in conditions]


def total(adapter, table: str) -> int:
    return adapter.execute(f"SELECT count(*) FROM {table}")[1].rows[0][0]


def check_exact(adapter, plan, rows: int) -> list[int]:
    read = counts(adapter, plan)
    assert sum(read) == rows == total(adapter, plan.table), read
    assert len(read) == plan.num_partitions and min(read) > 0, read
    return read


# ---- PostgreSQL --------------------------------------------------------------

@pytest.fixture(scope="module")
def pg(request):
    """The PostgreSQL engine's adapter, with an empty SCHEMA."""
    with engine_for(request, "postgres") as engine, engine.fresh_schema(SCHEMA):
        yield engine.adapter


def _pg_table(pg, table: str, column_type: str, values: str, extra: tuple[str, ...] = (), rows: int = 4000,
              analyze: bool = True) -> str:
    name = f"{SCHEMA}.{table}"
    pg.execute(f"DROP TABLE IF EXISTS {name}", fetch=False)
    pg.execute(f"CREATE TABLE {name} (c {column_type})", fetch=False)
    pg.execute(f"INSERT INTO {name} SELECT {values} FROM generate_series(1, {rows}) AS s(g)", fetch=False)
    for value in extra:
        pg.execute(f"INSERT INTO {name} VALUES ({value})", fetch=False)
    if analyze:
        pg.execute(f"ANALYZE {name}", fetch=False)
    return name


DOMAINS = {
    # name -> (CREATE DOMAIN / TYPE, values over g, extra rows, kind)
    "mydate": ("CREATE DOMAIN {s}.mydate AS integer", "g * g", (), "integer"),
    "mytimestamp": ("CREATE DOMAIN {s}.mytimestamp AS bigint", "g::bigint * g * g", (), "integer"),
    "tsint": ("CREATE DOMAIN {s}.tsint AS timestamptz CHECK (VALUE > '1900-01-01')",
              "TIMESTAMPTZ '2024-01-01 00:00+00' + g * g * INTERVAL '1 second'", ("'infinity'",),
              "timestamp"),
    # A domain over a domain over date, named like an integer key.
    "day_id": ("CREATE DOMAIN {s}.day_base AS date; CREATE DOMAIN {s}.day_id AS {s}.day_base",
               "DATE '2000-01-01' + g * g / 100", ("'infinity'",), "date"),
}


class TestPostgresTypes:
    @pytest.mark.parametrize("domain", list(DOMAINS))
    def test_domains_are_classified_by_their_base_type(self, pg, domain):
        create, values, extra, kind = DOMAINS[domain]
        for statement in create.format(s=SCHEMA).split("; "):
            pg.execute(statement, fetch=False)
        _pg_table(pg, f"of_{domain}", f"{SCHEMA}.{domain}", values, extra)
        plan = plan_read(pg, SCHEMA, f"of_{domain}", num_partitions=PARTITIONS)
        assert (plan.column, plan.kind, plan.column_type) == ("c", kind, f"{SCHEMA}.{domain}")
        assert plan.method != "single"
        check_exact(pg, plan, 4000 + len(extra))

    def test_a_type_of_no_known_base_is_passed_over(self, pg):
        # An enum named like a timestamp holds nothing the planner can split.
        pg.execute(f"CREATE TYPE {SCHEMA}.created_timestamp AS ENUM ('a', 'b')", fetch=False)
        name = f"{SCHEMA}.enum_and_int"
        pg.execute(f"CREATE TABLE {name} (e {SCHEMA}.created_timestamp, n integer)", fetch=False)
        pg.execute(f"INSERT INTO {name} SELECT 'a', g FROM generate_series(1, 4000) AS s(g)", fetch=False)
        pg.execute(f"ANALYZE {name}", fetch=False)
        plan = plan_read(pg, SCHEMA, "enum_and_int", num_partitions=PARTITIONS)
        assert (plan.column, plan.kind) == ("n", "integer")

    @pytest.mark.parametrize("column_type, values, extra, zone", [
        ("date", "DATE '2000-01-01' + g + g * g / 50", ("'0044-03-15 BC'", "'4713-01-01 BC'"), None),
        ("timestamp", "TIMESTAMP '2000-01-01' + g * g * INTERVAL '1 minute'",
         ("'10000-01-01'", "'294276-12-31 23:59:59'", "'0001-01-01'"), None),
        ("timestamptz", "TIMESTAMPTZ '2000-01-01 00:00+00' + g * g * INTERVAL '1 minute'",
         ("'9999-12-31 23:00:00+00'", "'0001-01-01 00:30:00+00'"), "Asia/Tokyo"),
        ("timestamptz", "TIMESTAMPTZ '2000-01-01 00:00+00' + g * g * INTERVAL '1 minute'",
         ("'0001-01-01 02:00:00+00'",), "America/Los_Angeles"),
    ], ids=["bc-date", "year-10000", "east-of-utc", "west-of-utc"])
    @pytest.mark.parametrize("analyzed", [True, False], ids=["statistics", "walked"])
    def test_values_the_driver_cannot_load_are_read_once(self, pg, column_type, values, extra, zone, analyzed):
        table = f"unloadable_{column_type}_{zone or 'utc'}_{analyzed}".replace("/", "_").lower()
        name = f"{SCHEMA}.{table}"
        pg.execute(f"DROP TABLE IF EXISTS {name}", fetch=False)
        # A key without statistics is walked along its index.
        pg.execute(f"CREATE TABLE {name} (c {column_type} PRIMARY KEY) WITH (autovacuum_enabled = false)",
                   fetch=False)
        pg.execute(f"INSERT INTO {name} SELECT {values} FROM generate_series(1, 4000) AS s(g)", fetch=False)
        for value in extra:
            pg.execute(f"INSERT INTO {name} VALUES ({value})", fetch=False)
        pg.execute(f"ANALYZE {name}" if analyzed else f"VACUUM {name}", fetch=False)
        if zone:
            pg.execute(f"SET TIME ZONE '{zone}'", fetch=False)
        try:
            plan = plan_read(pg, SCHEMA, table, num_partitions=PARTITIONS)
            assert plan.method == "predicates" and plan.num_partitions == PARTITIONS
            check_exact(pg, plan, 4000 + len(extra))
        finally:
            pg.execute("RESET TIME ZONE", fetch=False)

    @pytest.mark.parametrize("column_type, extra", [
        ("timestamptz", "'0044-03-15 00:00:00+00 BC'"),
        ("date", "'0044-03-15 BC'"),
        ("timestamp", "'0044-03-15 00:00:00 BC'"),
        ("timestamp", "'10000-01-01 00:00:00'"),
    ], ids=["bc-timestamptz", "bc-date", "bc-timestamp", "year-10000"])
    @pytest.mark.parametrize("column", ["c", None], ids=["given", "chosen"])
    def test_statistics_ends_the_driver_cannot_load(self, pg, column_type, extra, column):
        # No index: the ends of the statistics would stand in for MIN and
        # MAX, but one of them is a value no Python date holds.  MIN and MAX
        # of the loadable values are read instead, and the open first and
        # last conditions take the others.
        table = f"unloadable_ends_{column_type}_{extra[1:5]}"
        _pg_table(pg, table, column_type, f"'2024-01-01'::{column_type} + g * INTERVAL '1 hour'", (extra,))
        plan = plan_read(pg, SCHEMA, table, column=column, num_partitions=PARTITIONS)
        assert (plan.column, plan.method, plan.num_partitions) == ("c", "predicates", PARTITIONS)
        assert plan.lower_bound.year == 2024 and plan.upper_bound.year == 2024
        check_exact(pg, plan, 4001)


    @pytest.mark.parametrize("analyzed", [True, False], ids=["statistics", "none"])
    def test_values_the_driver_cannot_load_at_all(self, pg, analyzed):
        # psycopg reads dates and times in ISO style only.  Cuts from the
        # statistics load no value; without them MIN and MAX must be read,
        # and the plan is one partition, saying why.
        _pg_table(pg, "datestyle", "timestamptz", "TIMESTAMPTZ '2024-01-01 00:00+00' + g * INTERVAL '1 minute'",
                  analyze=analyzed)
        pg.execute("SET DateStyle = 'German'", fetch=False)
        try:
            plan = plan_read(pg, SCHEMA, "datestyle", num_partitions=PARTITIONS)
        finally:
            pg.execute("RESET DateStyle", fetch=False)
        if analyzed:
            assert (plan.column, plan.method) == ("c", "predicates")
            assert plan.notes == (f"Column 'c' has no index: each of the {PARTITIONS} partitions scans all of "
                                  f"{SCHEMA}.datestyle for its range, {PARTITIONS} times the work of one scan; an "
                                  "index on it would let each read its range only.",)
            assert counts(pg, plan) == [4000 // PARTITIONS] * PARTITIONS
        else:
            assert (plan.column, plan.method, plan.num_partitions) == ("c", "single", 1)
            assert len(plan.notes) == 1 and plan.notes[0].startswith("The driver cannot load the values of column 'c'")
            assert "DateStyle" in plan.notes[0]
            assert counts(pg, plan) == [4000]


# ---- MariaDB -------------------------------------------------------------------

@pytest.fixture(scope="module")
def maria(request):
    """The MariaDB engine's adapter, with an empty SCHEMA database."""
    with engine_for(request, "mariadb") as engine, engine.fresh_schema(SCHEMA):
        yield engine.adapter


MIN_DT, MAX_DT = "TIMESTAMP '1000-01-01 00:00:00'", "TIMESTAMP '9999-12-31 23:59:59'"
# name -> (column type, value over seq in 1..10000, partitions a binary histogram can tell apart)
MARIADB_SHAPES = {
    # 30% of the rows at MIN, the rest a minute apart: MIN is a partition
    # of its own and the rest is split four ways.
    "skewed_datetime": ("datetime", "IF(seq <= 3000, TIMESTAMP '2024-01-01 00:00:00',"
                        " TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq MINUTE)", PARTITIONS),
    "half_at_min": ("datetime(6)", "IF(seq % 2 = 0, TIMESTAMP '2024-01-01 00:00:00',"
                    " TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq * 37 MINUTE)", PARTITIONS),
    "skewed_date": ("date", "IF(seq <= 5000, DATE '2000-01-01', DATE '2000-01-01' + INTERVAL (seq % 400) DAY)",
                    PARTITIONS),
    # A few rows at each end of int64 and of the calendar, the rest packed
    # in between: a binary histogram sees three places.
    "extreme_int64": ("bigint", "IF(seq <= 31, -9223372036854775808, IF(seq > 9969, 9223372036854775807, seq))",
                      3),
    "extreme_datetime": ("datetime", f"IF(seq <= 31, {MIN_DT}, IF(seq > 9969, {MAX_DT},"
                         " TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND))", 3),
}


class TestMariaDBHistograms:
    @pytest.mark.parametrize("shape", list(MARIADB_SHAPES))
    @pytest.mark.parametrize("histogram_type", ["DOUBLE_PREC_HB", "JSON_HB"])
    def test_every_cut_separates_rows(self, maria, shape, histogram_type):
        column_type, value, resolved = MARIADB_SHAPES[shape]
        table = f"{shape}_{histogram_type}".lower()
        name = f"{SCHEMA}.{table}"
        maria.execute(f"DROP TABLE IF EXISTS {name}", fetch=False)
        maria.execute(f"CREATE TABLE {name} (k int PRIMARY KEY, c {column_type})", fetch=False)
        maria.execute(f"INSERT INTO {name} SELECT seq, {value} FROM seq_1_to_10000", fetch=False)
        maria.execute(f"SET SESSION histogram_type = '{histogram_type}'", fetch=False)
        try:
            maria.execute(f"ANALYZE TABLE {name} PERSISTENT FOR ALL", fetch=False)
        finally:
            maria.execute("SET SESSION histogram_type = DEFAULT", fetch=False)
        plan = plan_read(maria, SCHEMA, table, column="c", num_partitions=PARTITIONS)
        assert plan.method == "predicates"
        read = check_exact(maria, plan, 10_000)
        # JSON histograms keep the values themselves, and see every place;
        # where a binary one sees fewer, one pass over the column gives the
        # cuts, and a note says so.
        assert plan.num_partitions == PARTITIONS, read
        if histogram_type != "JSON_HB" and resolved < PARTITIONS:
            assert any("one pass" in n for n in plan.notes), plan.notes
        largest = max(read) / (10_000 / len(read))
        assert abs(plan.estimated_skew - largest) <= 0.25 * largest, (plan.estimated_skew, read)
