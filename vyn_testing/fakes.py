"""A scripted stand-in for the host adapter, for the planning tests.

``FakeAdapter(type_name, answer)`` records every ``execute`` call exactly
as made (positional arguments and keywords, in order) and answers with
``answer``: a value, an exception instance to raise, or a callable taking
the statement and returning either.
"""

from __future__ import annotations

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

    def type(self) -> Any:
        if self.type_error is not None:
            raise self.type_error
        return self.type_name

    def execute(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append(Call(args, dict(kwargs)))
        result = self.answer
        if callable(result) and not isinstance(result, type):
            result = result(args[0])
        if isinstance(result, BaseException):
            raise result
        return result

    @property
    def statements(self) -> list[str]:
        return [c.sql for c in self.calls]


def routed(key: Any = None, columns: Any = None) -> Callable[[str], Any]:
    """An answer that tells the key query from the column listing."""

    def route(sql: str) -> Any:
        if "pg_index" in sql or "KEY_COLUMN_USAGE" in sql:
            return key if key is not None else answer()
        return columns if columns is not None else answer()

    return route
