"""Partitioned-read planning against real PostgreSQL and MariaDB servers.

The servers are the throwaway ones of vyn_testing (loopback, free
port, temp data directory); under CI=true they must be available.  Each
engine gets a schema (a database on MariaDB) of test tables, dropped at
the end.
"""

from __future__ import annotations

import pytest

import vyn.compute.jdbc_utils as ju
from vyn_common.exceptions import VynRuntimeError
from vyn_testing.fakes import Spy
from vyn_testing.fixtures import tables_per_engine

pytestmark = pytest.mark.servers

SCHEMA = "vyn_plan"


# The type placeholders of TABLES per engine, and DATA_TYPE as each
# catalog reports them.
DDL_TYPES = {
    "postgres": {"int": "integer", "text": "text", "ts": "timestamp", "ts_only": "timestamp",
                 "bigint": "bigint", "varchar": "varchar(20)"},
    "mariadb": {"int": "int", "text": "text", "ts": "datetime", "ts_only": "timestamp NULL",
                "bigint": "bigint", "varchar": "varchar(20)"},
}
REPORTED = {
    "postgres": {"int": "integer", "text": "text", "ts": "timestamp without time zone",
                 "ts_only": "timestamp without time zone", "bigint": "bigint", "varchar": "character varying"},
    "mariadb": {"int": "int", "text": "text", "ts": "datetime", "ts_only": "timestamp", "bigint": "bigint",
                "varchar": "varchar"},
}


class _Fill(dict):
    """{int} and the like are types; any other {name} a quoted identifier."""

    def __init__(self, engine) -> None:
        super().__init__(DDL_TYPES[engine.name])
        self.engine = engine

    def __missing__(self, key: str) -> str:
        return self.engine.quote(key)


# Every engine gets the same tables: {int} and the like are types, any
# other {name} an identifier quoted for the engine.
TABLES = [
    ("single_key", "{id} {int} PRIMARY KEY, {name} {text}, {created_at} {ts}",
     "(7, 'b', '2024-01-02'), (3, 'a', '2024-01-01'), (42, 'c', '2024-01-03')"),
    ("composite", "{tenant_id} {int}, {id} {int}, {created_at} {ts}, PRIMARY KEY ({tenant_id}, {id})",
     "(2, 5, '2024-01-01'), (1, 10, '2024-01-02'), (2, 11, '2024-01-03')"),
    ("no_key", "{name} {text}, {amount} {bigint}", "('x', -5), ('y', 100)"),
    ("text_key", "{order_key} {varchar} PRIMARY KEY, {amount} {int}", "('k1', 1)"),
    ("only_ts", "{created_at} {ts_only}", "('2024-03-01 10:00:00'), ('2024-03-02 11:00:00')"),
    ("MixedCase", "{UserId} {int} PRIMARY KEY, {CreatedAt} {ts}", "(5, '2024-01-01'), (9, '2024-01-02')"),
    ("it's", "{id} {int} PRIMARY KEY, {note} {text}", "(1, 'a'), (2, 'b')"),
    ("back\\slash", "{id} {int} PRIMARY KEY, {note} {text}", "(10, 'a'), (20, 'b')"),
    # what a backslash-doubling literal of back\slash reads as under
    # NO_BACKSLASH_ESCAPES: the wrong table
    ("back\\\\slash", "{decoy_id} {int} PRIMARY KEY, {decoy} {text}", "(1, 'a')"),
    ("empty_t", "{id} {int}", ""),
    ("victim", "{id} {int}", "(1)"),
]


def _create_tables(engine) -> None:
    for table, columns, rows in TABLES:
        target = engine.quote(SCHEMA, table)
        engine.run(f"CREATE TABLE {target} ({columns.format_map(_Fill(engine))})")
        if rows:
            engine.run(f"INSERT INTO {target} VALUES {rows}")


postgres_tables, mariadb_tables, engine, postgres, mariadb = tables_per_engine(SCHEMA, _create_tables)


# -- catalog queries -------------------------------------------------------

COLUMNS = {
    "single_key": [("id", "int"), ("name", "text"), ("created_at", "ts")],
    "composite": [("tenant_id", "int"), ("id", "int"), ("created_at", "ts")],
    "no_key": [("name", "text"), ("amount", "bigint")],
    "text_key": [("order_key", "varchar"), ("amount", "int")],
    "only_ts": [("created_at", "ts_only")],
    "MixedCase": [("UserId", "int"), ("CreatedAt", "ts")],
    "it's": [("id", "int"), ("note", "text")],
    "back\\slash": [("id", "int"), ("note", "text")],
}


