"""Every column loads through Spark as the server holds it: a table of the
types each server has, read with the plan's own jdbc_kwargs, each value
compared with the server's own text of it.  Under CI=true nothing here
skips.
"""

from __future__ import annotations

import pytest

from vyn.compute.read_plan import plan_read
from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, engine_for, require_spark

pytestmark = [pytest.mark.spark, pytest.mark.servers]

SCHEMA = "vyn_load_types"

# (column, type as the catalog spells it, values as SQL literals, the
# customSchema type the plan names for it, or None for Spark's own).  Each case
# holds the values Spark's default fails on or changes, beside plain ones.
PG_TYPES = [
    ("n", "numeric", ["1e30", "'NaN'", "'Infinity'", "'-Infinity'", "-1.5", "0.000000000000000000001"], "STRING"),
    ("n50", "numeric(50,10)", ["1e39", "1.25"], "STRING"),
    ("n38", "numeric(38,2)", ["123456789012345678901234567890123456.12"], None),
    ("dom", "vyn_load_types.wide", ["1e30"], "STRING"),
    ("an", "numeric[]", ["'{1e30,NaN}'"], "STRING"),
    ("t", "time without time zone", ["'24:00:00'", "'23:59:59.999999'"], "STRING"),
    ("t3", "time(3) without time zone", ["'10:00:00.125'"], "STRING"),
    ("ttz", "time with time zone", ["'10:00:00.5+02'"], "STRING"),
    ("ts", "timestamp without time zone", ["'2020-01-01 10:00:00.123456'", "'1970-01-01'"], None),
    ("tstz", "timestamp with time zone", ["'2020-06-01 10:00:00.123456+02'"], None),
    ("d", "date", ["'2020-02-29'", "'9999-12-31'"], None),
    ("money_", "money", ["'-92233720368547758.08'"], None),
    ("iv", "interval", ["'1 year 2 mons 3 days 04:05:06.789'", "'-178000000 years'"], None),
    ("u", "uuid", ["'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'"], None),
    ("ai", "integer[]", ["'{1,NULL,3}'"], None),
    ("j", "json", ["'{\"a\": [1, 2.50]}'"], None),
    ("jb", "jsonb", ["'{\"a\": [1, 2.50]}'"], None),
    ("ip", "inet", ["'192.168.0.1/24'", "'::1'"], None),
    ("vb", "bit varying(10)", ["B'101'"], None),
    ("b5", "bit(5)", ["B'10101'"], None),
    ("by", "bytea", ["'\\xdeadbeef00'"], None),
    ("f8", "double precision", ["'NaN'", "'-Infinity'", "1e308"], None),
    ("i8", "bigint", ["-9223372036854775808"], None),
    ("x", "xml", ["'<a b=\"1\"/>'"], None),
]

MARIADB_TYPES = [
    ("dw", "decimal(65,30)", ["'12345678901234567890123456789012345.123456789012345678901234567890'", "-1.5"],
     "STRING"),
    ("d38", "decimal(38,10)", ["'1234567890123456789012345678.0123456789'"], None),
    ("bu", "bigint unsigned", ["18446744073709551615", "9223372036854775808"], None),
    ("y", "year", ["0", "1901", "2155"], "SMALLINT"),
    ("b1", "bit(1)", ["b'1'", "b'0'"], None),
    ("b8", "bit(8)", ["b'10101010'", "b'1'"], "BIGINT"),
    ("b64", "bit(64)", ["b'1111111111111111111111111111111111111111111111111111111111111111'", "b'101'"], "BIGINT"),
    ("t", "time(6)", ["'838:59:59'", "'-838:59:59'", "'-00:00:01.5'", "'12:00:00.000001'"], "STRING"),
    ("dt", "datetime(6)", ["'2020-01-01 10:00:00.123456'", "'1000-01-01 00:00:00'"], None),
    ("d", "date", ["'9999-12-31'", "'1000-01-01'"], None),
    ("e", "enum('a','b c')", ["'b c'"], None),
    ("j", "json", ["'{\"a\": 1}'"], None),
    ("bl", "blob", ["x'deadbeef00'"], None),
    ("db", "double", ["1e308", "-0.5"], None),
    ("tu", "tinyint unsigned", ["255"], None),
]


def _pg_text(column: str, type_: str) -> str:
    # inet's cast to text adds the mask a host address is written without.
    return f"nullif(format('%s', {column}), '')" if type_ == "inet" else f"{column}::text"


def _pg_spark(column: str, type_: str) -> str:
    return f"lower(hex({column}))" if type_ == "bytea" else f"cast({column} as string)"


