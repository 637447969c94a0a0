"""End to end: the module's plans against real servers, and the Spark reads
they drive through the real JDBC drivers.

The planning tests run against throwaway PostgreSQL and MariaDB servers.
The ``spark`` tests also need Java, pyspark and the PostgreSQL JDBC driver
jar (/usr/share/java/postgresql.jar or $VYN_JDBC_JAR); without them they
skip, except under CI=true, where they fail.  The main job is run as a
subprocess, as a user runs it.
"""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import time
import uuid
from collections import Counter
from dataclasses import dataclass

import pytest

import vyn.compute.jdbc_utils as jdbc_utils
from vyn.adapters.contracts.connection import Credentials
from vyn_common.exceptions import VynRuntimeError

from jobs import embedded_postgres
from jobs import partitioned_read as job
from server_fixtures import _unavailable

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROWS = 20_000
MARIADB_JAR = "/usr/share/java/mariadb-java-client.jar"
JOB_TIMEOUT = 240


# -- planning against real servers ---------------------------------------

@dataclass(frozen=True)
class Engine:
    adapter_fixture: str
    schema: str
    timestamp: str  # a timestamp type as this server spells it


ENGINES = {
    "postgres": Engine("pg_adapter", "public", "timestamp"),
    "mariadb": Engine("mysql_adapter", "vyn_test", "datetime"),
}


@pytest.fixture(params=list(ENGINES))
def engine(request):
    return ENGINES[request.param]


@pytest.fixture
def adapter(engine, request):
    return request.getfixturevalue(engine.adapter_fixture)


@pytest.fixture
def make_table(adapter, engine):
    """make_table(columns_sql, rows_sql=None) -> the new table's name."""
    made = []

    def make(columns: str, rows: str | None = None) -> str:
        name = f"e2e_{uuid.uuid4().hex[:10]}"
        adapter.execute(f"CREATE TABLE {engine.schema}.{name} ({columns.format(ts=engine.timestamp)})",
                        fetch=False)
        made.append(name)
        if rows:
            adapter.execute(f"INSERT INTO {engine.schema}.{name} VALUES {rows}", fetch=False)
        return name

    yield make
    for name in made:
        adapter.execute(f"DROP TABLE IF EXISTS {engine.schema}.{name}", fetch=False)


@pytest.mark.parametrize("columns, expected, rule", [
    # The primary key wins over an *_id column, whatever its name.
    ("label text, k integer PRIMARY KEY, customer_id integer, made {ts}", "k", 1),
    # Only a single-column key counts; then the first integer *_id.
    ("a integer, b integer, note_id text, account_id bigint, ID integer, PRIMARY KEY (a, b)",
     "account_id", 2),
    ("label text, user_id text, created {ts}, qty integer", "created", 3),
    ("label text, price numeric(10, 2), qty integer, total bigint", "qty", 4),
    ("label text, price numeric(10, 2)", None, None),
], ids=["primary-key", "id-column", "timestamp", "integer", "none"])
def test_detection_on_real_catalogs(adapter, engine, make_table, columns, expected, rule):
    table = make_table(columns)
    assert jdbc_utils.auto_detect_partition_column(adapter, engine.schema, table) == expected
    if rule is not None:
        assert job.explain_choice(adapter, engine.schema, table, expected).startswith(job.RULES[rule - 1])


def test_detection_of_missing_table_is_none(adapter, engine):
    assert jdbc_utils.auto_detect_partition_column(adapter, engine.schema, "e2e_no_such_table") is None


def test_bounds_on_real_servers(adapter, engine, make_table):
    table = make_table("k integer PRIMARY KEY, qty integer, total bigint",
                       "(1, NULL, 5000000000), (2, -7, NULL), (3, 12, -3), (4, 0, 42)")
    assert jdbc_utils.estimate_partition_bounds(adapter, engine.schema, table, "qty") == (-7, 12)
    assert jdbc_utils.estimate_partition_bounds(adapter, engine.schema, table, "total") == (-3, 5_000_000_000)


@pytest.mark.parametrize("case", ["empty", "missing"])
def test_bounds_failures_raise_module_error(adapter, engine, make_table, case):
    table = make_table("qty integer") if case == "empty" else "e2e_no_such_table"
    with pytest.raises(VynRuntimeError):
        jdbc_utils.estimate_partition_bounds(adapter, engine.schema, table, "qty")


