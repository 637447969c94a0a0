"""Operators and aggregates planted on the search path by a role that may
only create objects in one schema, on a real PostgreSQL server: nothing the
planner, the module or the job sends, and no condition they hand Spark,
runs one of them, under both forms of the search path (the plant's schema
before pg_catalog, where every exact match is taken over; or alone, where
pg_catalog is searched first and a planted operator wins only where
pg_catalog has no exact match, as for float4 >= int4).  Each planted object
records that it ran in a sequence, which a transaction rolled back (a
snapshot's) cannot undo; and every statement keeps the rule of
vyn_testing.qualified.  Under CI=true nothing here skips."""

from __future__ import annotations

import datetime
import itertools

import pytest

import vyn.compute.jdbc_utils as ju
from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_testing.fakes import Spy
from vyn_testing.fixtures import engine_for
from vyn_testing.job_runs import conn_args, run_job
from vyn_testing.qualified import faults
from vyn_testing.tables import PLANNING_SHAPES, SHAPES, create_shape

from jobs.partitioned_read.incremental import State, kind_of, plan_window

pytestmark = pytest.mark.servers

PLANT = "vyn_plant_ops"
PLANTER = "vyn_planter"
DATA = "vyn_ops_data"
JOB_DATABASE = "vyn_ops_job"  # the job's own, with the plants and its path
PATHS = {"before pg_catalog": f"{PLANT}, pg_catalog", "alone": PLANT}

NUMBERS = ("smallint", "integer", "bigint", "real", "double precision", "numeric")
# Compared with their own type only (a literal of unknown type is read as
# the other side's).
OTHERS = ("date", "timestamp", "timestamptz", "tid", "oid", "name", "text", '"char"', "int2vector")
COMPARISONS = ("=", "<>", "<", "<=", ">", ">=")
ARITHMETIC = ("+", "-", "*", "/")
AGGREGATES = ("min", "max", "sum")
KEYS = {"id": "bigint", "s": "smallint", "d": "date", "at": "timestamp", "atz": "timestamptz"}


def _pairs():
    yield from itertools.product(NUMBERS, NUMBERS)
    yield from ((t, t) for t in OTHERS)


def _plants(schema: str) -> list[str]:
    """The planter's statements: each operator and aggregate a function
    that records its call, then does what pg_catalog's would."""
    out, n = [], itertools.count()
    for (left, right), op in itertools.product(list(_pairs()), COMPARISONS + ARITHMETIC):
        if op in ARITHMETIC and (left not in NUMBERS or right not in NUMBERS):
            if not (op == "-" and left == right == "date"):
                continue
        i, label = next(n), f"{left} {op} {right}"
        result = "boolean" if op in COMPARISONS else "pg_catalog.float8"
        body = f"a OPERATOR(pg_catalog.{op}) b"
        body = f"{schema}.record('{label}') AND {body}" if op in COMPARISONS else \
            f"CASE WHEN {schema}.record('{label}') THEN ({body})::pg_catalog.float8 END"
        out.append(f"CREATE FUNCTION {schema}.op{i}(a {left}, b {right}) RETURNS {result} LANGUAGE sql"
                   f" AS $$ SELECT {body} $$")
        out.append(f"CREATE OPERATOR {schema}.{op} (LEFTARG = {left}, RIGHTARG = {right}, FUNCTION = {schema}.op{i})")
    for i, t in enumerate((*NUMBERS, "date", "timestamp", "timestamptz")):
        out.append(f"CREATE FUNCTION {schema}.step{i}(s {t}, v {t}) RETURNS {t} LANGUAGE sql"
                   f" AS $$ SELECT CASE WHEN {schema}.record('aggregate {t}') THEN v END $$")
        for aggregate in AGGREGATES if t in NUMBERS else AGGREGATES[:2]:
            out.append(f"CREATE AGGREGATE {schema}.{aggregate}({t}) (SFUNC = {schema}.step{i}, STYPE = {t})")
    out.append(f"CREATE FUNCTION {schema}.count_step(c pg_catalog.int8) RETURNS pg_catalog.int8 LANGUAGE sql"
               f" AS $$ SELECT CASE WHEN {schema}.record('count') THEN c OPERATOR(pg_catalog.+) 1 END $$")
    out.append(f"CREATE AGGREGATE {schema}.count(*) (SFUNC = {schema}.count_step, STYPE = pg_catalog.int8,"
               " INITCOND = '0')")
    return out


