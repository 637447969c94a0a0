"""One state of the table for a whole Spark read, under a writer that keeps
an invariant: transfers between rows keep the sum of the balances, and rows
deleted and inserted again under a key in another partition keep the count.
Every read made inside read_snapshot (PostgreSQL: an exported snapshot;
MariaDB: a read lock) sees exactly that count and sum; the same reads
without one are shown, not asserted (what they see depends on timing)."""

from __future__ import annotations

import random
import threading
from dataclasses import dataclass
from typing import Any, Callable

import pytest

import vyn.compute.jdbc_utils as ju
from vyn.adapters.contracts.connection import Credentials
from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, require_driver, require_spark
from spark_reads import SparkReader

pytestmark = pytest.mark.spark

ROWS = 20_000
BALANCE = 1_000
PARTITIONS = 8
READS = 20
PLAIN_READS = 5
TABLE = "vyn_snapshot_accounts"


class Writer(threading.Thread):
    """Moves money between two rows, and a row to a free key of the other
    half of the key space, one transaction each, until stopped.  Keys are
    1..2*ROWS, half of them in use."""

    def __init__(self, connect: Callable[[], Any], placeholder: str) -> None:
        super().__init__(daemon=True)
        self.connect, self.p = connect, placeholder
        self.stop = threading.Event()
        self.commits = 0
        self.error: BaseException | None = None
        self.used = list(range(1, 2 * ROWS, 2))
        self.free = list(range(2, 2 * ROWS + 1, 2))

    def run(self) -> None:
        rng = random.Random(7)
        p = self.p
        try:
            conn = self.connect()
            try:
                with conn.cursor() as cur:
                    while not self.stop.is_set():
                        a, b = rng.sample(self.used, 2)
                        cur.execute(f"UPDATE {TABLE} SET bal = bal - 7 WHERE id = {p}", (a,))
                        cur.execute(f"UPDATE {TABLE} SET bal = bal + 7 WHERE id = {p}", (b,))
                        i, j = rng.randrange(len(self.used)), rng.randrange(len(self.free))
                        old, new = self.used[i], self.free[j]
                        cur.execute(f"INSERT INTO {TABLE} SELECT {p}, bal FROM {TABLE} WHERE id = {p}", (new, old))
                        cur.execute(f"DELETE FROM {TABLE} WHERE id = {p}", (old,))
                        conn.commit()
                        self.used[i], self.free[j] = new, old
                        self.commits += 1
            finally:
                conn.close()
        except BaseException as e:  # reported by the test
            self.error = e


@dataclass
class Engine:
    name: str
    adapter: Any
    url: str
    properties: dict[str, str]
    connect: Callable[[], Any]
    placeholder: str
    lock: bool


@pytest.fixture(scope="module")
def reader():
    require_spark(PG_JAR, MARIADB_JAR)
    spark = SparkReader([PG_JAR, MARIADB_JAR])
    yield spark
    spark.close()


def _seed(adapter: Any, numbers: str, analyze: str) -> None:
    adapter.execute(f"DROP TABLE IF EXISTS {TABLE}", fetch=False)
    adapter.execute(f"CREATE TABLE {TABLE} (id integer PRIMARY KEY, bal bigint NOT NULL)", fetch=False)
    adapter.execute(f"INSERT INTO {TABLE} SELECT 2 * g - 1, {BALANCE} FROM {numbers}", fetch=False)
    adapter.execute(analyze.format(TABLE), fetch=False)


@pytest.fixture
def postgres(pg_server):
    require_driver("psycopg", "postgres")
    import psycopg
    from vyn.adapters.postgres import PostgresAdapter

    settings = pg_server.settings()
    credentials = Credentials(type="postgres", **settings)
    url, properties = ju.build_jdbc_config(credentials)
    adapter = PostgresAdapter(credentials)
    _seed(adapter, f"generate_series(1, {ROWS}) AS s(g)", "ANALYZE {}")

    def connect() -> Any:
        return psycopg.connect(host=settings["host"], port=settings["port"], dbname=settings["database"],
                               user=settings["user"], password=settings.get("password"))

    try:
        yield Engine("postgres", adapter, url, properties, connect, "%s", False)
    finally:
        adapter.execute(f"DROP TABLE IF EXISTS {TABLE}", fetch=False)
        adapter.close()


@pytest.fixture
def mariadb(mariadb_server):
    require_driver("pymysql", "mysql")
    import pymysql
    from vyn.adapters.mysql import MySQLAdapter

    settings = mariadb_server.settings()
    credentials = Credentials(type="mysql", **settings)
    url, properties = ju.build_jdbc_config(credentials)
    properties = {**properties, "driver": "org.mariadb.jdbc.Driver"}
    adapter = MySQLAdapter(credentials, type_name="mysql")
    _seed(adapter, f"(SELECT seq AS g FROM seq_1_to_{ROWS}) AS s", "ANALYZE TABLE {} PERSISTENT FOR ALL")

    def connect() -> Any:
        return pymysql.connect(host=settings["host"], port=int(settings["port"]), database=settings["database"],
                               user=settings["user"], password=settings.get("password") or "", autocommit=False)

    try:
        yield Engine("mariadb", adapter, url, properties, connect, "%s", True)
    finally:
        adapter.execute(f"DROP TABLE IF EXISTS {TABLE}", fetch=False)
        adapter.close()


@pytest.fixture(params=["postgres", "mariadb"])
def engine(request) -> Engine:
    return request.getfixturevalue(request.param)


def _schema(engine: Engine) -> str:
    if engine.name == "postgres":
        return "public"
    return engine.adapter.execute("SELECT DATABASE()")[1].rows[0][0]


def test_every_read_in_a_snapshot_sees_one_state(engine, reader, capsys):
    schema = _schema(engine)
    writer = Writer(engine.connect, engine.placeholder)
    writer.start()
    exact, plain = [], []
    try:
        for _ in range(READS):
            before = writer.commits
            with read_snapshot(engine.adapter, lock=engine.lock) as snapshot:
                plan = plan_read(engine.adapter, schema, TABLE, num_partitions=PARTITIONS, snapshot=snapshot)
                read = reader.read(engine.url, plan.table, plan.jdbc_kwargs(engine.properties), "id", total="bal")
            assert writer.error is None, writer.error
            assert len(read["partitions"]) == plan.num_partitions > 1
            exact.append((read["rows"], read["total"], writer.commits - before))
        for _ in range(PLAIN_READS):
            plan = plan_read(engine.adapter, schema, TABLE, num_partitions=PARTITIONS)
            read = reader.read(engine.url, plan.table, plan.jdbc_kwargs(engine.properties), "id", total="bal")
            plain.append((read["rows"] - ROWS, read["total"] - ROWS * BALANCE))
    finally:
        writer.stop.set()
        writer.join(30)
    assert writer.error is None, writer.error
    assert [(rows, total) for rows, total, _ in exact] == [(ROWS, ROWS * BALANCE)] * READS
    # The writer went on while the reads ran (PostgreSQL), or between them
    # (MariaDB, where the lock holds it while a read runs).
    assert writer.commits > READS
    with capsys.disabled():
        during = sum(n for _, _, n in exact)
        print(f"\n{engine.name}: {READS} reads in a snapshot exact ({writer.commits} commits, {during} during "
              f"them); without one, rows and sum off by {plain}")
