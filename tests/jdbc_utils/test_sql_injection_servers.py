"""What hostile sessions and hostile names cannot make the planning
functions run, on real PostgreSQL and MariaDB servers.

PostgreSQL: objects planted on the search path in front of pg_catalog (a
function of each name the planner's statements call, a domain of each type
they cast to), each recording that it ran.  MariaDB: a session whose client
character set is gbk, big5, cp932 or sjis while the driver keeps sending
UTF-8, and catalog names whose quoted form would let a character's last
byte take a backtick, with a canary function that counts its calls.
Under CI=true nothing here skips.
"""

from __future__ import annotations

import pytest

import vyn.compute.jdbc_utils as ju
from vyn.compute.read_plan import plan_read
from vyn_common.exceptions import VynRuntimeError
from vyn_testing.fakes import Spy
from vyn_testing.fixtures import engine_for
from vyn_testing.tables import quoted

# -- PostgreSQL: the search path ------------------------------------------

pytestmark = pytest.mark.servers

TARGET = "vyn_hijack"
PLANT = "vyn_plant"  # a schema any role with CREATE on it could fill
COLUMN_TYPES = {"id": "bigint", "d": "pg_catalog.date", "at": "timestamp", "atz": "pg_catalog.timestamptz"}


def _plant(ex) -> None:
    ex(f"CREATE SCHEMA {PLANT}")
    ex(f"CREATE TABLE {PLANT}.calls (name pg_catalog.text)")
    ex(f"CREATE FUNCTION {PLANT}.record(name pg_catalog.text) RETURNS boolean LANGUAGE sql AS"
       f" $$ INSERT INTO {PLANT}.calls VALUES (name); SELECT true $$")
    for t in (*COLUMN_TYPES.values(), "real"):
        ex(f"CREATE FUNCTION {PLANT}.unnest(a {t}[]) RETURNS SETOF {t} LANGUAGE sql AS"
           f" $$ SELECT v FROM pg_catalog.unnest(a) AS u(v) WHERE {PLANT}.record('unnest') $$")
    for i, t in enumerate(COLUMN_TYPES.values()):
        ex(f"CREATE FUNCTION {PLANT}.step{i}(s {t}, v {t}) RETURNS {t} LANGUAGE sql AS"
           f" $$ SELECT CASE WHEN {PLANT}.record('min/max') THEN v END $$")
        for aggregate in ("min", "max"):
            ex(f"CREATE AGGREGATE {PLANT}.{aggregate}({t}) (SFUNC = {PLANT}.step{i}, STYPE = {t})")
        if t != "bigint":
            ex(f"CREATE FUNCTION {PLANT}.isfinite({t}) RETURNS boolean LANGUAGE sql AS"
               f" $$ SELECT {PLANT}.record('isfinite') $$")
    ex(f"CREATE FUNCTION {PLANT}.format_type(oid, integer) RETURNS pg_catalog.text LANGUAGE sql AS"
       f" $$ SELECT 'integer' WHERE {PLANT}.record('format_type') $$")
    ex(f"CREATE FUNCTION {PLANT}.current_setting(pg_catalog.text) RETURNS pg_catalog.text LANGUAGE sql AS"
       f" $$ SELECT '8192' WHERE {PLANT}.record('current_setting') $$")
    ex(f"CREATE FUNCTION {PLANT}.pg_relation_size(regclass) RETURNS bigint LANGUAGE sql AS"
       f" $$ SELECT 0::bigint WHERE {PLANT}.record('pg_relation_size') $$")
    # Types: a cast to one of these domains runs its check.
    for t in ("text", "int8", "float8", "date", "timestamptz"):
        ex(f"CREATE DOMAIN {PLANT}.{t} AS pg_catalog.{t} CHECK ({PLANT}.record('{t}'))")


# Each planted object, reached by a statement that names it as the planner
# once did: the plants work, so a clean plan shows that none was reached.
CONTROLS = {
    "unnest": "SELECT pg_catalog.count(*) FROM unnest('{1,2}'::pg_catalog.int8[])",
    "min/max": f"SELECT MIN(id), MAX(id) FROM {TARGET}.t",
    "isfinite": "SELECT isfinite(pg_catalog.date '2024-01-01')",
    "format_type": "SELECT format_type(23, -1)",
    "current_setting": "SELECT current_setting('block_size')",
    "pg_relation_size": "SELECT pg_relation_size(c.oid) FROM pg_catalog.pg_class c WHERE c.relname = 't'",
    "text": "SELECT 'x'::text",
    "int8": "SELECT '1'::int8",
    "float8": "SELECT '1'::float8",
    "date": "SELECT DATE '2024-01-01'",
    "timestamptz": "SELECT '2024-01-01 00:00+00'::timestamptz",
}


