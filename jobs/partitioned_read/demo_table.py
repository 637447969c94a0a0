"""The demo table the job seeds in its embedded server.

Everything goes through a host adapter (``execute(sql, fetch=False)``), and
every name is quoted for the dialect by ``quoted``, so any table name works.
"""

from __future__ import annotations

from typing import Any

__all__ = ["DEMO_SCHEMA", "DEMO_TABLE", "quoted", "seed_demo_table"]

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