# -- Spark against the embedded PostgreSQL --------------------------------

@pytest.fixture(scope="module")
def pg_tables(pg_server):
    """Credentials of the test server, with public.orders (the demo table)
    and public.e2e_events: no key, account_id with NULLs and negatives."""
    try:
        from vyn.adapters.postgres import PostgresAdapter
        import psycopg  # noqa: F401
    except ImportError:
        _unavailable("psycopg not installed (pip install './host[postgres]')")
    credentials = Credentials(type="postgres", **pg_server.as_dict())
    with PostgresAdapter(credentials) as adapter:
        embedded_postgres.seed_demo_table(adapter, ROWS)
        adapter.execute("DROP TABLE IF EXISTS public.e2e_events", fetch=False)
        adapter.execute("CREATE TABLE public.e2e_events (seq integer NOT NULL, label text, "
                        "account_id bigint, happened timestamptz)", fetch=False)
        adapter.execute(f"""INSERT INTO public.e2e_events
                            SELECT g, 'event ' || g,
                                   CASE WHEN g % 11 = 0 THEN NULL ELSE (g * 37) % 4001 - 2000 END,
                                   now()
                            FROM generate_series(1, {ROWS}) AS g""", fetch=False)
    return credentials


def _pg_jar() -> str:
    jar, _, _ = job.driver_jar("postgres", None)
    if jar is None:
        _unavailable("PostgreSQL JDBC driver jar not found "
                     "(apt-get install libpostgresql-jdbc-java, or set VYN_JDBC_JAR)")
    return jar


def _require_java_and_pyspark() -> None:
    try:
        job.find_java()
    except job.JobError as e:
        _unavailable(str(e))
    try:
        import pyspark  # noqa: F401
    except ImportError:
        _unavailable("pyspark not installed (pip install pyspark)")


@pytest.fixture(scope="session")
def spark():
    _require_java_and_pyspark()
    session = job.start_spark(jar=_pg_jar(), app="vyn-e2e-tests")
    yield session
    job.stop_spark(session)


@pytest.mark.spark
@pytest.mark.parametrize("table, key, expected_column, rule", [
    ("orders", "order_id", "order_id", 1),
    # No key; the partition column holds NULLs and negative numbers.
    ("e2e_events", "seq", "account_id", 2),
])
def test_spark_read_returns_every_row_exactly_once(ju, spark, pg_tables, table, key, expected_column, rule):
    from pyspark.sql.functions import spark_partition_id
    from vyn.adapters.postgres import PostgresAdapter

    url, properties = ju.build_jdbc_config(pg_tables)
    with PostgresAdapter(pg_tables) as adapter:
        column = ju.auto_detect_partition_column(adapter, "public", table)
        assert column == expected_column
        assert job.explain_choice(adapter, "public", table, column).startswith(job.RULES[rule - 1])
        lower, upper = ju.estimate_partition_bounds(adapter, "public", table, column)
        assert adapter.execute(f"SELECT min({column}), max({column}) FROM public.{table}")[1].rows == \
            ((lower, upper),)
        keys = sorted(r[0] for r in adapter.execute(f"SELECT {key} FROM public.{table}")[1].rows)

    df = job.partitioned_read(spark, url, properties, f"public.{table}", column, lower, upper, 4)
    assert df.rdd.getNumPartitions() == 4
    seen = df.select(key, spark_partition_id().alias("p")).collect()
    per_partition = Counter(r["p"] for r in seen)
    assert sorted(per_partition) == [0, 1, 2, 3]
    assert min(per_partition.values()) > ROWS // 8  # the bounds really split the table
    assert sorted(r[key] for r in seen) == keys  # every row, none twice
    assert job.partition_counts(df) == [per_partition[i] for i in range(4)]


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


@pytest.mark.spark
def test_wrong_password_gives_one_clear_line(ju, spark, pg_tables):
    url, properties = ju.build_jdbc_config(
        Credentials(type="postgres", **{**pg_tables.to_dict(), "password": "wrong"}))
    with pytest.raises(Exception) as caught:
        job.partitioned_read(spark, url, properties, "public.orders", "order_id", 1, ROWS, 4).count()
    message = job.describe_error(caught.value)
    assert 'password authentication failed for user "postgres"' in message
    assert "\n" not in message and " at org." not in message and len(message) < 200


