"""MySQL/MariaDB adapter over PyMySQL.

Reads ``host`` (default "localhost"), ``port`` (3306), ``database``,
``user`` and ``password`` from the credentials. Errors surface as
``pymysql.err.Error`` subclasses.
"""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any, Iterator

from vyn.adapters._connection import ConnectionAdapter
from vyn.adapters.base import AdapterResponse


class MySQLAdapter(ConnectionAdapter):
    TYPE = "mysql"

    def _connect(self, settings: dict[str, Any]) -> Any:
        import pymysql

        kwargs: dict[str, Any] = {
            "host": settings.get("host") or "localhost",
            "port": int(settings.get("port") or 3306),
            "connect_timeout": 10,
            "charset": "utf8mb4",
        }
        for key in ("database", "user", "password"):
            if settings.get(key) is not None:
                kwargs[key] = settings[key]
        return pymysql.connect(autocommit=True, **kwargs)

    def _is_open(self, conn: Any) -> bool:
        return bool(conn.open)

    @contextmanager
    def _transaction(self, conn: Any) -> Iterator[None]:
        conn.begin()
        try:
            yield
        except BaseException:
            try:
                conn.rollback()
            except Exception:
                pass  # keep the statement's own error, not the rollback's
            raise
        conn.commit()

    def _response(self, cursor: Any) -> AdapterResponse:
        return AdapterResponse(f"OK {cursor.rowcount}", cursor.rowcount, "OK")
