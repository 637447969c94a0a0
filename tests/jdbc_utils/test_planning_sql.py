"""The SQL text the planning functions send, and what they refuse to send."""

import pytest

from vyn_testing.fakes import FakeAdapter, answer
from vyn_common.exceptions import VynRuntimeError

INDENT = "\n" + " " * 12


def layout(*clauses: str) -> str:
    """Clauses on lines of their own, indented, as the catalog queries are."""
    return "".join(INDENT + c for c in clauses) + INDENT


# PostgreSQL's statements name pg_catalog's operators; Redshift's do not.
PG_EQ = " OPERATOR(pg_catalog.=) "


def pg_columns(schema_literal: str, table_literal: str, eq: str = PG_EQ) -> str:
    return layout("SELECT column_name, data_type",
                  "FROM information_schema.columns",
                  f"WHERE table_schema{eq}{schema_literal}",
                  f"AND table_name{eq}{table_literal}",
                  "ORDER BY ordinal_position")


def redshift_columns(schema_literal: str, table_literal: str) -> str:
    return pg_columns(schema_literal, table_literal, " = ")


def mysql_columns(schema_literal: str, table_literal: str) -> str:
    return layout("SELECT COLUMN_NAME, DATA_TYPE",
                  "FROM information_schema.COLUMNS",
                  f"WHERE TABLE_SCHEMA = {schema_literal}",
                  f"AND TABLE_NAME = {table_literal}",
                  "ORDER BY ORDINAL_POSITION")


def pg_key(relation_literal: str) -> str:
    return layout("SELECT a.attname",
                  "FROM pg_catalog.pg_index i",
                  f"JOIN pg_catalog.pg_attribute a ON a.attrelid{PG_EQ}i.indrelid AND a.attnum{PG_EQ}ANY(i.indkey)",
                  f"WHERE i.indrelid{PG_EQ}{relation_literal}::pg_catalog.regclass",
                  "AND i.indisprimary")


def redshift_key(relation_literal: str) -> str:
    return layout("SELECT a.attname",
                  "FROM pg_index i",
                  "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey)",
                  f"WHERE i.indrelid = {relation_literal}::regclass",
                  "AND i.indisprimary")


def mysql_key(schema_literal: str, table_literal: str) -> str:
    return layout("SELECT COLUMN_NAME",
                  "FROM information_schema.KEY_COLUMN_USAGE",
                  f"WHERE TABLE_SCHEMA = {schema_literal}",
                  f"AND TABLE_NAME = {table_literal}",
                  "AND CONSTRAINT_NAME = 'PRIMARY'")


def sent(fn, adapter_type, *names):
    adapter = FakeAdapter(adapter_type)
    fn(adapter, *names)
    return adapter.statements


# -- catalog queries -----------------------------------------------------

def test_postgres_column_listing_full_text(impl):
    assert sent(impl._get_table_columns, "postgres", "public", "orders") == [
        "\n            SELECT column_name, data_type"
        "\n            FROM information_schema.columns"
        "\n            WHERE table_schema OPERATOR(pg_catalog.=) 'public'"
        "\n            AND table_name OPERATOR(pg_catalog.=) 'orders'"
        "\n            ORDER BY ordinal_position"
        "\n            "
    ]


PG_LISTING = pg_columns("'sales'", "'orders'"), pg_key("'sales.orders'")
REDSHIFT_LISTING = redshift_columns("'sales'", "'orders'"), redshift_key("'sales.orders'")
MYSQL_LISTING = mysql_columns("'sales'", "'orders'"), mysql_key("'sales'", "'orders'")


@pytest.mark.parametrize("adapter_type, expected", [
    ("postgres", PG_LISTING), ("PostgreSQL", PG_LISTING), ("postgresql", PG_LISTING),
    ("Redshift", REDSHIFT_LISTING), ("mysql", MYSQL_LISTING), ("MySQL", MYSQL_LISTING),
])
def test_catalog_queries_by_adapter_type(impl, adapter_type, expected):
    columns, key = expected
    assert sent(impl._get_table_columns, adapter_type, "sales", "orders") == [columns]
    assert sent(impl._get_primary_key_column, adapter_type, "sales", "orders") == [key]


