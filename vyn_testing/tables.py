"""Tables the tests read: the table shapes, and the job's demo table.

Everything goes through a host adapter (``execute(sql, fetch=False)``), and
every name is quoted for the dialect by ``quoted``, so any table name works.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from jobs.partitioned_read.demo_table import DEMO_SCHEMA, DEMO_TABLE, quoted, seed_demo_table
from jobs.partitioned_read.strides import spark_stride_cuts, stride_conditions

__all__ = ["DEMO_SCHEMA", "DEMO_TABLE", "MONTHS_ROWS", "PLANNING_SHAPES", "SHAPES", "Shape", "create_months", "create_shape", "dialect_words",
           "quoted", "rows_per_partition", "seed_demo_table", "spark_stride_cuts"]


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
    # What happens to the table after its statistics were taken: an index
    # on a column, rows g = rows+1..grow_to appended, rows matching `thin`
    # deleted; analyze=False leaves it without statistics on PostgreSQL.
    index: str | None = None
    grow_to: int = 0
    thin: str | None = None
    analyze: bool = True


# What differs between the dialects: types, and timestamps and dates as a
# function of the row number.
_WORDS = {
    "postgres": {"int": "integer", "bigint": "bigint", "text": "text", "num": "numeric(10, 2)",
                 "ts": "timestamp", "date": "date",
                 "ts_of_g": "timestamp '2024-01-01' + g * interval '90 seconds'",
                 "date_of_g": "date '2000-01-01' + g / 4",
                 "bunched_ts_of_g": "timestamp '2024-01-01' + (g::float8 * g / {rows}) * interval '1 minute'",
                 "div": "/",
                 "code_of_g": "'CUST-' || lpad(g::text, 6, '0')",
                 "rows": "generate_series({first}, {rows}) AS g"},
    "mysql": {"int": "int", "bigint": "bigint", "text": "text", "num": "decimal(10, 2)",
              "ts": "datetime", "date": "date",
              "ts_of_g": "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (g * 90) SECOND",
              "date_of_g": "DATE '2000-01-01' + INTERVAL (g DIV 4) DAY",
              "bunched_ts_of_g": "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (g * g * 60 DIV {rows}) SECOND",
              "div": "DIV",
              "code_of_g": "CONCAT('CUST-', LPAD(g, 6, '0'))",
              "rows": "(SELECT seq AS g FROM seq_{first}_to_{rows}) AS s"},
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
    # A natural key of text beside an unindexed time: split on the key.
    Shape("text key", "customers_by_code", "code varchar(20) PRIMARY KEY, joined {ts}",
          "{code_of_g}, {ts_of_g}", 20_000, "code", "key"),
    Shape("empty", "empty_orders", "order_id {int} PRIMARY KEY, label {text}", "", 0, "order_id", "integer"),
    Shape("column-less", "notes", "label {text}, price {num}", "CONCAT('n', g), g / 100", 5_000,
          None, None),
)}


# The tables a data engineer meets that the planner must choose and cut
# well: a composite key beside an unindexed date; a composite key led by a
# tenant of 80% of the rows (then 15% and 5%), which only its whole tuple
# cuts; statistics taken before 16% more rows were appended, or before a
# sparse key lost a tenth of its rows; times bunched at the start with no
# statistics the planner can use.
PLANNING_SHAPES = {s.name: s for s in (
    Shape("order lines", "order_lines",
          "ship_date {date} NOT NULL, order_key {int} NOT NULL, line_number {int} NOT NULL,"
          " PRIMARY KEY (order_key, line_number)",
          "{date_of_g}, (g + 3) {div} 4, g % 4", 20_000, "order_key", "integer"),
    Shape("composite key, skewed leader", "tenant_events",
          "tenant_id {int} NOT NULL, id {int} NOT NULL, label {text}, PRIMARY KEY (tenant_id, id)",
          "CASE WHEN g % 20 < 16 THEN 1 WHEN g % 20 < 19 THEN 2 ELSE 3 END, g, CONCAT('t', g)", 20_000,
          "tenant_id", "tuple"),
    Shape("grown after analyze", "appended_events", "label {text}, at {ts} NOT NULL",
          "CONCAT('a', g), {ts_of_g}", 20_000, "at", "timestamp", index="at", grow_to=23_200),
    Shape("sparse key thinned", "sparse_keys", "id {int} PRIMARY KEY, label {text}",
          "g * 4, CONCAT('k', g)", 20_000, "id", "integer", thin="id % 40 = 12"),
    Shape("bunched times unread", "bunched_times", "label {text}, at {ts} NOT NULL",
          "CONCAT('b', g), {bunched_ts_of_g}", 20_000, "at", "timestamp", analyze=False),
)}


def create_shape(adapter: Any, dialect: str, schema: str, shape: Shape) -> str:
    """(Re)create ``shape`` in ``schema`` with its rows and fresh statistics
    (then what the shape does after them); returns the quoted, qualified
    name.  On MariaDB statistics are always taken: a shape without them is
    one whose planner cannot read them."""

    def words(first: int, last: int) -> dict[str, str]:
        w = {k: v.format(rows=shape.rows) if "{rows}" in v and k != "rows" else v
             for k, v in _WORDS[dialect].items()}
        w["rows"] = str(shape.rows)
        w["rows_source"] = _WORDS[dialect]["rows"].format(first=first, rows=last)
        return w

    name = quoted(dialect, schema, shape.table)
    initial = words(1, shape.rows)
    adapter.execute(f"DROP TABLE IF EXISTS {name}", fetch=False)
    options = " WITH (autovacuum_enabled = false)" if dialect == "postgres" else ""
    adapter.execute(f"CREATE TABLE {name} ({shape.columns.format_map(initial)}){options}", fetch=False)
    if shape.index:
        adapter.execute(f"CREATE INDEX {quoted(dialect, shape.table[:40] + '_i')} ON {name} "
                        f"({quoted(dialect, shape.index)})", fetch=False)
    if shape.rows:
        adapter.execute(f"INSERT INTO {name} SELECT {shape.values.format_map(initial)} "
                        f"FROM {initial['rows_source']}", fetch=False)
    if dialect == "mysql":
        adapter.execute(f"ANALYZE TABLE {name} PERSISTENT FOR ALL", fetch=False)
    elif shape.analyze:
        adapter.execute(f"ANALYZE {name}", fetch=False)
    if shape.grow_to > shape.rows:
        later = words(shape.rows + 1, shape.grow_to)
        adapter.execute(f"INSERT INTO {name} SELECT {shape.values.format_map(later)} "
                        f"FROM {later['rows_source']}", fetch=False)
    if shape.thin:
        adapter.execute(f"DELETE FROM {name} WHERE {shape.thin}", fetch=False)
    return name


# A table partitioned by month (PostgreSQL): months of unequal rows, a
# default partition past them (NULLs too), one partition with a name as the
# catalog may hold it (quotes, a dot, dollars).
_MONTH_ROWS = [1_000 * (m % 4 + 1) for m in range(12)]
_DEFAULT_ROWS = 1_500
MONTHS_ROWS = sum(_MONTH_ROWS) + _DEFAULT_ROWS
ODD = 'm\'"3.$$'


def create_months(pg: Any, schema: str, name: str, analyze: bool) -> None:
    """Range partitions by month of 2026 (one with an odd name), a default
    one for the rest and NULLs, to split by id; ``pg`` a PostgreSQL engine
    (vyn_testing.engines), ``MONTHS_ROWS`` rows in all."""
    t = f"{schema}.{name}"
    pg.run(f"CREATE TABLE {t} (id bigint NOT NULL, at date, note text) PARTITION BY RANGE (at)")
    for m in range(12):
        child = pg.quote(schema, name + ODD if m == 2 else f"{name}_{m + 1}")
        pg.run(f"CREATE TABLE {child} PARTITION OF {t} FOR VALUES FROM ('2026-{m + 1:02}-01') TO "
               f"('{2026 + (m + 1) // 12}-{(m + 1) % 12 + 1:02}-01') WITH (autovacuum_enabled = false)")
    pg.run(f"CREATE TABLE {t}_rest PARTITION OF {t} DEFAULT WITH (autovacuum_enabled = false)")
    pg.run(f"CREATE INDEX ON {t} (id)")
    first = 1
    for m, rows in enumerate(_MONTH_ROWS):
        pg.run(f"INSERT INTO {t} SELECT g, date '2026-{m + 1:02}-01' + g % 28, pg_catalog.repeat('x', 40)"
               f" FROM generate_series({first}, {first + rows - 1}) AS s(g)")
        first += rows
    pg.run(f"INSERT INTO {t} SELECT g, CASE WHEN g % 3 = 0 THEN NULL ELSE date '2031-01-01' + g % 99 END, 'r'"
           f" FROM generate_series({first}, {first + _DEFAULT_ROWS - 1}) AS s(g)")
    if analyze:
        pg.run(f"ANALYZE {t}")



def rows_per_partition(adapter: Any, dialect: str, plan: Any) -> list[int]:
    """The rows each partition of a read plan reads, counted by the server:
    each condition of a "predicates" plan, or the conditions Spark's JDBC
    reader writes for the strides of a "stride" plan (its own arithmetic)."""
    if plan.method == "single":
        return [adapter.execute(f"SELECT count(*) FROM {plan.table}")[1].rows[0][0]]
    conditions = list(plan.predicates or ())
    if plan.method == "stride":
        conditions = [c or "TRUE" for c in stride_conditions(quoted(dialect, plan.column), plan.lower_bound,
                                                             plan.upper_bound, plan.num_partitions)]
    return [adapter.execute(f"SELECT count(*) FROM {plan.table} WHERE {c}")[1].rows[0][0] for c in conditions]