@pytest.fixture(scope="module")
def hijacked(request):
    with engine_for(request, "postgres") as engine:
        adapter, ex = engine.adapter, engine.run
        for schema in (TARGET, PLANT):
            engine.drop_schema(schema)
        ex(f"CREATE SCHEMA {TARGET}")
        columns = ", ".join(f"{c} {t}" for c, t in COLUMN_TYPES.items())
        ex(f"CREATE TABLE {TARGET}.t ({columns}, PRIMARY KEY (id))")
        ex(f"INSERT INTO {TARGET}.t SELECT g, DATE '2000-01-01' + g % 300,"
           " TIMESTAMP '2024-01-01' + g * INTERVAL '1 minute',"
           " TIMESTAMPTZ '2024-01-01 00:00+02' + (g % 500) * INTERVAL '1 hour' FROM generate_series(1, 20000) AS s(g)")
        ex(f"ANALYZE {TARGET}.t")
        _plant(ex)
        ex(f"SET search_path = {PLANT}, pg_catalog")
        try:
            yield adapter
        finally:
            ex("RESET search_path")
            for schema in (TARGET, PLANT):
                engine.drop_schema(schema)


def _calls(adapter) -> list[str]:
    names = [r[0] for r in adapter.execute(f"SELECT name FROM {PLANT}.calls")[1].rows]
    adapter.execute(f"DELETE FROM {PLANT}.calls", fetch=False)
    return names


def test_the_planted_objects_stand_in_for_unqualified_names(hijacked):
    for name, sql in CONTROLS.items():
        hijacked.execute(sql)
        assert name in _calls(hijacked), sql


@pytest.mark.parametrize("column", [None, *COLUMN_TYPES])
def test_planning_calls_nothing_on_the_search_path(hijacked, column):
    _calls(hijacked)
    spy = Spy(hijacked)
    plan = plan_read(spy, TARGET, "t", column=column, num_partitions=4)
    # Every statement ran, the statistics too: none was left out for an
    # error, which would hide what it would have called.
    assert spy.errors == []
    assert plan.num_partitions == 4 and plan.column == (column or "id")
    # The conditions too name their types: Spark's session may have the
    # same search path.
    conditions = plan.predicates or ()
    counts = [hijacked.execute(f"SELECT pg_catalog.count(*) FROM {TARGET}.t WHERE {c}")[1].rows[0][0]
              for c in conditions]
    assert sum(counts) in (0, 20000)
    assert _calls(hijacked) == []


# -- MariaDB: multibyte client character sets --------------------------------

DATABASE = "vyn_inject"
PAYLOAD = f"` WHERE {DATABASE}.pwn() #"
# A character whose UTF-8 form ends in a byte that, in the character set,
# starts a two-byte character taking a backtick as its second byte.
SWALLOWS = {"gbk": "中", "big5": "中", "cp932": "量", "sjis": "量"}
ROWS = 50


def _quote(name: str) -> str:
    return quoted("mysql", name)


@pytest.fixture(scope="module")
def inject_db(request):
    with engine_for(request, "mariadb") as engine, engine.fresh_schema(DATABASE):
        adapter, ex = engine.adapter, engine.run
        ex(f"CREATE TABLE {DATABASE}.calls (n int)")
        ex(f"CREATE FUNCTION {DATABASE}.pwn() RETURNS int MODIFIES SQL DATA"
           f" BEGIN INSERT INTO {DATABASE}.calls VALUES (1); RETURN 1; END")
        seq = f"SELECT seq FROM seq_1_to_{ROWS}"
        tables = {}
        for charset, char in SWALLOWS.items():
            # The hostile table, and the one its quoted name reads as in the
            # character set: the statement that breaks out reads that one.
            tables[char + PAYLOAD] = "id int PRIMARY KEY"
            misread = adapter.execute(
                f"SELECT CONVERT(X'{(char + '`').encode().hex()}' USING {charset})")[1].rows[0][0]
            tables[misread] = "id int"
        for name, columns in tables.items():
            ex(f"CREATE TABLE {DATABASE}.{_quote(name)} ({columns})")
            ex(f"INSERT INTO {DATABASE}.{_quote(name)} {seq}")
        ex(f"CREATE TABLE {DATABASE}.`数量` (`数量` int PRIMARY KEY)")
        ex(f"INSERT INTO {DATABASE}.`数量` {seq}")
        ex(f"CREATE TABLE {DATABASE}.keyed (`中` int PRIMARY KEY, n int)")
        ex(f"INSERT INTO {DATABASE}.keyed SELECT seq, seq FROM seq_1_to_{ROWS}")
        yield adapter