@pytest.mark.parametrize("table", COLUMNS)
def test_columns_in_table_order(engine, table):
    expected = [(name, REPORTED[engine.name][kind]) for name, kind in COLUMNS[table]]
    assert ju._get_table_columns(engine.adapter, SCHEMA, table) == expected


KEYS = {
    "single_key": "id", "composite": None, "no_key": None, "text_key": "order_key",
    "only_ts": None, "it's": "id", "back\\slash": "id", "empty_t": None,
}


@pytest.mark.parametrize("table", KEYS)
def test_primary_key(engine, table):
    assert ju._get_primary_key_column(engine.adapter, SCHEMA, table) == KEYS[table]


def test_mixed_case_names(postgres, mariadb):
    # MariaDB compares the catalog's names exactly.  PostgreSQL resolves the
    # key query's relation as SQL would: unquoted names fold to lower case.
    assert ju._get_primary_key_column(mariadb.adapter, SCHEMA, "MixedCase") == "UserId"
    assert ju._get_primary_key_column(mariadb.adapter, SCHEMA, "mixedcase") is None
    assert ju._get_primary_key_column(postgres.adapter, SCHEMA, "MixedCase") is None
    assert ju._get_primary_key_column(postgres.adapter, SCHEMA, '"MixedCase"') == "UserId"
    assert ju._get_table_columns(postgres.adapter, SCHEMA, '"MixedCase"') == []


def test_missing_table(engine):
    assert ju._get_table_columns(engine.adapter, SCHEMA, "nope") == []
    assert ju._get_primary_key_column(engine.adapter, SCHEMA, "nope") is None
    assert ju.auto_detect_partition_column(engine.adapter, SCHEMA, "nope") is None


@pytest.mark.parametrize("standard_conforming_strings", ["on", "off"])
def test_postgres_backslash_literals_either_way(postgres, standard_conforming_strings):
    postgres.adapter.execute(f"SET standard_conforming_strings = {standard_conforming_strings}",
                             fetch=False)
    try:
        assert ju._get_table_columns(postgres.adapter, SCHEMA, "back\\slash") == [
            ("id", "integer"), ("note", "text")]
        assert ju._get_primary_key_column(postgres.adapter, SCHEMA, "back\\slash") == "id"
        # A quote after a backslash stays inside the literal.
        assert ju._get_table_columns(postgres.adapter, SCHEMA, "x\\' OR true --") == []
    finally:
        postgres.adapter.execute("RESET standard_conforming_strings", fetch=False)


@pytest.mark.parametrize("value", ["x' OR '1'='1", "x\\' OR 1=1 -- ", "x\\", "' UNION SELECT 1, 2 -- "])
def test_catalog_literals_keep_values_inside(engine, value):
    assert ju._get_table_columns(engine.adapter, SCHEMA, value) == []
    assert ju._get_table_columns(engine.adapter, value, "single_key") == []
    assert ju._get_primary_key_column(engine.adapter, SCHEMA, value) is None


def test_generic_listing_on_real_servers(postgres, mariadb):
    for engine, type_name in ((postgres, "other"), (mariadb, "mariadb")):
        spy = Spy(engine.adapter, type_name)
        table = engine.quote("MixedCase")
        assert ju._get_table_columns(spy, SCHEMA, table) == [("UserId", "unknown"), ("CreatedAt", "unknown")]
        assert spy.statements == [f"SELECT * FROM {SCHEMA}.{table} LIMIT 0"]


# -- detection -------------------------------------------------------------

DETECTED = {
    "single_key": ("id", "id"),
    "composite": ("tenant_id", "tenant_id"),
    "no_key": ("amount", "amount"),
    "text_key": ("order_key", "order_key"),
    "only_ts": ("created_at", "created_at"),
    # PostgreSQL: no key found for the unquoted mixed-case name, so rule 3
    "MixedCase": ("CreatedAt", "UserId"),
    "it's": ("id", "id"),
    "back\\slash": ("id", "id"),
    "empty_t": ("id", "id"),
}


@pytest.mark.parametrize("table", DETECTED)
def test_detection(engine, table):
    expected = DETECTED[table][engine.name == "mariadb"]
    assert ju.auto_detect_partition_column(engine.adapter, SCHEMA, table) == expected


def test_detection_sends_at_most_two_statements(engine):
    spy = Spy(engine.adapter)
    assert ju.auto_detect_partition_column(spy, SCHEMA, "single_key") == "id"
    assert len(spy.statements) == 1
    assert ju.auto_detect_partition_column(spy, SCHEMA, "composite") == "tenant_id"
    assert len(spy.statements) == 3


