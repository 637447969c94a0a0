"""pytest fixtures over the embedded servers (loaded by tests/conftest.py).

Missing binaries or drivers skip the dependent tests, except under
CI=true, where the machine must be fully provisioned and they fail.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Iterator

import pytest

from vyn_testing import Unavailable
from vyn_testing.mariadb import MariaDBServer, running_mariadb
from vyn_testing.postgres import PostgresServer, running_postgres

if TYPE_CHECKING:
    from pyspark.sql import SparkSession
    from vyn.adapters.contracts.connection import Credentials
    from vyn.adapters.mysql import MySQLAdapter
    from vyn.adapters.postgres import PostgresAdapter

__all__ = ["mariadb_server", "mysql_adapter", "mysql_credentials", "pg_adapter", "pg_credentials",
           "pg_server", "require_driver", "require_spark", "spark", "unavailable"]

TEST_DATABASE = "vyn_test"
PG_JAR = "/usr/share/java/postgresql.jar"
MARIADB_JAR = "/usr/share/java/mariadb-java-client.jar"


def unavailable(reason: str) -> None:
    """Skip the test for want of ``reason``; under CI=true, fail it."""
    if os.environ.get("CI") == "true":
        pytest.fail(f"{reason} (required under CI)", pytrace=False)
    pytest.skip(reason)


def require_driver(module: str, extra: str) -> None:
    try:
        __import__(module)
    except ImportError:
        unavailable(f"{module} not installed (pip install './host[{extra}]')")


def require_spark(*jars: str) -> None:
    """Java, pyspark and the JDBC driver ``jars``, or the test cannot run."""
    from jobs.partitioned_read.errors import JobError
    from jobs.partitioned_read.spark_session import find_java

    try:
        find_java()
    except JobError as e:
        unavailable(str(e))
    try:
        import pyspark  # noqa: F401
    except ImportError:
        unavailable("pyspark not installed (pip install pyspark)")
    package = {PG_JAR: "libpostgresql-jdbc-java", MARIADB_JAR: "libmariadb-java"}
    for jar in jars:
        if not os.path.isfile(jar):
            unavailable(f"{jar} not found (apt-get install {package.get(jar, 'its package')})")


@pytest.fixture(scope="session")
def spark() -> Iterator[SparkSession]:
    """The job's own Spark session, with both JDBC drivers, for the whole run."""
    require_spark(PG_JAR, MARIADB_JAR)
    from jobs.partitioned_read.spark_session import spark_session

    with spark_session(jar=f"{PG_JAR},{MARIADB_JAR}", app="vyn-tests") as session:
        yield session


@pytest.fixture(scope="session")
def pg_server() -> Iterator[PostgresServer]:
    try:
        with running_postgres(database=TEST_DATABASE, password="vyn-pg-secret") as server:
            yield server
    except Unavailable as e:
        unavailable(str(e))


@pytest.fixture(scope="session")
def mariadb_server() -> Iterator[MariaDBServer]:
    try:
        with running_mariadb(database=TEST_DATABASE) as server:
            yield server
    except Unavailable as e:
        unavailable(str(e))


@pytest.fixture
def pg_credentials(pg_server: PostgresServer) -> Credentials:
    require_driver("psycopg", "postgres")
    from vyn.adapters.contracts.connection import Credentials

    return Credentials(type="postgres", **pg_server.settings())


@pytest.fixture
def mysql_credentials(mariadb_server: MariaDBServer) -> Credentials:
    require_driver("pymysql", "mysql")
    from vyn.adapters.contracts.connection import Credentials

    return Credentials(type="mysql", **mariadb_server.settings())


@pytest.fixture
def pg_adapter(pg_credentials: Credentials) -> Iterator[PostgresAdapter]:
    from vyn.adapters.postgres import PostgresAdapter

    adapter = PostgresAdapter(pg_credentials)
    try:
        adapter.execute("SELECT 1")
        yield adapter
    finally:
        adapter.close()


@pytest.fixture
def mysql_adapter(mysql_credentials: Credentials) -> Iterator[MySQLAdapter]:
    from vyn.adapters.mysql import MySQLAdapter

    # The server is MariaDB; the module under test only knows "mysql".
    adapter = MySQLAdapter(mysql_credentials, type_name="mysql")
    try:
        adapter.execute("SELECT 1")
        yield adapter
    finally:
        adapter.close()
