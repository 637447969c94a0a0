"""pytest fixtures over the embedded servers (loaded by tests/conftest.py).

Each server starts once per session (per xdist worker).  A test takes an
engine (vyn_testing.engines) with a connection of its own: ``pg_engine``,
``mariadb_engine``, or ``engine``, which runs the test once per server.
A fixture of wider scope that builds tables opens one with
``engine_for(request, name)``.  ``pg_adapter`` and the like are the
engines' adapters and credentials, for tests that need only those.

Missing binaries or drivers skip the dependent tests, except under
CI=true, where the machine must be fully provisioned and they fail.
"""

from __future__ import annotations

import os
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, Callable, Iterator

import pytest

from vyn_testing import Unavailable
from vyn_testing.engines import ENGINES, Engine, connected
from vyn_testing.mariadb import MariaDBServer, running_mariadb
from vyn_testing.postgres import PostgresServer, running_postgres

if TYPE_CHECKING:
    from pyspark.sql import SparkSession
    from vyn.adapters.base import BaseAdapter
    from vyn.adapters.contracts.connection import Credentials

__all__ = ["SERVER_FIXTURES", "engine", "engine_for", "mariadb_engine", "mariadb_server", "mysql_adapter",
           "mysql_credentials", "pg_adapter", "pg_credentials", "pg_engine", "pg_server", "require_driver",
           "require_spark", "spark", "tables_per_engine", "unavailable"]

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


def _refused_without_servers(name: str) -> None:
    # CI's unit stage sets VYN_NO_SERVERS: a server started there means a
    # test without its "servers" mark, which would then run in the wrong
    # stage.  (Checked here: a session fixture's set-up hook reaches no
    # conftest below the root.)
    if os.environ.get("VYN_NO_SERVERS"):
        pytest.fail(f"{name} started in a run without servers: mark the test 'servers'", pytrace=False)


@pytest.fixture(scope="session")
def pg_server() -> Iterator[PostgresServer]:
    _refused_without_servers("pg_server")
    try:
        with running_postgres(database=TEST_DATABASE, password="vyn-pg-secret") as server:
            yield server
    except Unavailable as e:
        unavailable(str(e))


@pytest.fixture(scope="session")
def mariadb_server() -> Iterator[MariaDBServer]:
    _refused_without_servers("mariadb_server")
    try:
        with running_mariadb(database=TEST_DATABASE) as server:
            yield server
    except Unavailable as e:
        unavailable(str(e))


# -- engines ---------------------------------------------------------------

# The session fixture that starts each engine's server.
_SERVERS = {"postgres": "pg_server", "mariadb": "mariadb_server"}
_EXTRAS = {"postgres": "postgres", "mariadb": "mysql"}

# The fixtures that start a server (or need one started): tests/conftest.py
# refuses a test that uses one without its "servers" mark.
SERVER_FIXTURES = frozenset({*_SERVERS.values(), "pg_engine", "mariadb_engine", "engine", "pg_adapter",
                             "mysql_adapter", "pg_credentials", "mysql_credentials"})


@contextmanager
def engine_for(request: pytest.FixtureRequest, name: str) -> Iterator[Engine]:
    """An engine over the session's ``name`` server ("postgres" or
    "mariadb"), for a fixture of any scope; its adapter closes at the end."""
    require_driver(ENGINES[name].driver, _EXTRAS[name])
    with connected(name, request.getfixturevalue(_SERVERS[name])) as opened:
        yield opened


@pytest.fixture
def pg_engine(request: pytest.FixtureRequest, pg_server: PostgresServer) -> Iterator[Engine]:
    with engine_for(request, "postgres") as opened:
        yield opened


@pytest.fixture
def mariadb_engine(request: pytest.FixtureRequest, mariadb_server: MariaDBServer) -> Iterator[Engine]:
    with engine_for(request, "mariadb") as opened:
        yield opened


@pytest.fixture(params=list(ENGINES))
def engine(request: pytest.FixtureRequest) -> Iterator[Engine]:
    """Each engine in turn, with a connection of the test's own."""
    with engine_for(request, request.param) as opened:
        yield opened


def tables_per_engine(schema: str, build: Callable[[Engine], None]) -> tuple[Any, ...]:
    """The fixtures of a test module over tables that ``build(engine)`` makes
    in ``schema`` (a database on MariaDB), once per engine and module, dropped
    at the end.  The module names them as their fixtures:

        postgres_tables, mariadb_tables, engine, postgres, mariadb = tables_per_engine(SCHEMA, build)

    ``engine`` runs the test on each engine in turn, ``postgres`` and
    ``mariadb`` on that one; each with the tables built."""

    def built(name: str) -> Any:
        def tables(request: pytest.FixtureRequest) -> Iterator[None]:
            with engine_for(request, name) as setup, setup.fresh_schema(schema):
                build(setup)
                yield

        return pytest.fixture(scope="module", name=f"{name}_tables")(tables)

    @pytest.fixture(name="engine")
    def each(engine: Engine, request: pytest.FixtureRequest) -> Engine:
        """Each engine in turn, with the tables built."""
        request.getfixturevalue(f"{engine.name}_tables")
        return engine

    @pytest.fixture(name="postgres")
    def postgres(pg_engine: Engine, postgres_tables: None) -> Engine:
        return pg_engine

    @pytest.fixture(name="mariadb")
    def mariadb(mariadb_engine: Engine, mariadb_tables: None) -> Engine:
        return mariadb_engine

    return built("postgres"), built("mariadb"), each, postgres, mariadb


@pytest.fixture
def pg_credentials(pg_engine: Engine) -> Credentials:
    return pg_engine.credentials()


@pytest.fixture
def mysql_credentials(mariadb_engine: Engine) -> Credentials:
    return mariadb_engine.credentials()


@pytest.fixture
def pg_adapter(pg_engine: Engine) -> BaseAdapter:
    return pg_engine.adapter


@pytest.fixture
def mysql_adapter(mariadb_engine: Engine) -> BaseAdapter:
    return mariadb_engine.adapter