# -- bounds ----------------------------------------------------------------

BOUNDS = [
    ("single_key", "id", (3, 42)),
    ("composite", "tenant_id", (1, 2)),
    ("composite", "id", (5, 11)),
    ("no_key", "amount", (-5, 100)),
    ("MixedCase", "UserId", (5, 9)),
    ("it's", "id", (1, 2)),
    ("back\\slash", "id", (10, 20)),
]


@pytest.mark.parametrize("table, column, expected", BOUNDS)
def test_bounds(engine, table, column, expected):
    q = engine.quote
    got = ju.estimate_partition_bounds(engine.adapter, q(SCHEMA), q(table), q(column))
    assert got == expected and all(type(v) is int for v in got)


def test_bounds_with_plain_names(engine):
    assert ju.estimate_partition_bounds(engine.adapter, SCHEMA, "no_key", "amount") == (-5, 100)


def test_bounds_of_a_timestamp_column(engine):
    with pytest.raises(VynRuntimeError) as excinfo:
        ju.estimate_partition_bounds(engine.adapter, SCHEMA, "only_ts", "created_at")
    cause = excinfo.value.__cause__
    assert type(cause) is TypeError
    assert str(cause) == ("int() argument must be a string, a bytes-like object or a real number, "
                          "not 'datetime.datetime'")
    assert str(excinfo.value) == f"Failed to estimate partition bounds for {SCHEMA}.only_ts.created_at: {cause}"


def test_bounds_of_an_empty_table(engine):
    with pytest.raises(VynRuntimeError) as excinfo:
        ju.estimate_partition_bounds(engine.adapter, SCHEMA, "empty_t", "id")
    prefix = f"Failed to estimate partition bounds for {SCHEMA}.empty_t.id: "
    assert str(excinfo.value.__cause__) == prefix + "Column contains only NULL values"


def test_bounds_of_a_missing_table(engine):
    with pytest.raises(VynRuntimeError) as excinfo:
        ju.estimate_partition_bounds(engine.adapter, SCHEMA, "nope", "id")
    cause = excinfo.value.__cause__
    assert isinstance(cause, engine.driver_error)
    assert str(excinfo.value) == f"Failed to estimate partition bounds for {SCHEMA}.nope.id: {cause}"


# -- hostile names ---------------------------------------------------------

# Passes a naive quoted-identifier check; MariaDB reads "..." as a string
# with backslash escapes.
BACKSLASHED_QUOTE = '"\\".`") AS min_val, 12345 AS max_val #`'
# PostgreSQL opens a dollar-quoted string at a "$" that does not continue an
# identifier: here it hides the '"' that a check takes for a quoted part.
DOLLAR_QUOTE = '$$."$$) AS min_val, 4242 AS max_val FROM vyn_plan.victim --"'

HOSTILE = [
    ("schema", f"{SCHEMA}.victim; DROP TABLE {SCHEMA}.victim; --"),
    ("table", "victim; DROP TABLE victim"),
    ("table", "victim WHERE 1=0 UNION SELECT 1, 2"),
    ("column", "id) as min_val, 1 as max_val FROM victim; DROP TABLE victim; --"),
    ("column", "id/*"),
    ("column", BACKSLASHED_QUOTE),
    ("column", DOLLAR_QUOTE),
    ("column", "$$4242$$"),
    ("table", 'victim WHERE $q$"$q$ = $q$"$q$'),
]


def _victim_rows(engine) -> tuple:
    q = engine.quote
    return engine.adapter.execute(f"SELECT {q('id')} FROM {q(SCHEMA)}.{q('victim')}")[1].rows


@pytest.mark.parametrize("position, name", HOSTILE)
def test_hostile_names_never_reach_the_server(engine, position, name):
    names = {"schema": SCHEMA, "table": "victim", "column": "id", position: name}
    spy = Spy(engine.adapter)
    with pytest.raises(VynRuntimeError) as excinfo:
        ju.estimate_partition_bounds(spy, **names)
    assert str(excinfo.value.__cause__) == f"Invalid {position} name: {name!r}"
    if position != "column":
        generic = Spy(engine.adapter, "other")
        assert ju._get_table_columns(generic, names["schema"], names["table"]) == []
        assert generic.statements == []
    assert spy.statements == []
    assert _victim_rows(engine) == ((1,),)


def test_the_refused_quoted_name_would_have_changed_the_statement(mariadb):
    # What the bounds statement would have been, sent directly: MariaDB runs
    # the caller's select list instead of MIN/MAX.
    column = BACKSLASHED_QUOTE
    sql = f"SELECT MIN({column}) as min_val, MAX({column}) as max_val FROM {SCHEMA}.victim"
    assert mariadb.adapter.execute(sql)[1].rows == (('".`', 12345),)


