"""One engine per real server: the server, a connection to it, and what
differs between PostgreSQL and MariaDB as the tests see it.

``connected(name, server)`` opens an ``Engine`` over a running server of
vyn_testing.postgres or vyn_testing.mariadb ("postgres" or "mariadb") and
closes its adapter at the end.  The pytest fixtures (vyn_testing.fixtures)
start each server once per session and open an engine per test.

Every name a helper here sends is quoted for the dialect (``quote``), so
any schema or table name works.
"""

from __future__ import annotations

import builtins
import importlib
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterator, Protocol

from vyn_testing.tables import dialect_words, quoted

if TYPE_CHECKING:
    from vyn.adapters.base import BaseAdapter
    from vyn.adapters.contracts.connection import Credentials

__all__ = ["ENGINES", "Engine", "Server", "connected"]


class Server(Protocol):
    """A running throwaway server (PostgresServer, MariaDBServer)."""

    @property
    def port(self) -> int: ...

    @property
    def database(self) -> str: ...

    def settings(self) -> dict[str, Any]: ...


@dataclass(frozen=True)
class _Kind:
    type: str            # the adapter type the module knows the family by
    adapter_class: str   # module:class of the host adapter
    driver: str          # the Python driver module
    container: str       # what a schema is on the server
    jdbc_driver: str | None  # the JDBC driver class Spark is given, if not the module's


# The server is MariaDB; the module knows the family as "mysql".  The
# Debian jar (vyn_testing.fixtures.MARIADB_JAR) is MariaDB's driver, which
# takes the module's jdbc:mysql: URLs under its own class name.
ENGINES = {
    "postgres": _Kind("postgres", "vyn.adapters.postgres:PostgresAdapter", "psycopg", "SCHEMA", None),
    "mariadb": _Kind("mysql", "vyn.adapters.mysql:MySQLAdapter", "pymysql", "DATABASE", "org.mariadb.jdbc.Driver"),
}


@dataclass(frozen=True)
class Engine:
    name: str              # "postgres" or "mariadb": which server
    server: Server
    adapter: BaseAdapter   # this engine's own connection, closed with it

    @property
    def type(self) -> str:
        """The adapter type the module and the job are given."""
        return ENGINES[self.name].type

    @property
    def container(self) -> str:
        """What holds tables: SCHEMA, or DATABASE on MariaDB."""
        return ENGINES[self.name].container

    @property
    def default_schema(self) -> str:
        """Where an unqualified table lives."""
        return "public" if self.name == "postgres" else self.server.database

    @property
    def words(self) -> dict[str, str]:
        """Types and row expressions as this dialect spells them (tables.py)."""
        return dialect_words(self.type)

    @property
    def driver_error(self) -> builtins.type[Exception]:
        """The base class of the driver's errors."""
        error: builtins.type[Exception] = importlib.import_module(ENGINES[self.name].driver).Error
        return error

    def settings(self) -> dict[str, Any]:
        """Credentials settings, the type included (what --conn takes)."""
        return {"type": self.type, **self.server.settings()}

    def credentials(self, **override: Any) -> Credentials:
        from vyn.adapters.contracts.connection import Credentials

        return Credentials(**{**self.settings(), **override})

    def jdbc(self) -> tuple[str, dict[str, str]]:
        """The JDBC URL and properties for Spark: the module's, with the
        driver class of the jar the tests load."""
        import vyn.compute.jdbc_utils as ju

        url, properties = ju.build_jdbc_config(self.credentials())
        driver = ENGINES[self.name].jdbc_driver
        return url, ({**properties, "driver": driver} if driver else dict(properties))

    def adapter_class(self) -> Any:
        return _adapter_class(self.name)

    def connect(self, **override: Any) -> BaseAdapter:
        """A new adapter of the host layer (lazy: it connects on first
        use); the caller closes it."""
        adapter: BaseAdapter = self.adapter_class()(self.credentials(**override), type_name=self.type)
        return adapter

    def quote(self, *parts: str) -> str:
        """``parts`` as one dotted name, each part quoted for the dialect."""
        return quoted(self.type, *parts)

    def run(self, sql: str) -> None:
        """Runs a statement that returns nothing to read."""
        self.adapter.execute(sql, fetch=False)

    def rows(self, sql: str) -> tuple[tuple[Any, ...], ...]:
        rows: tuple[tuple[Any, ...], ...] = self.adapter.execute(sql)[1].rows
        return rows

    def count(self, *name: str) -> int:
        """Rows of the table ``name`` (its parts plain names)."""
        count: int = self.rows(f"SELECT count(*) FROM {self.quote(*name)}")[0][0]
        return count

    def analyze(self, *name: str) -> None:
        """Fresh statistics for the table ``name``, as the planner reads them."""
        target = self.quote(*name)
        self.run(f"ANALYZE TABLE {target} PERSISTENT FOR ALL" if self.name == "mariadb" else f"ANALYZE {target}")

    def drop_schema(self, schema: str) -> None:
        cascade = " CASCADE" if self.container == "SCHEMA" else ""
        self.run(f"DROP {self.container} IF EXISTS {self.quote(schema)}{cascade}")

    @contextmanager
    def fresh_schema(self, schema: str) -> Iterator[str]:
        """An empty ``schema`` (a database on MariaDB), dropped at the end;
        yields its quoted name."""
        self.drop_schema(schema)
        self.run(f"CREATE {self.container} {self.quote(schema)}")
        try:
            yield self.quote(schema)
        finally:
            self.drop_schema(schema)


def _adapter_class(name: str) -> Any:
    module, _, cls = ENGINES[name].adapter_class.partition(":")
    return getattr(importlib.import_module(module), cls)


@contextmanager
def connected(name: str, server: Server) -> Iterator[Engine]:
    """An engine over ``server`` with a connection checked by ``SELECT 1``,
    closed at the end."""
    from vyn.adapters.contracts.connection import Credentials

    kind = ENGINES[name]
    adapter = _adapter_class(name)(Credentials(type=kind.type, **server.settings()), type_name=kind.type)
    try:
        adapter.execute("SELECT 1")
        yield Engine(name, server, adapter)
    finally:
        adapter.close()
