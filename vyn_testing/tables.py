"""Tables the tests read: the table shapes, and the job's demo table.

Everything goes through a host adapter (``execute(sql, fetch=False)``), and
every name is quoted for the dialect by ``quoted``, so any table name works.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from jobs.partitioned_read.demo_table import DEMO_SCHEMA, DEMO_TABLE, quoted, seed_demo_table
from jobs.partitioned_read.strides import spark_stride_cuts, stride_conditions

__all__ = ["DEMO_SCHEMA", "DEMO_TABLE", "FAMILY", "KEY_SHAPES", "MARIA_MONTHS_ROWS", "MONTHS_ROWS", "PLANNING_SHAPES",
           "SHAPES", "Shape", "create_family", "create_maria_months", "create_months", "create_relations",
           "create_shape", "dialect_words", "partition_conditions", "quoted", "rows_per_partition", "seed_demo_table", "spark_stride_cuts"]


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
    fixed: bool = False  # its rows stay as they are whatever size a bench asks for


# What differs between the dialects: types, and timestamps and dates as a
# function of the row number.
_WORDS = {
    "postgres": {"int": "integer", "bigint": "bigint", "text": "text", "num": "numeric(10, 2)",
                 "ts": "timestamp", "date": "date",
                 "ts_of_g": "timestamp '2024-01-01' + g * interval '90 seconds'",
                 "date_of_g": "date '2000-01-01' + g / 4",
                 "bunched_ts_of_g": "timestamp '2024-01-01' + (g::float8 * g / {rows}) * interval '1 minute'",
                 "div": "/",
                 "code_of_g": "'CUST-' || lpad(g::text, 8, '0')",
                 "uuid": "uuid",
                 "uuid_of_g": "(substr(md5(g::text), 1, 12) || '4' || substr(md5(g::text), 14, 3) || '8'"
                              " || substr(md5(g::text), 18, 15))::uuid",
                 "ordered_uuid_of_g": "(lpad(to_hex(g), 12, '0') || '7' || substr(md5(g::text), 14, 3) || '8'"
                                      " || substr(md5(g::text), 18, 15))::uuid",
                 "money_of_g": "g / 4.0",
                 "rows": "generate_series({first}, {rows}) AS g"},
    "mysql": {"int": "int", "bigint": "bigint", "text": "text", "num": "decimal(10, 2)",
              "ts": "datetime", "date": "date",
              "ts_of_g": "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (g * 90) SECOND",
              "date_of_g": "DATE '2000-01-01' + INTERVAL (g DIV 4) DAY",
              "bunched_ts_of_g": "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (g * g * 60 DIV {rows}) SECOND",
              "div": "DIV",
              "code_of_g": "CONCAT('CUST-', LPAD(g, 8, '0'))",
              "uuid": "uuid",
              "uuid_of_g": "CONCAT_WS('-', SUBSTR(MD5(g), 1, 8), SUBSTR(MD5(g), 9, 4), CONCAT('4', SUBSTR(MD5(g), 14, 3)),"
                           " CONCAT('8', SUBSTR(MD5(g), 18, 3)), SUBSTR(MD5(g), 21, 12))",
              "ordered_uuid_of_g": "CONCAT_WS('-', LPAD(HEX(g DIV 65536), 8, '0'), LPAD(HEX(g % 65536), 4, '0'),"
                                   " CONCAT('7', SUBSTR(MD5(g), 14, 3)), CONCAT('8', SUBSTR(MD5(g), 18, 3)),"
                                   " SUBSTR(MD5(g), 21, 12))",
              "money_of_g": "g / 4",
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


# More keys users have, which the shapes bench plans beside the ones above
# (no test holds their plans to a column): UUIDs at random and with a time
# prefix (versions 4 and 7), a decimal key, a table with 80% of its
# rows deleted after its statistics (no VACUUM), a table of 10 rows.
KEY_SHAPES = {s.name: s for s in (
    Shape("UUID, random", "uuid_random", "id {uuid} PRIMARY KEY, label {text}", "{uuid_of_g}, CONCAT('u', g)",
          20_000, "id", None),
    Shape("UUID, time-ordered", "uuid_ordered", "id {uuid} PRIMARY KEY, label {text}",
          "{ordered_uuid_of_g}, CONCAT('v', g)", 20_000, "id", None),
    Shape("decimal key", "amounts", "amount {num} PRIMARY KEY, label {text}", "{money_of_g}, CONCAT('m', g)",
          20_000, "amount", None),
    Shape("80% deleted", "bloated_orders", "order_id {int} PRIMARY KEY, label {text}", "g, CONCAT('order ', g)",
          20_000, "order_id", "integer", thin="order_id % 5 <> 0"),
    Shape("tiny", "tiny_orders", "order_id {int} PRIMARY KEY, label {text}", "g, CONCAT('order ', g)", 10,
          "order_id", "integer", fixed=True),
)}


def create_shape(adapter: Any, dialect: str, schema: str, shape: Shape, statistics: bool = True) -> str:
    """(Re)create ``shape`` in ``schema`` with its rows and fresh statistics
    (then what the shape does after them); returns the quoted, qualified
    name.  On MariaDB statistics are always taken: a shape without them is
    one whose planner cannot read them.  ``statistics=False`` takes none on
    either server (MariaDB then has only InnoDB's own)."""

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
    if not statistics:
        pass
    elif dialect == "mysql":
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


def create_months(pg: Any, schema: str, name: str, analyze: bool, scale: int = 1) -> None:
    """Range partitions by month of 2026 (one with an odd name), a default
    one for the rest and NULLs, to split by id; ``pg`` a PostgreSQL engine
    (vyn_testing.engines), ``scale * MONTHS_ROWS`` rows in all."""
    t = f"{schema}.{name}"
    pg.run(f"CREATE TABLE {t} (id bigint NOT NULL, at date, note text) PARTITION BY RANGE (at)")
    for m in range(12):
        child = pg.quote(schema, name + ODD if m == 2 else f"{name}_{m + 1}")
        pg.run(f"CREATE TABLE {child} PARTITION OF {t} FOR VALUES FROM ('2026-{m + 1:02}-01') TO "
               f"('{2026 + (m + 1) // 12}-{(m + 1) % 12 + 1:02}-01') WITH (autovacuum_enabled = false)")
    pg.run(f"CREATE TABLE {t}_rest PARTITION OF {t} DEFAULT WITH (autovacuum_enabled = false)")
    pg.run(f"CREATE INDEX ON {t} (id)")
    first = 1
    for m, rows in enumerate(r * scale for r in _MONTH_ROWS):
        pg.run(f"INSERT INTO {t} SELECT g, date '2026-{m + 1:02}-01' + g % 28, pg_catalog.repeat('x', 40)"
               f" FROM generate_series({first}, {first + rows - 1}) AS s(g)")
        first += rows
    pg.run(f"INSERT INTO {t} SELECT g, CASE WHEN g % 3 = 0 THEN NULL ELSE date '2031-01-01' + g % 99 END, 'r'"
           f" FROM generate_series({first}, {first + _DEFAULT_ROWS * scale - 1}) AS s(g)")
    if analyze:
        pg.run(f"ANALYZE {t}")


# A MariaDB table partitioned by RANGE COLUMNS of a date: four months of
# unequal rows and a partition past them (half NULL).
MARIA_MONTHS_ROWS = sum(1_000 * (m + 1) for m in range(4)) + 1_000


def create_maria_months(maria: Any, table: str, scale: int = 1) -> None:
    """The table above as ``table`` (qualified and quoted) with ``scale *
    MARIA_MONTHS_ROWS`` rows, split by id; ``maria`` a MariaDB engine."""
    months = ", ".join(f"PARTITION m{m} VALUES LESS THAN ('2026-{m + 2:02}-01')" for m in range(4))
    maria.run(f"CREATE TABLE {table} (id bigint NOT NULL, at date, KEY (id)) PARTITION BY RANGE COLUMNS(at)"
              f" ({months}, PARTITION rest VALUES LESS THAN (MAXVALUE))")
    first = 1
    for m in range(4):
        rows = 1_000 * (m + 1) * scale
        maria.run(f"INSERT INTO {table} SELECT seq, DATE '2026-{m + 1:02}-01' + INTERVAL (seq % 28) DAY"
                  f" FROM seq_{first}_to_{first + rows - 1}")
        first += rows
    maria.run(f"INSERT INTO {table} SELECT seq, IF(seq % 2, NULL, DATE '2031-01-01')"
              f" FROM seq_{first}_to_{first + 1_000 * scale - 1}")


# An inheritance parent (PostgreSQL INHERITS) with rows of its own and
# three children of unequal size, each with its own index: rows of each.
FAMILY = {"family": 2_000, "kin_a": 20_000, "kin_b": 6_000, "kin_c": 1_000}


def create_family(pg: Any, schema: str, scale: int = 1, analyze: bool = True) -> None:
    """The tables of FAMILY in ``schema``, each with ``scale`` times its
    rows; ``pg`` a PostgreSQL engine."""
    first = 1
    for name, rows in FAMILY.items():
        rows *= scale
        inherits = f" INHERITS ({schema}.family)" if name != "family" else ""
        columns = "()" if inherits else "(id bigint NOT NULL, note text)"
        pg.run(f"CREATE TABLE {schema}.{name} {columns}{inherits}")
        pg.run(f"CREATE INDEX ON {schema}.{name} (id)")
        pg.run(f"INSERT INTO {schema}.{name} SELECT g, 'x' FROM generate_series({first}, {first + rows - 1}) s(g)")
        if analyze:
            pg.run(f"ANALYZE {schema}.{name}")
        first += rows


def create_relations(engine: Any, schema: str, rows: int, analyze: bool) -> list[str]:
    """What is not a plain table, beside the table ``t`` of ``rows`` rows
    and ``g`` of its 100 groups: ``joined``, a view over their join;
    ``filtered``, a view of half of ``t`` (a filter and a renamed column);
    ``tiny``, 10 rows; on PostgreSQL ``held``, a materialized view of
    half, on MariaDB ``versioned``, system-versioned with a third of its
    rows updated twice.  ``engine`` a vyn_testing.engines engine; returns
    the names made to be read (not ``t`` and ``g``)."""
    pg = engine.name == "postgres"
    numbers = (f"generate_series(1, {rows}) AS s(i)" if pg else f"seq_1_to_{rows} AS s")
    i = "i" if pg else "s.seq"
    q = engine.quote
    engine.run(f"CREATE TABLE {q(schema, 't')} (id bigint PRIMARY KEY, g integer NOT NULL, v varchar(40))")
    engine.run(f"INSERT INTO {q(schema, 't')} SELECT {i}, {i} % 100, 'value' FROM {numbers}")
    engine.run(f"CREATE TABLE {q(schema, 'g')} (g integer PRIMARY KEY, name varchar(20))")
    engine.run(f"INSERT INTO {q(schema, 'g')} SELECT g, 'group' FROM {q(schema, 't')} GROUP BY g")
    engine.run(f"CREATE VIEW {q(schema, 'joined')} AS SELECT t.id, t.v, g.name "
               f"FROM {q(schema, 't')} t JOIN {q(schema, 'g')} g ON g.g = t.g")
    engine.run(f"CREATE VIEW {q(schema, 'filtered')} AS SELECT id AS order_id, v FROM {q(schema, 't')} WHERE g < 50")
    engine.run(f"CREATE TABLE {q(schema, 'tiny')} (id integer PRIMARY KEY)")
    engine.run(f"INSERT INTO {q(schema, 'tiny')} SELECT {i} FROM {numbers} WHERE {i} <= 10")
    tables = ["t", "g", "tiny"]
    if pg:
        engine.run(f"CREATE MATERIALIZED VIEW {q(schema, 'held')} AS SELECT id, v FROM {q(schema, 't')} WHERE g < 50")
        engine.run(f"CREATE UNIQUE INDEX ON {q(schema, 'held')} (id)")
        tables.append("held")
    else:
        engine.run(f"CREATE TABLE {q(schema, 'versioned')} (id bigint PRIMARY KEY, v varchar(40)) "
                   "WITH SYSTEM VERSIONING")
        engine.run(f"INSERT INTO {q(schema, 'versioned')} SELECT {i}, 'value' FROM {numbers}")
        for v in ("once", "twice"):  # two thirds of the rows again as history
            engine.run(f"UPDATE {q(schema, 'versioned')} SET v = '{v}' WHERE id % 3 = 0")
        tables.append("versioned")
    if analyze:
        for t in tables:
            engine.analyze(schema, t)
    return ["joined", "filtered", tables[-1], "tiny"]



def partition_conditions(dialect: str, plan: Any) -> list[str]:
    """The condition each partition of a read plan reads: each of a
    "predicates" plan, the ones Spark's JDBC reader writes for the strides
    of a "stride" plan (its own arithmetic), TRUE for a "single" one."""
    if plan.method == "single":
        return ["TRUE"]
    if plan.method == "stride":
        return [c or "TRUE" for c in stride_conditions(quoted(dialect, plan.column), plan.lower_bound,
                                                       plan.upper_bound, plan.num_partitions)]
    return list(plan.predicates or ())


def rows_per_partition(adapter: Any, dialect: str, plan: Any) -> list[int]:
    """The rows each partition of a read plan reads (partition_conditions),
    counted by the server."""
    if plan.method == "single":
        return [adapter.execute(f"SELECT count(*) FROM {plan.table}")[1].rows[0][0]]
    return [adapter.execute(f"SELECT count(*) FROM {plan.table} WHERE {c}")[1].rows[0][0]
            for c in partition_conditions(dialect, plan)]
