"""Plans over names and values that come from the catalog and the data,
chosen to break the statements the planner writes back: partition bounds,
view definitions and key tuples with quotes, backslashes, comment and
dollar-quote openers, stacked statements, newlines and non-ASCII text, and
values whose text depends on the session that reads them.  Each plan must
be right (every row exactly once, counted condition by condition by the
server, in another session than the planner's) or refused with one error."""

from __future__ import annotations

import re
from typing import Any

import pytest

from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_testing.fixtures import engine_for

pytestmark = pytest.mark.servers

# Names a condition or statement carries back into the server.
NASTY = "q'd\"b`s\\$$--/*;\n\u00e9\u4e2d"
SCHEMA = "vyn hostile " + NASTY
KEY = "k " + NASTY
TEXTS = ["'), (", "a'b", 'c"d', "e\\f", "$$g$$", "h--", "i/*", "j;DROP TABLE x;", "k\nl", "\u00e9", "\u4e2d",
         "MINVALUE", "NULL", "DEFAULT", " ", ""]

# Bare operators (outside literals and quoted names) that are not
# OPERATOR(pg_catalog.x): a planted operator in the search_path would win.
_QUOTED = re.compile(r"E?'(?:[^'\\]|''|\\.)*'|\"(?:[^\"]|\"\")*\"")
_OPERATOR = re.compile(r"OPERATOR\(pg_catalog\.[^)]+\)")


def _bare_operators(condition: str) -> list[str]:
    rest = _OPERATOR.sub(" ", _QUOTED.sub(" ", condition))
    return re.findall(r"[<>=!~]+", rest)


