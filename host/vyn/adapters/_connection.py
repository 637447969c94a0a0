"""Shared plumbing of the driver-backed adapters."""

from __future__ import annotations

from contextlib import AbstractContextManager
from typing import Any

from vyn.adapters.base import AdapterResponse, BaseAdapter, Table
from vyn.adapters.contracts.connection import Credentials


class ConnectionAdapter(BaseAdapter):
    """Lazily opened, autocommitting driver connection.

    Subclasses supply ``_connect``, ``_is_open``, ``_transaction`` and
    ``_response``. Driver exceptions are not wrapped, so callers see the
    driver's class and message unchanged.
    """

    TYPE = ""

    def __init__(self, credentials: Credentials, type_name: str | None = None) -> None:
        self.credentials = credentials
        self._type_name = type_name or self.TYPE
        self._conn: Any = None

    def type(self) -> str:
        return self._type_name

    def _connection(self) -> Any:
        if self._conn is None or not self._is_open(self._conn):
            self._conn = self._connect(self.credentials.to_dict())
        return self._conn

    def execute(self, sql: str, auto_begin: bool = False, fetch: bool = True) -> tuple[AdapterResponse, Table]:
        conn = self._connection()
        if auto_begin:
            with self._transaction(conn):
                return self._run(conn, sql, fetch)
        return self._run(conn, sql, fetch)

    def _run(self, conn: Any, sql: str, fetch: bool) -> tuple[AdapterResponse, Table]:
        with conn.cursor() as cur:
            # No parameters: drivers then pass the text through untouched,
            # so literal '%' needs no escaping.
            cur.execute(sql)
            table = Table()
            if fetch and cur.description is not None:
                table = Table(cur.fetchall(), [d[0] for d in cur.description])
            return self._response(cur), table

    def close(self) -> None:
        conn, self._conn = self._conn, None
        if conn is not None:
            conn.close()

    # -- driver hooks ---------------------------------------------------
    def _connect(self, settings: dict[str, Any]) -> Any:
        raise NotImplementedError

    def _is_open(self, conn: Any) -> bool:
        raise NotImplementedError

    def _transaction(self, conn: Any) -> AbstractContextManager[Any]:
        raise NotImplementedError

    def _response(self, cursor: Any) -> AdapterResponse:
        raise NotImplementedError