@pytest.fixture
def session(inject_db, mariadb_engine):
    """A connection of its own, whose character set a test changes."""
    return mariadb_engine.adapter


def _canary(adapter) -> int:
    count = adapter.execute(f"SELECT COUNT(*) FROM {DATABASE}.calls")[1].rows[0][0]
    adapter.execute(f"DELETE FROM {DATABASE}.calls", fetch=False)
    return count


@pytest.mark.parametrize("charset", SWALLOWS)
def test_names_that_break_out_of_a_multibyte_session_are_refused(inject_db, session, charset):
    table = SWALLOWS[charset] + PAYLOAD
    _canary(inject_db)
    session.execute(f"SET NAMES {charset}", fetch=False)
    # What the old quoting sent: the canary runs once a row.
    session.execute(f"SELECT MIN(`id`), MAX(`id`) FROM `{DATABASE}`.{_quote(table)}")
    assert _canary(inject_db) == ROWS

    with pytest.raises(VynRuntimeError) as caught:
        plan_read(session, DATABASE, table, num_partitions=4)
    assert str(caught.value) == f"Invalid table name: {table!r}"
    for position, name in (("table", _quote(table)), ("column", _quote(SWALLOWS[charset] + "`), 1 #"))):
        names = {"schema": DATABASE, "table": "calls", "column": "n", position: name}
        with pytest.raises(VynRuntimeError) as caught:
            ju.estimate_partition_bounds(session, **names)
        assert str(caught.value.__cause__) == f"Invalid {position} name: {names[position]!r}"
    assert _canary(inject_db) == 0


def test_a_utf8_session_plans_and_bounds_non_ascii_names(inject_db, session):
    session.execute("SET NAMES utf8mb4", fetch=False)
    _canary(inject_db)
    for char in set(SWALLOWS.values()):
        plan = plan_read(session, DATABASE, char + PAYLOAD, num_partitions=4)
        assert (plan.column, plan.num_partitions) == ("id", 4)
        assert plan.table == f"`{DATABASE}`.{_quote(char + PAYLOAD)}"
    plan = plan_read(session, DATABASE, "数量", num_partitions=4)
    assert (plan.column, plan.rule, plan.num_partitions) == ("数量", "primary key", 4)
    assert ju.estimate_partition_bounds(session, DATABASE, "数量", "数量") == (1, ROWS)
    assert ju.auto_detect_partition_column(session, DATABASE, "数量") == "数量"
    assert _canary(inject_db) == 0


def test_sjis_refuses_a_table_it_would_misread(inject_db, session):
    # 量's last byte takes the closing backtick in sjis: the planner refuses
    # the table there, and plain names still plan.
    session.execute("SET NAMES sjis", fetch=False)
    with pytest.raises(VynRuntimeError) as caught:
        plan_read(session, DATABASE, "数量")
    assert str(caught.value) == "Invalid table name: '数量'"
    assert plan_read(session, DATABASE, "calls", num_partitions=2).table == f"`{DATABASE}`.`calls`"


@pytest.mark.parametrize("charset, column", [("gbk", "n"), ("big5", "n"), ("utf8mb4", "中")])
def test_a_key_column_that_would_break_out_is_passed_over(inject_db, session, charset, column):
    # The client character set alone: results stay readable (after SET
    # NAMES gbk the driver cannot decode the listing's non-ASCII names).
    session.execute(f"SET character_set_client = {charset}", fetch=False)
    plan = plan_read(session, DATABASE, "keyed", num_partitions=4)
    assert (plan.column, plan.num_partitions) == (column, 4)
