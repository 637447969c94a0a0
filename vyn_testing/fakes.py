"""Adapter doubles for the planning tests: one scripted stand-in, one spy.

``FakeAdapter(type_name, answer)`` records every ``execute`` call exactly
as made (positional arguments and keywords, in order) and answers with
``answer``: a value, an exception instance to raise, or a callable taking
the statement and returning either.  Its ``log`` holds every call on it,
``type()`` included, in order.

``Spy(adapter)`` forwards to a real adapter and keeps each statement sent
and each error raised.
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass, field
from typing import Any, Callable


class FakeTable:
    """A result table: ``rows`` and ``column_names`` as given."""

    def __init__(self, rows: Any = (), column_names: Any = (), truthy: bool = True) -> None:
        self.rows = rows
        self.column_names = column_names
        self._truthy = truthy

    def __bool__(self) -> bool:
        return self._truthy


def answer(*rows: Any, column_names: Any = ()) -> tuple[None, FakeTable]:
    """The (response, table) pair of a statement that returned ``rows``."""
    return None, FakeTable(tuple(rows), column_names)


@dataclass
class Call:
    args: tuple[Any, ...]
    kwargs: dict[str, Any]

    @property
    def sql(self) -> str:
        sql: str = self.args[0]
        return sql


@dataclass
class FakeAdapter:
    type_name: Any = "postgres"
    answer: Any = field(default_factory=answer)
    calls: list[Call] = field(default_factory=list)
    type_error: BaseException | None = None
    # ("type",) and ("execute", args, keyword items) per call, in order;
    # a caller may pass a list of its own to see them among other events.
    log: list[tuple[Any, ...]] = field(default_factory=list)

    def type(self) -> Any:
        self.log.append(("type",))
        if self.type_error is not None:
            raise self.type_error
        return self.type_name

    def execute(self, *args: Any, **kwargs: Any) -> Any:
        self.log.append(("execute", args, list(kwargs.items())))
        self.calls.append(Call(args, dict(kwargs)))
        result = self.answer
        if callable(result) and not isinstance(result, type):
            result = result(args[0] if args else "")
        if isinstance(result, BaseException):
            raise result
        return result

    @property
    def statements(self) -> list[str]:
        return [c.sql for c in self.calls]


def statement_kind(sql: str) -> str:
    """Which planning statement ``sql`` is: "key", "bounds" or "columns"."""
    if "pg_index" in sql or "KEY_COLUMN_USAGE" in sql:
        return "key"
    if sql.startswith("SELECT MIN("):
        return "bounds"
    return "columns"


def routed(key: Any = None, columns: Any = None) -> Callable[[str], Any]:
    """An answer that tells the key query from the others."""

    def route(sql: str) -> Any:
        if statement_kind(sql) == "key":
            return key if key is not None else answer()
        return columns if columns is not None else answer()

    return route


class Spy:
    """Forwards to a real adapter (its type, or ``type_name`` instead),
    keeping each statement sent and each (statement, error) raised."""

    def __init__(self, inner: Any, type_name: str | None = None) -> None:
        self.inner, self.type_name = inner, type_name
        self.statements: list[str] = []
        self.errors: list[tuple[str, Exception]] = []

    def type(self) -> Any:
        return self.type_name or self.inner.type()

    def execute(self, sql: str, **kwargs: Any) -> Any:
        self.statements.append(sql)
        try:
            return self.inner.execute(sql, **kwargs)
        except Exception as e:
            self.errors.append((sql, e))
            raise


# Who a scripted PostgreSQL snapshot's transaction is: its now() and pid.
SNAPSHOT_WHO = ("2027-01-04 07:00:00+00", 4242)


def snapshot_answer(sql: str, export: tuple[Any, ...] = ("00000003-0000001B-1",)) -> tuple[None, FakeTable] | None:
    """What a PostgreSQL session with no transaction open answers to
    read_snapshot's own statements (``export``: the snapshot id's row), or
    None for any other statement."""
    if "pg_export_snapshot" in sql:
        return answer((*export, *SNAPSHOT_WHO))
    if "pg_backend_pid" in sql:
        return answer(SNAPSHOT_WHO)
    if sql == "SELECT pg_catalog.now()":  # each statement its own transaction
        return answer((next(_starts),))
    return None


_starts = itertools.count()