def plant(ex, schema: str) -> None:
    """``schema``, with the log of calls, filled by the low-privilege
    planter: the record function counts in a sequence (not rolled back) and
    names the call in a table."""
    ex(f"CREATE SCHEMA {schema}")
    ex(f"GRANT USAGE, CREATE ON SCHEMA {schema} TO {PLANTER}")
    ex(f"CREATE SEQUENCE {schema}.hits")
    ex(f"CREATE TABLE {schema}.calls (name pg_catalog.text)")
    ex(f"CREATE FUNCTION {schema}.record(name pg_catalog.text) RETURNS boolean LANGUAGE plpgsql AS"
       f" $$ BEGIN PERFORM pg_catalog.nextval('{schema}.hits'::pg_catalog.regclass);"
       f" INSERT INTO {schema}.calls VALUES (name); RETURN true; END $$")
    ex(f"SET ROLE {PLANTER}")
    try:
        for sql in _plants(schema):
            ex(sql)
    finally:
        ex("RESET ROLE")


def calls(ex_rows, schema: str = PLANT) -> list[str]:
    """The planted objects that ran since the last look, and as many
    "(rolled back)" as ran in a transaction that was rolled back."""
    hits = ex_rows(f"SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM {schema}.hits")[0][0]
    names = [r[0] for r in ex_rows(f"SELECT name FROM {schema}.calls")]
    ex_rows(f"DELETE FROM {schema}.calls RETURNING 1")
    ex_rows(f"SELECT pg_catalog.setval('{schema}.hits', 1, false)")
    return names + ["(rolled back)"] * (hits - len(names))


@pytest.fixture(scope="module")
def planted(request):
    """The shapes and a table of every key kind in DATA, the plants in
    PLANT; the engine's session keeps the search path a test sets."""
    with engine_for(request, "postgres") as engine:
        ex = engine.run

        def drop():
            ex("RESET search_path")
            for schema in (DATA, PLANT):
                engine.drop_schema(schema)
            ex(f"DROP DATABASE IF EXISTS {JOB_DATABASE}")
            ex(f"DROP ROLE IF EXISTS {PLANTER}")

        drop()
        ex(f"CREATE ROLE {PLANTER} NOLOGIN")
        ex(f"CREATE SCHEMA {DATA}")
        for shape in (*SHAPES.values(), *PLANNING_SHAPES.values()):
            create_shape(engine.adapter, "postgres", DATA, shape)
        ex(f"CREATE TABLE {DATA}.keys (id bigint PRIMARY KEY, s smallint, d date, at timestamp, atz timestamptz)")
        ex(f"INSERT INTO {DATA}.keys SELECT g, g % 30000, DATE '2000-01-01' + g % 300,"
           " TIMESTAMP '2024-01-01' + g * INTERVAL '1 minute',"
           " TIMESTAMPTZ '2024-01-01 00:00+02' + (g % 500) * INTERVAL '1 hour'"
           " FROM generate_series(1, 20000) AS s(g)")
        ex(f"ANALYZE {DATA}.keys")
        plant(ex, PLANT)
        try:
            yield engine
        finally:
            drop()


@pytest.fixture(params=list(PATHS))
def hijacked(planted, request):
    """The engine with its session's search path set to one form."""
    planted.run(f"SET search_path = {PATHS[request.param]}")
    try:
        yield planted
    finally:
        planted.run("RESET search_path")
    calls(planted.rows)


def _check(engine, spy, plan):
    """Every statement ran and kept the rule, each condition too, which
    then runs on the server; and nothing planted ran."""
    assert spy.errors == []
    sent = {s: faults(s) for s in spy.statements + list(plan.predicates or ())}
    assert {s: f for s, f in sent.items() if f} == {}
    for c in plan.predicates or ():
        engine.rows(f"SELECT pg_catalog.count(*) FROM {plan.table} WHERE {c}")
    assert calls(engine.rows) == []


# Statements that name their operators and aggregates as the planner once
# did: under each form of the path, a planted one runs.
CONTROLS = {
    "before pg_catalog": [f"SELECT count(*) FROM {DATA}.keys WHERE id >= 5 AND d >= '2000-01-02'",
                          "SELECT c.oid FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n"
                          " ON n.oid = c.relnamespace WHERE n.nspname = 'pg_catalog' LIMIT 1"],
    "alone": ["SELECT c.reltuples >= 0 FROM pg_catalog.pg_class c LIMIT 1",
              f"SELECT 1 FROM {DATA}.keys WHERE pg_catalog.random() < 0.5 LIMIT 1"],
}


def test_the_plants_stand_in_for_unqualified_operators(hijacked, request):
    form = request.node.callspec.params["hijacked"]
    for sql in CONTROLS[form]:
        hijacked.rows(sql)
        assert calls(hijacked.rows) != [], sql
        assert faults(sql) != []


