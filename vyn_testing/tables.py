"""Tables the job and the tests read: the demo table and the table shapes.

Everything goes through a host adapter (``execute(sql, fetch=False)``), and
every name is quoted for the dialect by ``quoted``, so any table name works.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

__all__ = ["DEMO_SCHEMA", "DEMO_TABLE", "SHAPES", "Shape", "create_shape", "dialect_words", "quoted",
           "seed_demo_table"]

DEMO_SCHEMA = "public"
DEMO_TABLE = "orders"


# The identifier quote of each adapter type the tables are made for.
_QUOTES = {"postgres": '"', "mysql": "`"}


def quoted(adapter_type: str, *parts: str) -> str:
    """``parts`` as one dotted name, each part quoted for the dialect.

    PostgreSQL gets "..." with " doubled, MySQL and MariaDB `...` with `
    doubled (which also holds under ANSI_QUOTES).  A part is a plain name,
    never parsed: "a.b" is one name with a dot in it, and quotes in it are
    just characters of the name.
    """
    quote = _QUOTES.get(adapter_type)
    if quote is None:
        raise ValueError(f"no identifier quoting known for adapter type {adapter_type!r}")
    return ".".join(quote + part.replace(quote, quote * 2) + quote for part in parts)


def seed_demo_table(adapter: Any, rows: int, schema: str = DEMO_SCHEMA, table: str = DEMO_TABLE) -> None:
    """(Re)create ``schema.table`` with ``rows`` orders on PostgreSQL.

    order_id is a single-column integer primary key (1..rows), created_at a
    timestamp; amount, shipped_at and note hold NULLs in some rows.
    ``schema`` and ``table`` are plain names.
    """
    name = quoted("postgres", schema, table)
    for sql in (
        f"DROP TABLE IF EXISTS {name}",
        f"""CREATE TABLE {name} (
              order_id    integer PRIMARY KEY,
              customer_id integer NOT NULL,
              status      text NOT NULL,
              amount      numeric(10, 2),
              created_at  timestamp NOT NULL,
              shipped_at  timestamp,
              note        text
            )""",
        f"""INSERT INTO {name}
            SELECT g,
                   1 + (g::bigint * 7919) % 5000,
                   (ARRAY['new', 'paid', 'shipped', 'returned'])[1 + g % 4],
                   CASE WHEN g % 7 = 0 THEN NULL ELSE round(((g * 37) % 100000) / 100.0, 2) END,
                   timestamp '2024-01-01' + g * interval '90 seconds',
                   CASE WHEN g % 4 = 2 THEN timestamp '2024-01-02' + g * interval '90 seconds' END,
                   CASE WHEN g % 50 = 0 THEN 'gift ' || g END
            FROM generate_series(1, {int(rows)}) AS g""",
        f"ANALYZE {name}",
    ):
        adapter.execute(sql, fetch=False)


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