# -- the main job, as a user runs it --------------------------------------

def run_job(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "jobs.partitioned_read", *args], cwd=ROOT,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=JOB_TIMEOUT)


def cells(stdout: str) -> dict[str, list[str]]:
    """The printed tables' rows: first cell -> the other cells."""
    out = {}
    for line in stdout.splitlines():
        if line.startswith("| "):
            first, *rest = [c.strip() for c in line.strip("|").split("|")]
            out[first] = rest
    return out


def data_dir(stderr: str) -> str:
    m = re.search(r"cluster in (\S+)", stderr)
    assert m, stderr
    return m.group(1)


def server_processes(directory: str) -> list[int]:
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if directory.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def assert_one_error_line(proc: subprocess.CompletedProcess, *expected: str) -> None:
    errors = [ln for ln in proc.stderr.splitlines() if ln.startswith("error:")]
    assert proc.returncode == 1, proc.stderr
    assert len(errors) == 1 and proc.stderr.rstrip().endswith(errors[0]), proc.stderr
    for text in expected:
        assert text in errors[0]
    assert "Traceback" not in proc.stderr and "\tat " not in proc.stderr


@pytest.mark.spark
def test_main_job_with_embedded_server():
    _require_java_and_pyspark()
    _pg_jar()
    proc = run_job("--rows", str(ROWS), "--partitions", "4")
    assert proc.returncode == 0, proc.stderr
    table = cells(proc.stdout)
    assert re.fullmatch(r"jdbc:postgresql://127\.0\.0\.1:\d+/vyn_demo", table["JDBC URL"][0])
    assert table["property password"] == ["****"]
    assert table["property driver"] == ["org.postgresql.Driver"]
    assert table["partition column"] == ["order_id"]
    assert table["why"][0].startswith(job.RULES[0])
    assert table["bounds"] == [f"lowerBound=1, upperBound={ROWS}"]
    counts = [int(table[f"partition {i}"][0].replace(",", "")) for i in range(4)]
    assert all(c > 0 for c in counts) and sum(counts) == ROWS
    assert table["total"] == [f"{ROWS:,}", "= SELECT count(*)"]
    assert table["elapsed"][0].endswith("s")
    # The server is gone, and so is its data directory.
    directory = data_dir(proc.stderr)
    assert not os.path.exists(directory) and not server_processes(directory)


@pytest.fixture
def mariadb_profile(mysql_adapter, mariadb_server, tmp_path):
    """profile(**read_options) -> a profile file for the test MariaDB, whose
    e2e_orders table has 5,000 rows."""
    mysql_adapter.execute("DROP TABLE IF EXISTS vyn_test.e2e_orders", fetch=False)
    mysql_adapter.execute("CREATE TABLE vyn_test.e2e_orders (order_id integer PRIMARY KEY, "
                          "amount decimal(10, 2), placed datetime)", fetch=False)
    mysql_adapter.execute("INSERT INTO vyn_test.e2e_orders SELECT seq, IF(seq % 7 = 0, NULL, seq / 10), "
                          "NOW() FROM seq_1_to_5000", fetch=False)

    def profile(**read: str) -> str:
        path = tmp_path / "mariadb.toml"
        s = mariadb_server
        lines = ['type = "mysql"', f'host = "{s.host}"', f"port = {s.port}", f'database = "{s.database}"',
                 f'user = "{s.user}"', f'password = "{s.password}"', "", "[read]", 'table = "e2e_orders"']
        lines += [f'{k} = "{v}"' for k, v in read.items()]
        path.write_text("\n".join(lines) + "\n")
        return str(path)

    yield profile
    mysql_adapter.execute("DROP TABLE IF EXISTS vyn_test.e2e_orders", fetch=False)


