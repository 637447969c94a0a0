"""End to end: the module's plans against real servers, and the Spark reads
they drive through the real JDBC drivers.

The planning tests run against throwaway PostgreSQL and MariaDB servers.
The ``spark`` tests also need Java, pyspark and the PostgreSQL JDBC driver
jar (/usr/share/java/postgresql.jar or $VYN_JDBC_JAR); without them they
skip, except under CI=true, where they fail.  The main job itself is run
in tests/job/test_job_*.py.
"""

from __future__ import annotations

import uuid
from collections import Counter

import pytest

import vyn.compute.jdbc_utils as jdbc_utils
from vyn_common.exceptions import VynRuntimeError

from vyn_testing.fixtures import engine_for
from vyn_testing.tables import seed_demo_table

pytestmark = pytest.mark.servers

ROWS = 20_000


# -- planning against real servers ---------------------------------------

@pytest.fixture
def adapter(engine):
    return engine.adapter


@pytest.fixture
def make_table(adapter, engine):
    """make_table(columns_sql, rows_sql=None) -> the new table's name."""
    made = []

    def make(columns: str, rows: str | None = None) -> str:
        name = f"e2e_{uuid.uuid4().hex[:10]}"
        adapter.execute(f"CREATE TABLE {engine.default_schema}.{name} ({columns.format(ts=engine.words['ts'])})",
                        fetch=False)
        made.append(name)
        if rows:
            adapter.execute(f"INSERT INTO {engine.default_schema}.{name} VALUES {rows}", fetch=False)
        return name

    yield make
    for name in made:
        adapter.execute(f"DROP TABLE IF EXISTS {engine.default_schema}.{name}", fetch=False)


@pytest.mark.parametrize("columns, expected", [
    # The primary key wins over an *_id column, whatever its name.
    ("label text, k integer PRIMARY KEY, customer_id integer, made {ts}", "k"),
    # Only a single-column key counts; then the first integer *_id.
    ("a integer, b integer, note_id text, account_id bigint, ID integer, PRIMARY KEY (a, b)",
     "account_id"),
    ("label text, user_id text, created {ts}, qty integer", "created"),
    ("label text, price numeric(10, 2), qty integer, total bigint", "qty"),
    ("label text, price numeric(10, 2)", None),
], ids=["primary-key", "id-column", "timestamp", "integer", "none"])
def test_detection_on_real_catalogs(adapter, engine, make_table, columns, expected):
    table = make_table(columns)
    assert jdbc_utils.auto_detect_partition_column(adapter, engine.default_schema, table) == expected


def test_detection_of_missing_table_is_none(adapter, engine):
    assert jdbc_utils.auto_detect_partition_column(adapter, engine.default_schema, "e2e_no_such_table") is None


def test_bounds_on_real_servers(adapter, engine, make_table):
    table = make_table("k integer PRIMARY KEY, qty integer, total bigint",
                       "(1, NULL, 5000000000), (2, -7, NULL), (3, 12, -3), (4, 0, 42)")
    assert jdbc_utils.estimate_partition_bounds(adapter, engine.default_schema, table, "qty") == (-7, 12)
    assert jdbc_utils.estimate_partition_bounds(adapter, engine.default_schema, table, "total") == (-3, 5_000_000_000)


@pytest.mark.parametrize("case", ["empty", "missing"])
def test_bounds_failures_raise_module_error(adapter, engine, make_table, case):
    table = make_table("qty integer") if case == "empty" else "e2e_no_such_table"
    with pytest.raises(VynRuntimeError):
        jdbc_utils.estimate_partition_bounds(adapter, engine.default_schema, table, "qty")


# -- Spark against the embedded PostgreSQL --------------------------------

@pytest.fixture(scope="module")
def pg_tables(request):
    """Credentials of the test server, with public.orders (the demo table)
    and public.e2e_events: no key, account_id with NULLs and negatives."""
    with engine_for(request, "postgres") as pg:
        seed_demo_table(pg.adapter, ROWS)
        pg.run("DROP TABLE IF EXISTS public.e2e_events")
        pg.run("CREATE TABLE public.e2e_events (seq integer NOT NULL, label text, "
               "account_id bigint, happened timestamptz)")
        pg.run(f"""INSERT INTO public.e2e_events
                   SELECT g, 'event ' || g,
                          CASE WHEN g % 11 = 0 THEN NULL ELSE (g * 37) % 4001 - 2000 END,
                          now()
                   FROM generate_series(1, {ROWS}) AS g""")
        return pg.credentials()


@pytest.mark.spark
@pytest.mark.parametrize("table, key, expected_column", [
    ("orders", "order_id", "order_id"),
    # No key; the partition column holds NULLs and negative numbers.
    ("e2e_events", "seq", "account_id"),
])
def test_spark_read_returns_every_row_exactly_once(ju, spark, pg_tables, table, key, expected_column):
    from pyspark.sql.functions import spark_partition_id
    from vyn.adapters.postgres import PostgresAdapter

    url, properties = ju.build_jdbc_config(pg_tables)
    with PostgresAdapter(pg_tables) as adapter:
        column = ju.auto_detect_partition_column(adapter, "public", table)
        assert column == expected_column
        lower, upper = ju.estimate_partition_bounds(adapter, "public", table, column)
        assert adapter.execute(f"SELECT min({column}), max({column}) FROM public.{table}")[1].rows == \
            ((lower, upper),)
        keys = sorted(r[0] for r in adapter.execute(f"SELECT {key} FROM public.{table}")[1].rows)

    df = spark.read.jdbc(url, f"public.{table}", column=column, lowerBound=lower, upperBound=upper,
                         numPartitions=4, properties=properties)
    assert df.rdd.getNumPartitions() == 4
    seen = df.select(key, spark_partition_id().alias("p")).collect()
    per_partition = Counter(r["p"] for r in seen)
    assert sorted(per_partition) == [0, 1, 2, 3]
    assert min(per_partition.values()) > ROWS // 8  # the bounds really split the table
    assert sorted(r[key] for r in seen) == keys  # every row, none twice


@pytest.mark.spark
def test_docker_mode_off_gives_a_url_spark_connects_to(ju, spark, pg_tables):
    ju.set_docker_mode(True)
    docker_url, _ = ju.build_jdbc_config(pg_tables)
    ju.set_docker_mode(False)
    url, properties = ju.build_jdbc_config(pg_tables)
    port = pg_tables.to_dict()["port"]
    assert docker_url == f"jdbc:postgresql://host.docker.internal:{port}/vyn_test"
    assert url == f"jdbc:postgresql://127.0.0.1:{port}/vyn_test"
    df = spark.read.jdbc(url, "(SELECT count(*) AS n FROM public.orders) AS probe", properties=properties)
    assert df.collect()[0]["n"] == ROWS
