"""A scripted database for plan_read: answers each statement of a plan
from a few facts about one table, as the catalogs would.

``Catalog(columns, key=..., rows=..., bounds=..., stats=..., walk=...)`` is
an answer for vyn_testing.fakes' FakeAdapter; ``pg_stats(values)``
and ``pg_row(...)`` make the statistics PostgreSQL would keep for a list
of values.
"""

from __future__ import annotations

import re
import sqlite3
from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Callable

from vyn_testing.fakes import answer

# What a statement asks, told by the text that only that statement has.
KINDS = [
    ("charset", ("@@character_set_client",)),
    ("relation", ("pg_stat_get_dead_tuples", "SELECT TABLE_TYPE ")),
    ("walk", ("LIMIT 1 OFFSET",)),
    ("stats", ("pg_stats", "mysql.table_stats")),
    ("tiles", ("ntile(", "NTILE(")),
    ("count", ("SELECT COUNT(*)", "SELECT pg_catalog.count(*)")),
    ("bounds", ("SELECT MIN(", "SELECT pg_catalog.min(")),
    ("size", ("reltuples", "TABLE_ROWS", "SVV_TABLE_INFO", "ROW_COUNT", "sys.partitions", "NUM_ROWS",
              "__TABLES__")),
    ("key", ("indisprimary", "KEY_COLUMN_USAGE", "ALL_CONSTRAINTS", "information_schema.STATISTICS")),
    ("columns", ("format_type", "DATA_TYPE", "data_type")),
]


def kind_of(sql: str) -> str:
    for kind, marks in KINDS:
        if any(m in sql for m in marks):
            return kind
    raise AssertionError(f"unexpected statement: {sql}")


@dataclass
class Catalog:
    columns: list[tuple[str, str]]
    key: tuple[str, ...] = ()  # the primary key's columns
    indexes: tuple[tuple[str, int, int], ...] = ()  # other (leading column, rank, width)
    rows: Any = None  # the size row's cells, or None for no row
    bounds: tuple[Any, Any] = (None, None)
    stats: Any = None  # a statistics row, None for no row, or an exception
    walk: Callable[[str], Any] | None = None  # walk statement -> value or None
    fail: dict[str, BaseException] = field(default_factory=dict)  # kind -> error
    charset: str = "utf8mb4"  # the MySQL session's client character set
    values: list | None = None  # the column's values, for the counting passes

    def __call__(self, sql: str) -> Any:
        kind = kind_of(sql)
        if kind in self.fail:
            return self.fail[kind]
        if kind == "relation":  # no row: a table
            return answer()
        if kind == "charset":
            return answer((self.charset,))
        if kind == "columns":
            return answer(*self.columns)
        if kind == "key":
            if "indisunique" not in sql and "NON_UNIQUE" not in sql:
                return answer(*[(k,) for k in self.key])
            # The index listing: the primary key first, as the catalogs sort it.
            key = [(self.key[0], 0, len(self.key))] if self.key else []
            return answer(*key, *sorted(self.indexes, key=lambda ix: (ix[1], ix[2])))
        if kind == "size":
            return answer() if self.rows is None else answer(self.rows)
        if kind == "bounds":
            return answer(self.bounds)
        if kind == "stats":
            if isinstance(self.stats, BaseException):
                return self.stats
            return answer() if self.stats is None else answer(self.stats)
        if kind in ("count", "tiles"):
            if self.values is None:
                return answer()
            return answer(*(tiles(self.values, sql) if kind == "tiles" else [counts(self.values, sql)]))
        value = self.walk(sql) if self.walk else None
        return answer() if value is None else answer((value,))


def counts(values: list, sql: str) -> tuple:
    """The count statement's row: all rows, then those below each cut."""
    cuts = [int(c) for c in re.findall(r">= (-?\d+) THEN 0 ELSE 1 END", sql)]
    return (len(values), *[sum(1 for v in values if v is None or v < c) for c in cuts])


def tiles(values: list, sql: str) -> list[tuple]:
    """The tiles statement's rows, as NTILE(n) over the values, NULLs first."""
    n = int(re.search(r"ntile\((\d+)\)", sql, re.IGNORECASE).group(1))
    ordered = sorted(values, key=lambda v: (v is not None, v if v is not None else 0))
    size, extra = divmod(len(ordered), n)
    rows, at = [], 0
    for i in range(min(n, len(ordered))):
        tile = ordered[at:at + size + (i < extra)]
        at += len(tile)
        present = [v for v in tile if v is not None]
        smallest, largest = (min(present), max(present)) if present else (None, None)
        rows.append((smallest, len(tile), largest) if "max(q.v)" in sql.lower() else (smallest, len(tile)))
    return rows


def pg_stats(values: list, buckets: int = 100, most_common: int = 100) -> tuple:
    """(null_frac, histogram bounds, most common values, frequencies) as
    ANALYZE would keep them for the whole list (no sampling)."""
    total = len(values)
    present = sorted(v for v in values if v is not None)
    counts = Counter(present)
    mean = len(present) / max(1, len(counts))
    common = [v for v, c in counts.most_common(most_common) if c > 1.25 * mean and c > 1]
    rest = [v for v in present if v not in set(common)]
    bounds = []
    if len(set(rest)) >= 2:
        step = (len(rest) - 1) / buckets
        bounds = sorted({rest[round(i * step)] for i in range(buckets + 1)})
    return ((total - len(present)) / total, bounds, common, [counts[v] / total for v in common])


def rows_per_predicate(values: list, predicates: tuple[str, ...], column: str = "v") -> list[int]:
    """How many of the values each predicate selects (SQLite runs them,
    PostgreSQL's qualified operators read as SQLite's own)."""
    db = sqlite3.connect(":memory:")
    db.execute(f'CREATE TABLE t ("{column}" INTEGER)')
    db.executemany("INSERT INTO t VALUES (?)", [(v,) for v in values])
    plain = [_PG_OPERATOR.sub(r"\1", p) for p in predicates]
    return [db.execute(f"SELECT count(*) FROM t WHERE {p}").fetchone()[0] for p in plain]


_PG_OPERATOR = re.compile(r"OPERATOR\(pg_catalog\.([^)]+)\)")


def op(adapter_type: str, symbol: str) -> str:
    """An operator between blanks as the dialect's statements write it:
    PostgreSQL names pg_catalog's."""
    return f" OPERATOR(pg_catalog.{symbol}) " if adapter_type == "postgres" else f" {symbol} "


def pg(sql: str) -> str:
    """``sql`` written with plain operators, as PostgreSQL's statements
    name them."""
    return re.sub(r" (=|<>|<=|>=|<|>|/|\*|-) ", lambda m: op("postgres", m.group(1)), sql)
