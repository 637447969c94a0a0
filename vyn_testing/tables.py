"""Tables the tests read: the table shapes, and the job's demo table.

Everything goes through a host adapter (``execute(sql, fetch=False)``), and
every name is quoted for the dialect by ``quoted``, so any table name works.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from jobs.partitioned_read.demo_table import DEMO_SCHEMA, DEMO_TABLE, quoted, seed_demo_table

__all__ = ["DEMO_SCHEMA", "DEMO_TABLE", "SHAPES", "Shape", "create_shape", "dialect_words", "quoted",
           "seed_demo_table"]


# -- table shapes ----------------------------------------------------------

@dataclass(frozen=True)
class Shape:
    """A table as users have them: ``columns`` and ``values`` are templates
    over the dialect's words below; ``values`` is a select list over the row
    number ``g`` (1..rows)."""

    name: str
    table: str
    columns: str
    values: str
    rows: int
    column: str | None  # the column a planner should choose
    kind: str | None    # and its kind


# What differs between the dialects: types, and timestamps and dates as a
# function of the row number.
_WORDS = {
    "postgres": {"int": "integer", "bigint": "bigint", "text": "text", "num": "numeric(10, 2)",
                 "ts": "timestamp", "date": "date",
                 "ts_of_g": "timestamp '2024-01-01' + g * interval '90 seconds'",
                 "date_of_g": "date '2000-01-01' + g / 4",
                 "rows": "generate_series(1, {rows}) AS g"},
    "mysql": {"int": "int", "bigint": "bigint", "text": "text", "num": "decimal(10, 2)",
              "ts": "datetime", "date": "date",
              "ts_of_g": "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (g * 90) SECOND",
              "date_of_g": "DATE '2000-01-01' + INTERVAL (g DIV 4) DAY",
              "rows": "(SELECT seq AS g FROM seq_1_to_{rows}) AS s"},
}



def dialect_words(adapter_type: str) -> dict[str, str]:
    """The words above for ``adapter_type`` ("postgres" or "mysql")."""
    return dict(_WORDS[adapter_type])


# The tail of the long-tailed key: a few ids near 10^9, the rest below 100,000.
_TAIL = 20

SHAPES = {s.name: s for s in (
    Shape("integer key", "orders_by_key", "order_id {int} PRIMARY KEY, label {text}",
          "g, CONCAT('order ', g)", 20_000, "order_id", "integer"),
    Shape("long-tailed key", "events_long_tail", "id {bigint} PRIMARY KEY, label {text}",
          f"CASE WHEN g <= {{rows}} - {_TAIL} THEN g * 3 ELSE 1000000000 - g END, CONCAT('e', g)",
          20_000, "id", "integer"),
    Shape("timestamp", "it's \"readings\"", "label {text}, taken {ts} NOT NULL",
          "CONCAT('r', g), {ts_of_g}", 20_000, "taken", "timestamp"),
    Shape("date", "daily_totals", "label {text}, day {date} NOT NULL, total {num}",
          "CONCAT('d', g), {date_of_g}, g / 100", 20_000, "day", "date"),
    Shape("NULL-holding", "sparse_readings", "label {text}, reading {int}",
          "CONCAT('s', g), CASE WHEN g % 10 < 3 THEN NULL ELSE g END", 20_000, "reading", "integer"),
    Shape("empty", "empty_orders", "order_id {int} PRIMARY KEY, label {text}", "", 0, "order_id", "integer"),
    Shape("column-less", "notes", "label {text}, price {num}", "CONCAT('n', g), g / 100", 5_000,
          None, None),
)}


def create_shape(adapter: Any, dialect: str, schema: str, shape: Shape) -> str:
    """(Re)create ``shape`` in ``schema`` with its rows and fresh statistics;
    returns the quoted, qualified name."""
    words = {**_WORDS[dialect], "rows": str(shape.rows)}
    words["rows_source"] = _WORDS[dialect]["rows"].format(rows=shape.rows)
    name = quoted(dialect, schema, shape.table)
    adapter.execute(f"DROP TABLE IF EXISTS {name}", fetch=False)
    adapter.execute(f"CREATE TABLE {name} ({shape.columns.format_map(words)})", fetch=False)
    if shape.rows:
        adapter.execute(f"INSERT INTO {name} SELECT {shape.values.format_map(words)} "
                        f"FROM {words['rows_source']}", fetch=False)
    adapter.execute(f"ANALYZE TABLE {name} PERSISTENT FOR ALL" if dialect == "mysql" else f"ANALYZE {name}",
                    fetch=False)
    return name