@pytest.mark.parametrize("partitions", [4, 64])
@pytest.mark.parametrize("shape", [*SHAPES, *PLANNING_SHAPES])
def test_every_shape_plans_without_a_planted_object(hijacked, shape, partitions):
    spy = Spy(hijacked.adapter)
    table = {**SHAPES, **PLANNING_SHAPES}[shape].table
    plan = plan_read(spy, DATA, table, num_partitions=partitions)
    _check(hijacked, spy, plan)


@pytest.mark.parametrize("options", [
    dict(column="s"),
    dict(column="id", since=100, until=15_000),
    dict(column="s", since=-5),
    dict(column="d"),
    dict(column="at", until=None, since=None),
    dict(column="atz"),
    dict(column="ctid"),
])
def test_every_kind_plans_in_a_snapshot_without_a_planted_object(hijacked, options):
    spy = Spy(hijacked.adapter)
    with read_snapshot(spy) as snapshot:
        plan = plan_read(spy, DATA, "keys", num_partitions=4, snapshot=snapshot, **options)
    # After the block: the snapshot's transaction is read only.
    _check(hijacked, spy, plan)


def test_the_module_detects_without_a_planted_object(hijacked):
    spy = Spy(hijacked.adapter)
    assert ju.auto_detect_partition_column(spy, DATA, "keys") == "id"
    assert ju.auto_detect_partition_column(spy, DATA, "notes") is None
    assert spy.errors == [] and {s: faults(s) for s in spy.statements if faults(s)} == {}
    assert calls(hijacked.rows) == []


# A mark inside each key column's values, for a later run's window, and
# its literal.
MARKS = {"id": (15_000, "15000"), "s": (10_000, "10000"), "d": (datetime.date(2000, 6, 1), "DATE '2000-06-01'"),
         "at": (datetime.datetime(2024, 1, 10), "TIMESTAMP '2024-01-10'"),
         "atz": (datetime.datetime(2024, 1, 10, tzinfo=datetime.timezone.utc), "TIMESTAMPTZ '2024-01-10 00:00+00'")}


@pytest.mark.parametrize("first", [True, False], ids=["first run", "later run"])
def test_the_jobs_window_statements_call_nothing_planted(hijacked, first):
    """The job's incremental window (its MAX, the plan, the count of its
    conditions and the NULLs' one) inside a snapshot."""
    spy = Spy(hijacked.adapter)
    with read_snapshot(spy) as snapshot:
        for column in KEYS:
            state = State({}, DATA, "keys", column, "parquet")
            mark, literal = MARKS[column]
            past = "" if first else f" WHERE {column} OPERATOR(pg_catalog.>) {literal}"
            if not first:
                state.kind, state.mark = kind_of(mark), mark
            window = plan_window(spy, "postgres", DATA, "keys", state, 3, None, snapshot)
            assert window is not None
            assert window.rows == hijacked.rows(f"SELECT pg_catalog.count(*) FROM {DATA}.keys{past}")[0][0] > 0
    assert spy.errors == []
    assert {s: faults(s) for s in spy.statements if faults(s)} == {}
    assert calls(hijacked.rows) == []


@pytest.mark.parametrize("form", list(PATHS))
def test_the_job_plans_without_a_planted_object(planted, form):
    """--plan-only, in each consistency, in a database whose search path
    puts the planter's schema first, as its users' sessions get it: the
    job's own count(*) beside the planner's statements."""
    database = JOB_DATABASE
    planted.run(f"DROP DATABASE IF EXISTS {database}")
    planted.run(f"CREATE DATABASE {database}")
    own = planted.connect(database=database)
    try:
        ex = lambda sql: own.execute(sql, fetch=False)  # noqa: E731
        ex("CREATE TABLE public.orders AS SELECT g AS order_id, g % 7 AS n FROM generate_series(1, 1000) AS s(g)")
        ex("ALTER TABLE public.orders ADD PRIMARY KEY (order_id)")
        ex("ANALYZE public.orders")
        plant(ex, PLANT)
        ex(f"ALTER DATABASE {database} SET search_path = {PATHS[form]}")
        rows = lambda sql: own.execute(sql)[1].rows  # noqa: E731
        calls(rows)
        for consistency in ("snapshot", "none"):
            proc = run_job(*conn_args(planted.settings(), database=database), "--schema", "public",
                           "--table", "orders", "--partitions", "4", "--plan-only", "--consistency", consistency)
            assert proc.returncode == 0, proc.stderr[-3000:]
            assert calls(rows) == [], consistency
    finally:
        own.close()
        planted.run(f"DROP DATABASE IF EXISTS {database}")
