"""The adapter contract a real host must meet.

Compute modules only use ``type()`` and ``execute()``; everything else here
is a convenience of this stand-in.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterator, Sequence


@dataclass(frozen=True)
class AdapterResponse:
    """What the database said about a statement, besides its rows."""

    _message: str
    rows_affected: int = -1
    code: str | None = None

    def __str__(self) -> str:
        return self._message


class Table:
    """Result rows of one statement.

    ``rows`` is a tuple of row tuples, ``column_names`` a tuple of str in
    result order. A table is always truthy, even with no rows or no
    columns, because callers test ``if table:`` to mean "there is a result
    object", not "there are rows".
    """

    __slots__ = ("rows", "column_names")

    def __init__(self, rows: Sequence[Sequence[Any]] = (), column_names: Sequence[str] = ()) -> None:
        self.rows: tuple[tuple[Any, ...], ...] = tuple(tuple(r) for r in rows)
        self.column_names: tuple[str, ...] = tuple(str(c) for c in column_names)

    def __bool__(self) -> bool:
        return True

    def __len__(self) -> int:
        return len(self.rows)

    def __iter__(self) -> Iterator[tuple[Any, ...]]:
        return iter(self.rows)

    def __repr__(self) -> str:
        return f"Table(column_names={self.column_names!r}, rows={len(self.rows)})"


class BaseAdapter:
    """One database connection as the host framework exposes it."""

    def type(self) -> str:
        """Adapter type name, e.g. ``"postgres"`` or ``"mysql"``."""
        raise NotImplementedError

    def execute(self, sql: str, auto_begin: bool = False, fetch: bool = True) -> tuple[AdapterResponse, Table]:
        """Run one statement and return ``(response, table)``.

        ``auto_begin=False`` runs the statement outside any explicit
        transaction; ``auto_begin=True`` wraps it in one that is committed on
        success and rolled back on error. With ``fetch=False`` the returned
        table is empty (no rows, no columns) but still a ``Table``.
        Database errors propagate as the driver's own exceptions.
        """
        raise NotImplementedError

    def close(self) -> None:
        """Release the connection; a later ``execute`` reconnects."""

    def __enter__(self) -> BaseAdapter:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