@pytest.mark.spark
def test_main_job_reads_mariadb_from_a_profile(mariadb_profile):
    _require_java_and_pyspark()
    if not os.path.isfile(MARIADB_JAR):
        _unavailable(f"{MARIADB_JAR} not found (apt-get install libmariadb-java)")
    proc = run_job("--profile", mariadb_profile(jdbc_jar=MARIADB_JAR, jdbc_driver="org.mariadb.jdbc.Driver"),
                   "--partitions", "3")
    assert proc.returncode == 0, proc.stderr
    table = cells(proc.stdout)
    assert table["JDBC URL"][0].startswith("jdbc:mysql://127.0.0.1:")
    assert table["property driver"] == ["org.mariadb.jdbc.Driver (module: com.mysql.cj.jdbc.Driver)"]
    assert table["partition column"] == ["order_id"]
    assert table["bounds"] == ["lowerBound=1, upperBound=5000"]
    assert sum(int(table[f"partition {i}"][0].replace(",", "")) for i in range(3)) == 5000
    assert table["total"] == ["5,000", "= SELECT count(*)"]


def test_main_job_plans_mariadb_from_a_profile(mariadb_profile):
    proc = run_job("--profile", mariadb_profile(), "--plan-only")
    assert proc.returncode == 0, proc.stderr
    table = cells(proc.stdout)
    assert table["property password"] == ["****"]
    assert table["partition column"] == ["order_id"]
    assert table["bounds"] == ["lowerBound=1, upperBound=5000"]


def test_main_job_refuses_a_driver_class_the_jar_lacks(mariadb_profile):
    if not os.path.isfile(MARIADB_JAR):
        _unavailable(f"{MARIADB_JAR} not found (apt-get install libmariadb-java)")
    proc = run_job("--profile", mariadb_profile(jdbc_jar=MARIADB_JAR))
    assert_one_error_line(proc, "com.mysql.cj.jdbc.Driver is not in", "--jdbc-driver org.mariadb.jdbc.Driver")


@pytest.mark.parametrize("override, expected", [
    ({"password": "wrong"}, 'password authentication failed for user "postgres"'),
    ({"port": "1"}, "Connection refused"),
    ({"table": "no_such_table"}, 'relation "public.no_such_table" does not exist'),
], ids=["wrong-password", "no-server", "no-table"])
def test_main_job_errors_end_with_one_clear_line(pg_server, override, expected):
    settings = {**pg_server.as_dict(), **{k: v for k, v in override.items() if k != "table"}}
    args = [a for k, v in settings.items() for a in ("--conn", f"{k}={v}")]
    if "table" in override:
        args += ["--table", override["table"]]
    proc = run_job("--conn", "type=postgres", *args)
    assert_one_error_line(proc, expected)
    assert pg_server.password not in proc.stderr + proc.stdout


# Started as a shell starts a background job: SIGINT ignored.
SIGINT_IGNORED = ["sh", "-c", 'trap "" INT; exec "$@"', "sh"]


@pytest.mark.parametrize("signum, code, message, launcher", [
    (signal.SIGINT, 130, "error: interrupted", []),
    (signal.SIGINT, 130, "error: interrupted", SIGINT_IGNORED),
    (signal.SIGTERM, 143, "error: stopped by signal 15", []),
    # A reader of the progress lines that goes away is no reason to leave
    # the server behind either.
    (None, None, None, []),
], ids=["ctrl-c", "ctrl-c-started-with-sigint-ignored", "sigterm", "stderr-closed"])
def test_main_job_removes_its_server_when_stopped(signum, code, message, launcher):
    # For a signal: big enough that seeding is still running when it lands.
    rows = "5000000" if signum else "1000"
    proc = subprocess.Popen([*launcher, sys.executable, "-m", "jobs.partitioned_read", "--rows", rows,
                             "--plan-only"],
                            cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        stderr = ""
        deadline = time.monotonic() + 60
        while "seeding" not in stderr and time.monotonic() < deadline:
            line = proc.stderr.readline()
            if not line:
                break
            stderr += line
        if "seeding" not in stderr:
            if "PostgreSQL server binaries not found" in stderr or "no 'postgres' system user" in stderr:
                _unavailable(stderr.strip().splitlines()[-1])
            pytest.fail(f"the job did not start its server:\n{stderr}")
        directory = data_dir(stderr)
        assert server_processes(directory)
        if signum is None:
            proc.stderr.close()
            proc.stdout.read()
            proc.wait(timeout=60)
        else:
            proc.send_signal(signum)
            rest = proc.communicate(timeout=60)[1]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if signum is not None:
        assert proc.returncode == code, stderr + rest
        assert rest.rstrip().endswith(message)
    assert not os.path.exists(directory) and not server_processes(directory)