def _pg_expected(type_: str, text: str) -> str:
    """The server's text as Spark's string of the same value spells it."""
    if type_ == "bytea":
        return text.removeprefix("\\x")
    if type_ == "timestamp with time zone":
        return text.removesuffix("+00")   # read in UTC on both sides
    if type_ == "integer[]":
        return "[" + text.strip("{}").replace(",", ", ").replace("NULL", "null") + "]"
    if type_ == "double precision":
        return {"1e+308": "1.0E308"}.get(text, text)
    return text


def _my_text(column: str, type_: str) -> str:
    if type_.startswith("bit"):
        return f"BIN({column})"
    if type_ == "blob":
        return f"LOWER(HEX({column}))"
    return f"CAST({column} AS CHAR)"


def _my_spark(column: str, type_: str) -> str:
    if type_.startswith("bit(") and type_ != "bit(1)":
        # The bits of the BIGINT, unsigned: what BIN() gives.
        return f"bin({column})"
    if type_ == "blob":
        return f"lower(hex({column}))"
    return f"cast({column} as string)"


def _my_expected(type_: str, text: str) -> str:
    if type_.startswith("datetime"):
        # Spark writes the fraction's digits up to the last that is not 0.
        return text.rstrip("0").rstrip(".") if "." in text else text
    if type_ == "bit(1)":
        return {"1": "true", "0": "false"}[text]
    if type_ == "year":
        return str(int(text))
    if type_ == "double":
        return {"1e308": "1.0E308"}.get(text, text)
    return text


SERVERS = {
    "postgres": (PG_TYPES, _pg_text, _pg_spark, _pg_expected),
    "mariadb": (MARIADB_TYPES, _my_text, _my_spark, _my_expected),
}


@pytest.fixture(scope="module", params=list(SERVERS))
def loaded(request):
    """(engine, plan, the server's texts, Spark's strings) of one table per
    server holding every case, read by the plan."""
    require_spark(PG_JAR, MARIADB_JAR)
    name = request.param
    types, text_of, spark_of, _ = SERVERS[name]
    with engine_for(request, name) as engine, engine.fresh_schema(SCHEMA) as schema:
        if name == "postgres":
            engine.run(f"CREATE DOMAIN {schema}.wide AS numeric")
        rows = max(len(values) for _, _, values, _ in types)
        table = engine.quote(SCHEMA, "every_type")
        engine.run(f"CREATE TABLE {table} (k int PRIMARY KEY, "
                   + ", ".join(f"{c} {t}" for c, t, _, _ in types) + ")")
        for i in range(rows):
            cells = [values[i] if i < len(values) else "NULL" for _, _, values, _ in types]
            engine.run(f"INSERT INTO {table} VALUES ({i}, {', '.join(cells)})")
        if name == "postgres":
            engine.run("SET TIME ZONE 'UTC'")
        texts = engine.rows(f"SELECT k, {', '.join(text_of(c, t) for c, t, _, _ in types)} FROM {table} ORDER BY k")

        plan = plan_read(engine.adapter, SCHEMA, "every_type", num_partitions=2)
        url, properties = engine.jdbc()
        # The run's one Spark session: a session of its own would stop the
        # shared one when it ends.
        spark = request.getfixturevalue("spark")
        df = spark.read.jdbc(url, plan.table, **plan.jdbc_kwargs(properties))
        schema_types = {f.name: f.dataType.simpleString() for f in df.schema.fields}
        read = df.selectExpr("k", *(spark_of(c, t) for c, t, _, _ in types)).orderBy("k").collect()
        yield name, plan, texts, [tuple(r) for r in read], schema_types


def test_every_value_loads_as_the_server_writes_it(loaded):
    name, plan, texts, read, _ = loaded
    types, _, _, expected_of = SERVERS[name]
    assert [r[0] for r in read] == [r[0] for r in texts]
    wrong = []
    for server_row, spark_row in zip(texts, read):
        for (column, type_, _, _), text, got in zip(types, server_row[1:], spark_row[1:]):
            want = None if text is None else expected_of(type_, text)
            if got != want:
                wrong.append((column, type_, text, got))
    assert not wrong, wrong


def test_only_the_columns_spark_cannot_load_are_named(loaded):
    name, plan, _, _, schema_types = loaded
    types = SERVERS[name][0]
    changed = {c: spark_type for c, _, _, spark_type in types if spark_type}
    assert plan.custom_schema == ", ".join(f"`{c}` {t}" for c, t in changed.items())
    for column, spark_type in changed.items():
        assert schema_types[column] == spark_type.lower()
    # One note per column changed, naming it and its type.
    named = [n for n in plan.notes if "customSchema" in n]
    assert len(named) == len(changed), plan.notes
    for (column, type_, _, _), note in zip([t for t in types if t[3]], named):
        assert f'"{column}"' in note and type_ in note, note