def _lit(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def _values(texts: list[str]) -> str:
    return ", ".join(f"({_lit(t)})" for t in texts)


def _q(engine: Any, *parts: str) -> str:
    return engine.quote(*parts)


# Each case: table name, statements ({t}: the table, {k}: the key, {p}:
# a name prefix for its partitions, quoted by _q where written).
def _pg_cases(e: Any) -> dict[str, list[str]]:
    k = _q(e, KEY)

    def part(table: str, name: str) -> str:
        return _q(e, SCHEMA, f"{table} {name} {NASTY}")

    def t(table: str) -> str:
        return _q(e, SCHEMA, table)

    texts_in = [v for v in TEXTS if v not in ("", " ")]
    list_text = [
        f"CREATE TABLE {t('list text')} (id bigint, {k} text) PARTITION BY LIST ({k})",
        *(f"CREATE TABLE {part('list text', str(i))} PARTITION OF {t('list text')} FOR VALUES IN ({_lit(v)})"
          for i, v in enumerate(texts_in[:-1])),
        f"CREATE TABLE {part('list text', 'nulls')} PARTITION OF {t('list text')} FOR VALUES IN ({_lit(texts_in[-1])}, NULL)",
        f"CREATE TABLE {part('list text', 'rest')} PARTITION OF {t('list text')} DEFAULT",
        f"INSERT INTO {t('list text')} SELECT g, v FROM generate_series(1, 40) g,"
        f" (VALUES {_values(TEXTS)}, (NULL), ('zz')) AS x(v)",
    ]
    range_text = [
        f"CREATE TABLE {t('range text')} (id bigint, {k} text COLLATE \"C\") PARTITION BY RANGE ({k})",
        f"CREATE TABLE {part('range text', 'low')} PARTITION OF {t('range text')} FOR VALUES FROM (MINVALUE) TO ('$$')",
        f"CREATE TABLE {part('range text', 'mid')} PARTITION OF {t('range text')} FOR VALUES FROM ('$$') TO ('a''b')",
        f"CREATE TABLE {part('range text', 'hi')} PARTITION OF {t('range text')} FOR VALUES FROM ('a''b') TO ('e\\f')",
        f"CREATE TABLE {part('range text', 'top')} PARTITION OF {t('range text')} FOR VALUES FROM ('e\\f') TO (MAXVALUE)",
        f"CREATE TABLE {part('range text', 'rest')} PARTITION OF {t('range text')} DEFAULT",
        f"INSERT INTO {t('range text')} SELECT g, v FROM generate_series(1, 40) g,"
        f" (VALUES {_values(TEXTS)}, (NULL), ('zz'), ('A'), ('a')) AS x(v)",
    ]
    # Ordered by another collation than its partitions: refused as a key
    # the conditions cannot name, read across them.
    collated = [
        f"CREATE TABLE {t('collated_icu')} (id bigint, {k} text COLLATE \"en-x-icu\") PARTITION BY RANGE ({k} COLLATE \"C\")",
        f"CREATE TABLE {part('collated_icu', 'a')} PARTITION OF {t('collated_icu')} FOR VALUES FROM (MINVALUE) TO ('a')",
        f"CREATE TABLE {part('collated_icu', 'b')} PARTITION OF {t('collated_icu')} FOR VALUES FROM ('a') TO (MAXVALUE)",
        f"INSERT INTO {t('collated_icu')} SELECT g, v FROM generate_series(1, 40) g,"
        " (VALUES ('A'), ('a'), ('B'), ('b'), ('Z'), ('z')) AS x(v)",
    ]
    # Bounds written in the planner's session time zone and date style.
    instants = [
        f"CREATE TABLE {t('instants')} (id bigint, {k} timestamptz) PARTITION BY RANGE ({k})",
        f"CREATE TABLE {part('instants', 'a')} PARTITION OF {t('instants')}"
        " FOR VALUES FROM (MINVALUE) TO ('2026-11-01 01:30:00-04')",
        f"CREATE TABLE {part('instants', 'b')} PARTITION OF {t('instants')}"
        " FOR VALUES FROM ('2026-11-01 01:30:00-04') TO ('2026-11-01 01:30:00-05')",
        f"CREATE TABLE {part('instants', 'c')} PARTITION OF {t('instants')}"
        " FOR VALUES FROM ('2026-11-01 01:30:00-05') TO ('2026-12-03 00:00:00+00')",
        f"CREATE TABLE {part('instants', 'd')} PARTITION OF {t('instants')}"
        " FOR VALUES FROM ('2026-12-03 00:00:00+00') TO (MAXVALUE)",
        f"INSERT INTO {t('instants')} SELECT g, timestamptz '2026-10-31 00:00:00+00' + g * interval '7 minutes'"
        " FROM generate_series(1, 9000) g",
    ]
    days = [
        f"CREATE TABLE {t('days')} (id bigint, {k} date) PARTITION BY RANGE ({k})",
        f"CREATE TABLE {part('days', 'a')} PARTITION OF {t('days')} FOR VALUES FROM ('-infinity') TO ('2026-02-03')",
        f"CREATE TABLE {part('days', 'b')} PARTITION OF {t('days')} FOR VALUES FROM ('2026-02-03') TO ('2026-03-02')",
        f"CREATE TABLE {part('days', 'c')} PARTITION OF {t('days')} FOR VALUES FROM ('2026-03-02') TO ('infinity')",
        f"CREATE TABLE {part('days', 'd')} PARTITION OF {t('days')} DEFAULT",
        f"INSERT INTO {t('days')} SELECT g, date '2026-01-01' + g % 120 FROM generate_series(1, 6000) g",
        f"INSERT INTO {t('days')} VALUES (0, 'infinity'), (-1, '-infinity'), (-2, NULL)",
    ]
    numbers = [
        f"CREATE TABLE {t('numbers')} (id bigint, {k} numeric) PARTITION BY RANGE ({k})",
        f"CREATE TABLE {part('numbers', 'a')} PARTITION OF {t('numbers')} FOR VALUES FROM (MINVALUE) TO (-1.5)",
        f"CREATE TABLE {part('numbers', 'b')} PARTITION OF {t('numbers')} FOR VALUES FROM (-1.5) TO (1e20)",
        f"CREATE TABLE {part('numbers', 'c')} PARTITION OF {t('numbers')} FOR VALUES FROM (1e20) TO ('NaN')",
        f"CREATE TABLE {part('numbers', 'd')} PARTITION OF {t('numbers')} FOR VALUES FROM ('NaN') TO (MAXVALUE)",
        f"INSERT INTO {t('numbers')} SELECT g, (g - 3000) / 7.0 FROM generate_series(1, 6000) g",
        f"INSERT INTO {t('numbers')} VALUES (0, 1e21), (-1, 'NaN'), (-2, -1.5), (-3, 1e20)",
    ]
    flags = [
        f"CREATE TABLE {t('flags')} (id bigint, {k} boolean) PARTITION BY LIST ({k})",
        f"CREATE TABLE {part('flags', 'yes')} PARTITION OF {t('flags')} FOR VALUES IN (true)",
        f"CREATE TABLE {part('flags', 'no')} PARTITION OF {t('flags')} FOR VALUES IN (false, NULL)",
        f"INSERT INTO {t('flags')} SELECT g, (ARRAY[true, false, NULL])[1 + g % 3] FROM generate_series(1, 6000) g",
    ]
    # Several columns: no condition of one column confines it.
    pair = [
        f"CREATE TABLE {t('pair')} (id bigint, {k} int, b text) PARTITION BY RANGE ({k}, b)",
        f"CREATE TABLE {part('pair', 'a')} PARTITION OF {t('pair')} FOR VALUES FROM (MINVALUE, MINVALUE) TO (5, 'm')",
        f"CREATE TABLE {part('pair', 'b')} PARTITION OF {t('pair')} FOR VALUES FROM (5, 'm') TO (MAXVALUE, MAXVALUE)",
        f"INSERT INTO {t('pair')} SELECT g, g % 10, chr(97 + g % 26) FROM generate_series(1, 6000) g",
    ]
    # 0.1 + 0.2 is not 0.3: only its shortest exact digits name it.
    floats = [
        f"CREATE TABLE {t('floats')} (id bigint, {k} float8) PARTITION BY RANGE ({k})",
        f"CREATE TABLE {part('floats', 'a')} PARTITION OF {t('floats')}"
        " FOR VALUES FROM (MINVALUE) TO (0.1::float8 + 0.2::float8)",
        f"CREATE TABLE {part('floats', 'b')} PARTITION OF {t('floats')}"
        " FOR VALUES FROM (0.1::float8 + 0.2::float8) TO (MAXVALUE)",
        f"INSERT INTO {t('floats')} SELECT g, 0.3 FROM generate_series(1, 3000) g",
        f"INSERT INTO {t('floats')} SELECT g, g / 10000.0 FROM generate_series(1, 6000) g",
    ]
    # Bytes that read as escapes, a quote and NUL.
    octets = [
        f"CREATE TABLE {t('octets')} (id bigint, {k} bytea) PARTITION BY LIST ({k})",
        f"CREATE TABLE {part('octets', 'a')} PARTITION OF {t('octets')} FOR VALUES IN ('\\x00', '\\x27')",
        f"CREATE TABLE {part('octets', 'b')} PARTITION OF {t('octets')} FOR VALUES IN ('\\x5c6e', NULL)",
        f"CREATE TABLE {part('octets', 'rest')} PARTITION OF {t('octets')} DEFAULT",
        f"INSERT INTO {t('octets')} SELECT g, (ARRAY['\\x00', '\\x27', '\\x5c6e', NULL, '\\x5c'])[1 + g % 5]::bytea"
        " FROM generate_series(1, 6000) g",
    ]
    return {"octets": octets, "floats": floats, "list text": list_text, "range text": range_text, "collated_icu": collated, "instants": instants,
            "days": days, "numbers": numbers, "flags": flags, "pair": pair}


PG_TABLES = ["octets", "floats", "list text", "range text", "collated_icu", "instants", "days", "numbers", "flags", "pair"]


@pytest.fixture(scope="module")
def pg(request):
    with engine_for(request, "postgres") as engine, engine.fresh_schema(SCHEMA):
        # A server built without ICU has no ICU collations: the test command
        # leaves that case out there.
        icu = engine.rows("SELECT 1 FROM pg_catalog.pg_collation WHERE collname = 'en-x-icu'")
        for table, statements in _pg_cases(engine).items():
            if table == "collated_icu" and not icu:
                continue
            for statement in statements:
                engine.run(statement)
            engine.analyze(SCHEMA, table)
        yield engine


def _every_row_once(engine: Any, plan: Any, total: int, reader: Any) -> None:
    counts = [reader.execute(f"SELECT count(*) FROM {plan.table} WHERE {c}")[1].rows[0][0]
              for c in plan.predicates or ()]
    if plan.predicates:
        assert sum(counts) == total, (counts, plan.predicates)
        union = reader.execute(plan.count_statement(reader, plan.predicates))[1].rows[0][0]
        assert union == total


# The planner's session writes dates and instants its own way; the reader
# (as Spark's driver does) reads ISO in UTC.
PLANNER_SETTINGS = {
    "as set": [],
    "ISO, DMY in New York": ["SET DateStyle = 'ISO, DMY'", "SET TimeZone = 'America/New_York'"],
    "German, DMY in New York": ["SET DateStyle = 'German, DMY'", "SET TimeZone = 'America/New_York'"],
    "SQL, DMY in Sydney": ["SET DateStyle = 'SQL, DMY'", "SET TimeZone = 'Australia/Sydney'"],
    "Postgres, YMD in Kathmandu": ["SET DateStyle = 'Postgres, YMD'", "SET TimeZone = 'Asia/Kathmandu'"],
    "floats to 15 digits": ["SET extra_float_digits = 0"],
    "backslashes escaped": ["SET standard_conforming_strings = off"],
}


@pytest.mark.parametrize("settings", list(PLANNER_SETTINGS))
@pytest.mark.parametrize("table", PG_TABLES)
def test_postgres_partition_bounds_written_back(pg, table, settings):
    planner = pg.connect()
    reader = pg.connect()
    try:
        for statement in PLANNER_SETTINGS[settings]:
            planner.execute(statement, fetch=False)
        reader.execute("SET DateStyle = 'ISO, MDY'", fetch=False)
        reader.execute("SET TimeZone = 'UTC'", fetch=False)
        plan = plan_read(planner, SCHEMA, table, num_partitions=4)
        total = pg.count(SCHEMA, table)
        _every_row_once(pg, plan, total, reader)
        assert not [c for c in plan.predicates or () if _bare_operators(c)], plan.predicates
        portable = ("as set", "ISO, DMY in New York", "backslashes escaped")
        if table in ("collated_icu", "pair"):
            return
        if settings not in portable:
            assert "reads its range of every one of its" in plan.notes[0]
        elif settings != "backslashes escaped":
            assert plan.notes[0].startswith("Read by its"), plan.notes
    finally:
        planner.close()
        reader.close()


# -- MariaDB ------------------------------------------------------------------

MARIA_SCHEMA = "vyn hostile q'd\"b$$--/*;\u00e9"
MARIA_KEY = "k `b` q'd\"$$--/*;\u00e9"
MARIA_TEXTS = ["a,b", "c'd", "e\\f", "$$g", "h--", "i/*", "j;x", "k\nl", "\u00e9", "\u4e2d", "MAXVALUE", "NULL", "m"]


def _maria_cases(e: Any) -> dict[str, list[str]]:
    k = _q(e, MARIA_KEY)

    def t(table: str) -> str:
        return _q(e, MARIA_SCHEMA, table)

    def lit(text: str) -> str:
        return "'" + text.replace("\\", "\\\\").replace("'", "''") + "'"

    def values(*more: str) -> str:
        return " UNION ALL ".join(f"SELECT {v} AS v" for v in [*map(lit, MARIA_TEXTS), "NULL", *map(lit, more)])

    listed = ", ".join(f"PARTITION p{i} VALUES IN ({lit(v)})" for i, v in enumerate(MARIA_TEXTS))
    return {
        "list text": [
            f"CREATE TABLE {t('list text')} (id bigint, {k} varchar(20) CHARACTER SET utf8mb4) PARTITION BY LIST COLUMNS ({k})"
            f" ({listed}, PARTITION pn VALUES IN (NULL, 'zz'))",
            f"INSERT INTO {t('list text')} SELECT s.seq, x.v FROM seq_1_to_40 s,"
            f" ({values('zz')}) AS x",
        ],
        "columns default": [
            f"CREATE TABLE {t('columns default')} (id bigint, {k} varchar(5)) PARTITION BY LIST COLUMNS ({k})"
            " (PARTITION a VALUES IN ('a', NULL), PARTITION b VALUES IN ('0'), PARTITION rest DEFAULT)",
            f"INSERT INTO {t('columns default')} SELECT seq, ELT(1 + seq % 4, 'a', '0', 'zz', NULL) FROM seq_1_to_6000",
        ],
        "list default": [
            f"CREATE TABLE {t('list default')} (id bigint, {k} int) PARTITION BY LIST ({k})"
            " (PARTITION a VALUES IN (1, 2, NULL), PARTITION b VALUES IN (-3), PARTITION rest DEFAULT)",
            f"INSERT INTO {t('list default')} SELECT seq, IF(seq % 7 = 0, NULL, CAST(seq AS SIGNED) % 5 - 3) FROM seq_1_to_6000",
        ],
        "range text": [
            f"CREATE TABLE {t('range text')} (id bigint, {k} varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci)"
            f" PARTITION BY RANGE COLUMNS ({k})"
            " (PARTITION a VALUES LESS THAN ('$$'), PARTITION b VALUES LESS THAN ('a,b'),"
            " PARTITION c VALUES LESS THAN ('\u00e9'), PARTITION d VALUES LESS THAN ('M'),"
            " PARTITION e VALUES LESS THAN (MAXVALUE))",
            f"INSERT INTO {t('range text')} SELECT s.seq, x.v FROM seq_1_to_40 s,"
            f" ({values('zz', 'A', 'a', 'e')}) AS x",
        ],
        "range days": [
            f"CREATE TABLE {t('range days')} (id bigint, {k} date) PARTITION BY RANGE COLUMNS ({k})"
            " (PARTITION a VALUES LESS THAN ('2026-02-03'), PARTITION b VALUES LESS THAN ('2026-03-02'),"
            " PARTITION c VALUES LESS THAN (MAXVALUE))",
            f"INSERT INTO {t('range days')} SELECT seq, IF(seq % 50 = 0, NULL, DATE '2026-01-01' + INTERVAL"
            " (seq % 120) DAY) FROM seq_1_to_6000",
        ],
        "range numbers": [
            f"CREATE TABLE {t('range numbers')} (id bigint, {k} bigint) PARTITION BY RANGE ({k})"
            " (PARTITION a VALUES LESS THAN (-1500), PARTITION b VALUES LESS THAN (250),"
            " PARTITION c VALUES LESS THAN MAXVALUE)",
            f"INSERT INTO {t('range numbers')} SELECT seq, IF(seq % 50 = 0, NULL, CAST(seq AS SIGNED) - 3000)"
            " FROM seq_1_to_6000",
        ],
    }


MARIA_TABLES = ["columns default", "list text", "list default", "range text", "range days", "range numbers"]
MARIA_MODES = ["", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES", "ANSI,PAD_CHAR_TO_FULL_LENGTH"]


@pytest.fixture(scope="module")
def maria(request):
    with engine_for(request, "mariadb") as engine, engine.fresh_schema(MARIA_SCHEMA):
        for table, statements in _maria_cases(engine).items():
            for statement in statements:
                engine.run(statement)
            engine.analyze(MARIA_SCHEMA, table)
        yield engine


@pytest.mark.parametrize("mode", MARIA_MODES, ids=["default mode", "ansi quotes, no backslash escapes", "ansi"])
@pytest.mark.parametrize("table", MARIA_TABLES)
def test_mariadb_partition_bounds_written_back(maria, table, mode):
    planner = maria.connect()
    reader = maria.connect()
    try:
        planner.execute(f"SET SESSION sql_mode = '{mode}'", fetch=False)
        plan = plan_read(planner, MARIA_SCHEMA, table, num_partitions=4)
        _every_row_once(maria, plan, maria.count(MARIA_SCHEMA, table), reader)
        # (Its DEFAULT partition is listed as the value 0; under ANSI_QUOTES
        # the key is written "k" and the table is not read by partitions.)
        if table == "list default" and not mode:
            assert any("as it lists a DEFAULT partition" in n for n in plan.notes), plan.notes
    finally:
        planner.close()
        reader.close()


# -- Views --------------------------------------------------------------------

OTHER = "vyn hostile base " + NASTY


def _pg_views(e: Any) -> list[str]:
    base, t = _q(e, OTHER, "base"), _q(e, OTHER, "parted")

    def v(name: str) -> str:
        return _q(e, SCHEMA, name)

    return [
        f"CREATE TABLE {base} (id bigint PRIMARY KEY, {_q(e, KEY)} bigint, note text)",
        f"INSERT INTO {base} SELECT g, g * 1000, 'n' FROM generate_series(1, 6000) g",
        f"CREATE TABLE {t} (id bigint, at date) PARTITION BY RANGE (at)",
        f"CREATE TABLE {_q(e, OTHER, 'parted a')} PARTITION OF {t} FOR VALUES FROM (MINVALUE) TO ('2026-03-01')",
        f"CREATE TABLE {_q(e, OTHER, 'parted b')} PARTITION OF {t} FOR VALUES FROM ('2026-03-01') TO (MAXVALUE)",
        f"INSERT INTO {t} SELECT g, date '2026-01-01' + g % 120 FROM generate_series(1, 6000) g",
        f"ANALYZE {base}",
        f"ANALYZE {t}",
        # Each column named as the other is in the table.
        f"CREATE VIEW {v('swapped')} AS SELECT {_q(e, KEY)} AS id, id AS {_q(e, KEY)}, note FROM {base}",
        f"CREATE VIEW {v('expression')} AS SELECT id + 10000000 AS id, -{_q(e, KEY)} AS {_q(e, KEY)} FROM {base}",
        f"CREATE VIEW {v('over a view')} AS SELECT id AS {_q(e, KEY)}, {_q(e, KEY)} AS id FROM {v('swapped')}",
        f"CREATE FUNCTION {_q(e, OTHER, 'kept')}(bigint) RETURNS boolean LANGUAGE sql STABLE"
        " AS $f$ SELECT $1 % 3 <> 0 $f$",
        f"CREATE VIEW {v('barrier')} WITH (security_barrier) AS SELECT * FROM {base}"
        f" WHERE {_q(e, OTHER, 'kept')}(id)",
        f"CREATE VIEW {v('over partitions')} AS SELECT at AS id, id AS {_q(e, KEY)} FROM {t}",
        f"CREATE VIEW {v('filtered')} AS SELECT id AS {_q(e, KEY)}, {_q(e, KEY)} AS id FROM {base} WHERE id > 3000",
    ]


PG_VIEWS = ["swapped", "expression", "over a view", "barrier", "over partitions", "filtered"]


@pytest.fixture(scope="module")
def pg_views(pg):
    pg.run(f"DROP SCHEMA IF EXISTS {_q(pg, OTHER)} CASCADE")
    pg.run(f"CREATE SCHEMA {_q(pg, OTHER)}")
    for statement in _pg_views(pg):
        pg.run(statement)
    yield pg
    pg.run(f"DROP SCHEMA {_q(pg, OTHER)} CASCADE")


@pytest.mark.parametrize("column", [None, "id", KEY])
@pytest.mark.parametrize("view", PG_VIEWS)
def test_postgres_views_read_every_row_once(pg_views, view, column):
    reader = pg_views.connect()
    try:
        plan = plan_read(pg_views.adapter, SCHEMA, view, column=column, num_partitions=4)
        _every_row_once(pg_views, plan, pg_views.count(SCHEMA, view), reader)
        assert not [c for c in plan.predicates or () if _bare_operators(c)], plan.predicates
    finally:
        reader.close()


# -- Keys of several columns --------------------------------------------------

KEY_TEXTS = ["a'b", 'c"d', "e\\f", "e\\", "$$g", "h--", "i/*", "j;x", "k\nl", "\u00e9", "\u4e2d", "\t", "%_"]
KEY_ROWS = 6_000


def _key_tables(e: Any) -> dict[str, list[str]]:
    maria = e.name == "mariadb"
    schema = MARIA_SCHEMA if maria else SCHEMA
    rows = f"seq_1_to_{KEY_ROWS}" if maria else f"generate_series(1, {KEY_ROWS}) AS s(seq)"
    text = "varchar(20) CHARACTER SET utf8mb4" if maria else "text"
    instant = "datetime(6)" if maria else "timestamptz"
    # Literals the tables' own session reads as meant.
    if maria:
        cases = " ".join(f"WHEN {i} THEN {_lit(v).replace(chr(92), chr(92) * 2)}" for i, v in enumerate(KEY_TEXTS))
    else:
        cases = " ".join(f"WHEN {i} THEN {_lit(v)}" for i, v in enumerate(KEY_TEXTS))
    pick = f"CASE seq % {len(KEY_TEXTS)} {cases} END"
    # A leading column of three values of 80%, 15% and 5% of the rows: too
    # few for the partitions, so the key is cut on its whole tuple.
    few = "CASE WHEN seq % 20 < 16 THEN 0 WHEN seq % 20 < 19 THEN 1 ELSE 2 END"
    lead = f"CASE {few} {cases} END"
    # Three instants in New York's repeated hour, a tag unique with each.
    at = (f"TIMESTAMP '2026-11-01 05:00:00' + INTERVAL ({few} * 30) MINUTE" if maria
          else f"timestamptz '2026-11-01 05:00:00+00' + {few} * interval '30 minutes'")
    tag = f"CONCAT({pick}, seq)" if maria else f"{pick} || seq"
    t, i = _q(e, schema, "text key"), _q(e, schema, "instant key")
    return {
        "text key": [f"CREATE TABLE {t} ({_q(e, KEY if not maria else MARIA_KEY)} {text} NOT NULL, n {text} NOT NULL,"
                     f" PRIMARY KEY ({_q(e, KEY if not maria else MARIA_KEY)}, n))",
                     f"INSERT INTO {t} SELECT {lead}, {tag} FROM {rows}"],
        "instant key": [f"CREATE TABLE {i} (at {instant} NOT NULL, tag {text} NOT NULL, PRIMARY KEY (at, tag))",
                        f"INSERT INTO {i} SELECT {at}, {tag} FROM {rows}"],
    }


KEY_SESSIONS = {
    "postgres": ["", "SET DateStyle = 'German, DMY'; SET TimeZone = 'America/New_York'",
                 "SET standard_conforming_strings = off"],
    "mariadb": ["", "SET SESSION sql_mode = 'ANSI_QUOTES,NO_BACKSLASH_ESCAPES'", "SET SESSION time_zone = '-05:00'"],
}


@pytest.fixture(scope="module")
def key_engines(pg, maria):
    for e in (pg, maria):
        for table, statements in _key_tables(e).items():
            for statement in statements:
                e.run(statement)
            e.analyze(MARIA_SCHEMA if e is maria else SCHEMA, table)
    return {"postgres": pg, "mariadb": maria}


@pytest.mark.parametrize("session", range(3), ids=["as set", "dates or quotes", "strings or zone"])
@pytest.mark.parametrize("table", ["text key", "instant key"])
@pytest.mark.parametrize("name", ["postgres", "mariadb"])
def test_whole_key_tuples_written_back(key_engines, name, table, session):
    e = key_engines[name]
    schema = MARIA_SCHEMA if name == "mariadb" else SCHEMA
    planner, reader = e.connect(), e.connect()
    try:
        for statement in filter(None, KEY_SESSIONS[name][session].split("; ")):
            planner.execute(statement, fetch=False)
        plan = plan_read(planner, schema, table, num_partitions=16)
        _every_row_once(e, plan, e.count(schema, table), reader)
        if name == "postgres":
            assert not [c for c in plan.predicates or () if _bare_operators(c)], plan.predicates
    finally:
        planner.close()
        reader.close()


# -- Statistics of data chosen to mislead --------------------------------------

# Each: the key's values over the row number (by the order rows are
# written), chosen so that ANALYZE records a correlation of about 1, -1 or
# 0, or one the table's order no longer has (rows updated after it).
ORDERS = {
    "ascending": ("seq", []),
    "descending": ("100000 - seq", []),
    "shuffled": ("(seq * 7919) % 6007", []),
    "updated after analyze": ("seq", ["UPDATE {t} SET k = 100000 - k WHERE k % 2 = 0"]),
    "mostly null": ("CASE WHEN seq % 50 = 0 THEN seq END", []),
}


@pytest.fixture(scope="module")
def ordered(pg):
    for name, (value, after) in ORDERS.items():
        t = _q(pg, SCHEMA, f"order {name}")
        pg.run(f"CREATE TABLE {t} (k bigint UNIQUE, pad text)")
        pg.run(f"INSERT INTO {t} SELECT {value}, repeat('x', 200) FROM generate_series(1, 6000) AS s(seq)")
        pg.run(f"ANALYZE {t}")
        for statement in after:
            pg.run(statement.format(t=t))
    return pg


@pytest.mark.parametrize("snapshot", [False, True], ids=["no snapshot", "in a snapshot"])
@pytest.mark.parametrize("name", list(ORDERS))
def test_planted_correlation_reads_every_row_once(ordered, name, snapshot):
    table = f"order {name}"
    adapter = ordered.connect()
    try:
        if snapshot:
            with read_snapshot(adapter) as shot:
                plan = plan_read(adapter, SCHEMA, table, column="k", num_partitions=8, snapshot=shot)
                _every_row_once(ordered, plan, ordered.count(SCHEMA, table), adapter)
        else:
            plan = plan_read(adapter, SCHEMA, table, column="k", num_partitions=8)
            _every_row_once(ordered, plan, ordered.count(SCHEMA, table), adapter)
        assert plan.num_partitions > 1
        assert not [c for c in plan.predicates or () if _bare_operators(c)], plan.predicates
    finally:
        adapter.close()


MARIA_VIEWS = {
    "swapped": "SELECT {k} AS id, id AS {k} FROM {t}",
    "expression": "SELECT id + 1000000 AS id, -{k} AS {k} FROM {t}",
    "over a view": "SELECT id AS {k}, {k} AS id FROM {v}",
    "filtered": "SELECT * FROM {t} WHERE id % 3 <> 0",
}


@pytest.fixture(scope="module")
def maria_views(maria):
    k, t = _q(maria, MARIA_KEY), _q(maria, MARIA_SCHEMA, "view base")
    maria.run(f"CREATE TABLE {t} (id bigint PRIMARY KEY, {k} bigint, KEY ({k}))")
    maria.run(f"INSERT INTO {t} SELECT seq, seq * 1000 FROM seq_1_to_6000")
    maria.analyze(MARIA_SCHEMA, "view base")
    for name, body in MARIA_VIEWS.items():
        maria.run(f"CREATE VIEW {_q(maria, MARIA_SCHEMA, 'view ' + name)} AS "
                  + body.format(k=k, t=t, v=_q(maria, MARIA_SCHEMA, "view swapped")))
    return maria


@pytest.mark.parametrize("column", [None, "id", MARIA_KEY])
@pytest.mark.parametrize("view", list(MARIA_VIEWS))
def test_mariadb_views_read_every_row_once(maria_views, view, column):
    reader = maria_views.connect()
    try:
        plan = plan_read(maria_views.adapter, MARIA_SCHEMA, f"view {view}", column=column, num_partitions=4)
        _every_row_once(maria_views, plan, maria_views.count(MARIA_SCHEMA, f"view {view}"), reader)
    finally:
        reader.close()
