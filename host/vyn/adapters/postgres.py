"""PostgreSQL adapter over psycopg 3.

Reads ``host`` (default "localhost"), ``port`` (5432), ``database``,
``user``, ``password`` and, when present, ``sslmode`` from the credentials.
Errors surface as ``psycopg.Error`` subclasses.
"""

from __future__ import annotations

from contextlib import AbstractContextManager
from typing import Any

from vyn.adapters._connection import ConnectionAdapter
from vyn.adapters.base import AdapterResponse


class PostgresAdapter(ConnectionAdapter):
    TYPE = "postgres"

    def _connect(self, settings: dict[str, Any]) -> Any:
        import psycopg

        kwargs: dict[str, Any] = {
            "host": settings.get("host") or "localhost",
            "port": int(settings.get("port") or 5432),
            "connect_timeout": 10,
        }
        for ours, theirs in (("database", "dbname"), ("user", "user"),
                             ("password", "password"), ("sslmode", "sslmode")):
            if settings.get(ours) is not None:
                kwargs[theirs] = settings[ours]
        return psycopg.connect(autocommit=True, **kwargs)

    def _is_open(self, conn: Any) -> bool:
        return not conn.closed

    def _transaction(self, conn: Any) -> AbstractContextManager[Any]:
        # On an autocommit connection this issues BEGIN/COMMIT, or ROLLBACK
        # when the block raises.
        transaction: AbstractContextManager[Any] = conn.transaction()
        return transaction

    def _response(self, cursor: Any) -> AdapterResponse:
        message = cursor.statusmessage or ""
        return AdapterResponse(message, cursor.rowcount, message.split(" ", 1)[0] or None)