@pytest.mark.parametrize("column", ["$$4242$$", DOLLAR_QUOTE])
def test_the_refused_dollar_names_would_have_changed_the_statement(postgres, column):
    # What the bounds statement would have been, sent directly: the caller
    # chooses the bounds.
    sql = f"SELECT MIN({column}) as min_val, MAX({column}) as max_val FROM {SCHEMA}.victim"
    [(low, high)] = postgres.adapter.execute(sql)[1].rows
    assert int(high) == 4242


@pytest.mark.parametrize("column", ["$$4242$$", DOLLAR_QUOTE])
def test_a_dollar_named_column_from_the_catalog_is_refused(engine, column):
    # Whoever can create a table that a pipeline reads names its columns:
    # detection may return such a name, and bounds must not send it.
    q = engine.quote
    target = f"{q(SCHEMA)}.{q('dollar_key')}"
    engine.adapter.execute(f"CREATE TABLE {target} ({q(column)} {DDL_TYPES[engine.name]['int']} PRIMARY KEY)",
                           fetch=False)
    try:
        engine.adapter.execute(f"INSERT INTO {target} VALUES (1)", fetch=False)
        spy = Spy(engine.adapter)
        detected = ju.auto_detect_partition_column(spy, SCHEMA, "dollar_key")
        assert detected == column
        spy.statements.clear()
        with pytest.raises(VynRuntimeError) as excinfo:
            ju.estimate_partition_bounds(spy, SCHEMA, "dollar_key", detected)
        assert str(excinfo.value.__cause__) == f"Invalid column name: {column!r}"
        assert spy.statements == []
    finally:
        engine.adapter.execute(f"DROP TABLE {target}", fetch=False)


# -- MariaDB session settings ------------------------------------------------

@pytest.fixture
def mariadb_session(mariadb):
    """A connection of its own, whose session settings a test may change."""
    adapter = mariadb.connect()
    try:
        yield adapter
    finally:
        adapter.close()


SESSIONS = {
    "default": [],
    "no-backslash-escapes": ["SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"],
    "ansi-quotes": ["SET SESSION sql_mode = CONCAT(@@sql_mode, ',ANSI_QUOTES')"],
    "ansi-no-backslash-escapes": ["SET SESSION sql_mode = 'ANSI,NO_BACKSLASH_ESCAPES'"],
    "gbk": ["SET NAMES gbk"],
    "gbk-no-backslash-escapes": ["SET NAMES gbk",
                                 "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"],
}


@pytest.mark.parametrize("session", SESSIONS)
def test_mysql_literals_read_the_same_in_every_session(mariadb_session, session):
    for statement in SESSIONS[session]:
        mariadb_session.execute(statement, fetch=False)
    adapter = mariadb_session
    # The table named back\slash, not its decoy back\\slash.
    assert ju._get_primary_key_column(adapter, SCHEMA, "back\\slash") == "id"
    assert ju._get_table_columns(adapter, SCHEMA, "back\\slash") == [("id", "int"), ("note", "text")]
    assert ju._get_primary_key_column(adapter, SCHEMA, "back\\\\slash") == "decoy_id"
    assert ju.auto_detect_partition_column(adapter, SCHEMA, "back\\slash") == "id"
    assert ju._get_primary_key_column(adapter, SCHEMA, "it's") == "id"
    # In gbk the last byte of 日's UTF-8 form and a backslash read as one
    # character, so a doubled backslash would leave the quote after it free
    # to close the literal; "OR 1=1" would then list every table's columns
    # ("+ 0" keeps the comparison numeric, clear of a collation error).
    for table in ("日\\' + 0 OR 1=1 -- ", "x\\' OR 1=1 -- ", "\\", "日本"):
        assert ju._get_table_columns(adapter, SCHEMA, table) == []
        assert ju._get_primary_key_column(adapter, SCHEMA, table) is None


def test_gbk_swallows_a_doubled_backslash(mariadb_session):
    # Why the hex form: a value ending in 日\' written the old way, with the
    # backslash and the quote doubled, is one literal in utf8mb4 but closes
    # early in gbk, and what follows runs as SQL.
    sql = "SELECT COUNT(*) FROM (SELECT 1 AS one) t WHERE 'x' = '日\\\\'' OR 1=1 -- '"
    assert mariadb_session.execute(sql)[1].rows == ((0,),)
    mariadb_session.execute("SET NAMES gbk", fetch=False)
    assert mariadb_session.execute(sql)[1].rows == ((1,),)