# (adapter type, value, literal): quotes always doubled; backslashes doubled
# where the database reads them as escapes, and for PostgreSQL only inside
# an E'' literal, which reads the same whatever standard_conforming_strings.
# MySQL writes a value with a backslash or a non-ASCII character by its
# UTF-8 bytes, which read the same whatever sql_mode and the client
# character set say.
LITERALS = [
    ("postgres", "plain", "'plain'"),
    ("postgres", "", "''"),
    ("postgres", "it's", "'it''s'"),
    ("postgres", "''", "''''''"),
    ("postgres", "a\\b", "E'a\\\\b'"),
    ("postgres", "it's\\", "E'it''s\\\\'"),
    ("postgresql", "a\\b", "E'a\\\\b'"),
    ("postgres", "Схема \"Q\"", "'Схема \"Q\"'"),
    ("postgres", "x' OR '1'='1", "'x'' OR ''1''=''1'"),
    ("redshift", "it's", "'it''s'"),
    ("redshift", "a\\b", "'a\\\\b'"),
    ("redshift", "\\'; --", "'\\\\''; --'"),
    ("mysql", "it's", "'it''s'"),
    ("mysql", "x' OR '1'='1", "'x'' OR ''1''=''1'"),
    ("mysql", "", "''"),
    ("mysql", "a\\b", "CONVERT(X'615C62' USING utf8mb4)"),
    ("mysql", "\\'; --", "CONVERT(X'5C273B202D2D' USING utf8mb4)"),
    ("mysql", "日本\\", "CONVERT(X'E697A5E69CAC5C' USING utf8mb4)"),
    ("mysql", "Schéma", "CONVERT(X'536368C3A96D61' USING utf8mb4)"),
]


@pytest.mark.parametrize("adapter_type, value, literal", LITERALS)
def test_catalog_literals(impl, adapter_type, value, literal):
    columns = {"mysql": mysql_columns, "redshift": redshift_columns}.get(adapter_type, pg_columns)
    assert sent(impl._get_table_columns, adapter_type, value, "t") == [
        columns(literal, "'t'")]
    assert sent(impl._get_table_columns, adapter_type, "s", value) == [
        columns("'s'", literal)]
    if adapter_type == "mysql":
        assert sent(impl._get_primary_key_column, adapter_type, "s", value) == [
            mysql_key("'s'", literal)]


def test_mysql_value_without_a_utf8_form_sends_nothing(impl):
    adapter = FakeAdapter("mysql")
    assert impl._get_table_columns(adapter, "s", "t\ud800") == []
    assert impl._get_primary_key_column(adapter, "\udfff", "t") is None
    assert adapter.calls == []


@pytest.mark.parametrize("adapter_type, schema, table, relation", [
    ("postgres", "s", "it's", "'s.it''s'"),
    # one literal: a backslash in either value makes the whole of it E''
    ("postgres", "s\\x", "t", "E's\\\\x.t'"),
    ("postgresql", "s", "it's\\", "E's.it''s\\\\'"),
    ("redshift", "s\\x", "it's", "'s\\\\x.it''s'"),
])
def test_postgres_key_relation_literal(impl, adapter_type, schema, table, relation):
    key = redshift_key if adapter_type == "redshift" else pg_key
    assert sent(impl._get_primary_key_column, adapter_type, schema, table) == [key(relation)]


@pytest.mark.parametrize("call, adapter_type", [
    (lambda m, a: m._get_table_columns(a, "s", "t"), "postgres"),
    (lambda m, a: m._get_table_columns(a, "s", "t"), "mariadb"),
    (lambda m, a: m._get_primary_key_column(a, "s", "t"), "mysql"),
    (lambda m, a: m.estimate_partition_bounds(a, "s", "t", "id"), "any"),
], ids=["columns-postgres", "columns-generic", "key-mysql", "bounds"])
def test_execute_call_form(impl, call, adapter_type):
    adapter = FakeAdapter(adapter_type, answer((1, 2)))
    call(impl, adapter)
    [call] = adapter.calls
    assert len(call.args) == 1 and type(call.args[0]) is str
    assert list(call.kwargs.items()) == [("auto_begin", False), ("fetch", True)]


# -- names inserted verbatim ---------------------------------------------

VALID_NAMES = [
    "events", "E2", "_tmp", "col$1", "1st", "Événements", "日本語", "٣x",
    # "$" after a letter or "_" continues the identifier
    "a$b", "_$x", "a$$", "1a$", "é$", "s.a$$b",
    '"Order Items"', '"it""s"', '""""', '"a;b -- c /* d"', '"a\\b"', '"a\\\\"',
    "`order items`", "`a``b`", "`a\"b`",
    "[order items]", "[a]]b]", "[a[b]",
    "analytics.events", '"My Schema"."My Table"', "`db`.`t`", 'x."y".[z]',
    # non-ASCII characters with no backtick or backslash right after them
    "数量", "`数量_x`", '"数量"', "`a`.数量", "[中]",
]

