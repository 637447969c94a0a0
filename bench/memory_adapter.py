"""An in-memory adapter for the planning benchmarks.

It holds one table description (columns, primary key, MIN and MAX of the
partition column) and answers the statements of the planning functions
from it.  The statement is recognised by its first words only, and every
answer is built once, up front, so that the cost of a call is the module's
and not the adapter's.
"""

from __future__ import annotations

from typing import Any, Sequence

from vyn.adapters.base import AdapterResponse, BaseAdapter, Table


class MemoryAdapter(BaseAdapter):
    """``MemoryAdapter("postgres", columns=[("id", "integer"), ...],
    primary_key=["id"], bounds=(1, 1000))``"""

    def __init__(
        self,
        type_name: str,
        columns: Sequence[tuple[str, str]],
        primary_key: Sequence[str] = (),
        bounds: tuple[Any, Any] = (None, None),
    ) -> None:
        self._type = type_name
        response = AdapterResponse("SELECT")
        key_rows = [(k,) for k in primary_key]
        # Keyed by the statement's second word (four characters of it), plus
        # the character after COLUMN_NAME for the two MySQL statements.
        self._answers = {
            "MIN(": (response, Table([bounds], ("min_val", "max_val"))),
            "colu": (response, Table(columns, ("column_name", "data_type"))),
            "COLU,": (response, Table(columns, ("COLUMN_NAME", "DATA_TYPE"))),
            "a.at": (response, Table(key_rows, ("attname",))),
            "COLU\n": (response, Table(key_rows, ("COLUMN_NAME",))),
            "* FR": (response, Table((), [name for name, _ in columns])),
        }

    def type(self) -> str:
        return self._type

    def execute(self, sql: str, auto_begin: bool = False, fetch: bool = True) -> tuple[AdapterResponse, Table]:
        # The catalog statements start with a line break and 12 blanks.
        at = 13 if sql[:1] == "\n" else 0
        if sql[at : at + 7] == "SELECT ":
            key = sql[at + 7 : at + 11]
            if key == "COLU":
                key += sql[at + 18 : at + 19]
            answer = self._answers.get(key)
            if answer is not None:
                return answer
        raise RuntimeError(f"statement not understood: {sql[:60]!r}")