INVALID_NAMES = [
    "", " ", " a", "a ", "a b", "a\n", "a\tb", "a\x00b",
    "a;b", "t; DROP TABLE x", "a--b", "a/*b", "a*", "*", "a.*",
    "f(x)", "a)", "a+b", "a-b", "-1", "a=b", "a,b", "a'b", "'a'", "a@b", "a#b",
    '"unclosed', "`unclosed", "[unclosed", '"a""', '""', "``", "[]",
    '"a"b', '"a" ', 'a"b"', "[a]b", "a.", ".a", "a..b", "a. b",
    # a backslash before the closing character: MySQL ("...") and BigQuery
    # (`...`) read it as an escape and take the rest of the statement as
    # part of the name
    '"a\\"', "`a\\`", '"a\\""', '"\\".`") AS min_val, 12345 AS max_val #`',
    # a "$" before any letter or "_" of a bare word: PostgreSQL opens a
    # dollar-quoted string there, hiding what follows from the check
    "$x", "$$", "$q$", "1$$", "٣$", "$1", "a.$$", "$$4242$$",
    '$$."$$),0 UNION SELECT 1,2 --"', '"x".$$."$$)--"',
    # a backtick or a backslash right after a non-ASCII character: in a
    # MySQL session whose client character set is gbk, big5, sjis or cp932
    # the character's last byte can take it, and the name breaks out
    "`中`", "`中`` WHERE x.pwn() #`", "`数量`", "`é`.t", '"中`"', '"é\\\\"', '"中\\\\x"',
]


@pytest.mark.parametrize("name", VALID_NAMES)
def test_valid_names_are_inserted_verbatim(impl, name):
    adapter = FakeAdapter("snowflake", answer((1, 2), column_names=("a",)))
    impl.estimate_partition_bounds(adapter, name, name, name)
    assert impl._get_table_columns(adapter, name, name) == [("a", "unknown")]
    assert adapter.statements == [
        f"SELECT MIN({name}) as min_val, MAX({name}) as max_val FROM {name}.{name}",
        f"SELECT * FROM {name}.{name} LIMIT 0",
    ]


def test_bounds_statement_full_text(impl):
    adapter = FakeAdapter("any", answer((1, 2)))
    impl.estimate_partition_bounds(adapter, "analytics", "events", "event_id")
    assert adapter.statements == [
        "SELECT MIN(event_id) as min_val, MAX(event_id) as max_val FROM analytics.events"]


@pytest.mark.parametrize("name", INVALID_NAMES, ids=repr)
@pytest.mark.parametrize("position", ["schema", "table", "column"])
def test_bounds_refuses_unsafe_names(impl, name, position):
    names = {"schema": "s", "table": "t", "column": "c", position: name}
    adapter = FakeAdapter("postgres", answer((1, 2)))
    with pytest.raises(VynRuntimeError) as excinfo:
        impl.estimate_partition_bounds(adapter, **names)
    refusal = f"Invalid {position} name: {name!r}"
    assert str(excinfo.value) == (
        f"Failed to estimate partition bounds for "
        f"{names['schema']}.{names['table']}.{names['column']}: {refusal}")
    cause = excinfo.value.__cause__
    assert type(cause) is VynRuntimeError and str(cause) == refusal
    assert adapter.calls == []


def test_bounds_reports_the_first_refused_name(impl):
    with pytest.raises(VynRuntimeError) as excinfo:
        impl.estimate_partition_bounds(FakeAdapter(), "s", "a b", "c d")
    assert str(excinfo.value.__cause__) == "Invalid table name: 'a b'"


@pytest.mark.parametrize("name", INVALID_NAMES, ids=repr)
def test_generic_listing_refuses_unsafe_names(impl, name):
    adapter = FakeAdapter("mariadb", answer(column_names=("a",)))
    assert impl._get_table_columns(adapter, name, "t") == []
    assert impl._get_table_columns(adapter, "s", name) == []
    assert adapter.calls == []


@pytest.mark.parametrize("adapter_type", ["postgres", "mysql"])
def test_catalog_queries_take_any_text(impl, adapter_type):
    # Literals, not verbatim names: nothing to refuse.
    adapter = FakeAdapter(adapter_type)
    impl._get_table_columns(adapter, "a b", "t; DROP TABLE x")
    impl._get_primary_key_column(adapter, "", "--")
    assert len(adapter.calls) == 2
