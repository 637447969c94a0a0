"""The compiled module against its pure-Python twin (vyn_testing/twin.py).

Random credentials, adapter types, type names, names and adapter
answers go to both; each call must give the same result (types and dict
order included) or an exception of the same type with the same message
(and, for the bounds wrapper, the same cause), and must make the same
calls on the objects it was given, in the same order.  (The Docker-mode
rewriting is checked for both in tests/jdbc_utils/test_docker_mode.py.)
"""

from __future__ import annotations

import datetime
import math
from decimal import Decimal
from typing import Any

from hypothesis import HealthCheck, example, given, settings, strategies as st

import vyn.compute.jdbc_utils as cxx
from vyn_testing import twin
from vyn_testing.fakes import FakeAdapter, FakeTable, statement_kind

SETTINGS = settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
# The configuration side is cheap to run and has many paths.
MANY = settings(SETTINGS, max_examples=1000)


# ---- comparing ---------------------------------------------------------------


def shape(value: Any) -> Any:
    """value with the exact types of its containers and dict order kept."""
    if isinstance(value, dict):
        return (type(value), [(shape(k), shape(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value), [shape(v) for v in value])
    if isinstance(value, float) and math.isnan(value):
        return (float, "nan")
    return (type(value), value)


class Abort(BaseException):
    """Not an Exception: no guard may swallow or wrap it."""


def outcome(fn, *args) -> tuple:
    try:
        return ("returned", shape(fn(*args)))
    except (Exception, Abort) as e:  # noqa: BLE001
        cause = e.__cause__
        return (
            "raised",
            type(e),
            str(e),
            type(cause),
            None if cause is None else str(cause),
        )


def run_both(name: str, make_args, docker: bool = False) -> tuple[tuple, list]:
    """Calls `name` of both modules with fresh arguments from make_args(log)."""
    results = []
    for module in (cxx, twin):
        log: list = []
        module.set_docker_mode(docker)
        try:
            results.append((outcome(getattr(module, name), *make_args(log)), log))
        finally:
            module.set_docker_mode(False)
    (got, got_log), (want, want_log) = results
    assert got == want
    assert got_log == want_log
    return got, got_log


# ---- values ------------------------------------------------------------------


class Formatted:
    """Formats differently from its str(), and shows the format it was asked for."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __format__(self, fmt: str) -> str:
        return f"<{self.text}|{fmt}>"

    def __str__(self) -> str:
        return "str() was used"


class FormatsBadly:
    def __format__(self, fmt: str) -> Any:
        return 42


class NoTruth:
    def __bool__(self) -> bool:
        raise ValueError("no truth value")

    def __format__(self, fmt: str) -> str:
        return "no-truth"


class StrSub(str):
    pass


class Lowers:
    """An adapter type whose lower() answers something else."""

    def __init__(self, result: Any) -> None:
        self.result = result

    def lower(self) -> Any:
        return self.result


TEXTS = st.sampled_from(
    ["localhost", "127.0.0.1", "db.internal", "sales", "etl", "require", "disable", "Disable",
     "verify-full", "", " ", "public", "main", "/path", "xy12345.eu-central-1", "ünï", "a:b/c?d"]
) | st.text(min_size=1, max_size=6)

VALUES = st.one_of(
    *[TEXTS] * 6,
    st.integers(-5, 70000),
    st.none(),
    st.booleans(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.builds(Formatted, st.sampled_from(["x", "localhost", ""])),
    st.builds(StrSub, TEXTS),
    st.just(Decimal("5432.0")),
    st.builds(FormatsBadly),
    st.builds(NoTruth),
    st.just(0),
    st.just(()),
)

CREDENTIAL_KEYS = [
    "host", "port", "database", "user", "password", "sslmode", "account", "warehouse", "schema",
    "project", "dataset", "keyfile", "client_email", "service_name", "http_path", "token", "catalog",
]

SETTINGS_DICTS = st.fixed_dictionaries({}, optional={k: VALUES for k in CREDENTIAL_KEYS})


def mixed_case(words) -> st.SearchStrategy[str]:
    return st.tuples(words, st.randoms(use_true_random=False)).map(
        lambda p: "".join(c.upper() if p[1].random() < 0.3 else c for c in p[0])
    )


ADAPTER_TYPES = st.one_of(
    mixed_case(st.sampled_from(list(cxx.JDBC_DRIVER_MAPPING))),
    st.sampled_from(["mongodb", " postgres", "postgres ", "", "post gres", "ORACLE\n", "Ｐostgres"]),
    st.text(max_size=5),
)
CREDENTIAL_TYPES = ADAPTER_TYPES | st.sampled_from([None, 5]) | st.builds(Lowers, st.sampled_from(["mysql", None]))


class RecordingMapping(dict):
    """A dict whose reads are logged, to compare get(k) with get(k, d)."""

    def __init__(self, data: dict, log: list) -> None:
        super().__init__(data)
        self.log = log

    def get(self, key, *default):
        self.log.append(("get", key, default))
        return super().get(key, *default)

    def __getitem__(self, key):
        self.log.append(("getitem", key))
        return super().__getitem__(key)


class Creds:
    def __init__(self, type_: Any, data: dict, recording: bool, log: list) -> None:
        self.type = type_
        self._data = data
        self._recording = recording
        self._log = log

    def to_dict(self):
        self._log.append("to_dict")
        return RecordingMapping(self._data, self._log) if self._recording else dict(self._data)


CONFIG_FUNCTIONS = [
    "build_jdbc_config",
    "_build_postgres_jdbc_config",
    "_build_mysql_jdbc_config",
    "_build_snowflake_jdbc_config",
    "_build_redshift_jdbc_config",
    "_build_bigquery_jdbc_config",
    "_build_sqlserver_jdbc_config",
    "_build_oracle_jdbc_config",
    "_build_databricks_jdbc_config",
]


@MANY
@given(
    function=st.sampled_from(CONFIG_FUNCTIONS),
    adapter_type=CREDENTIAL_TYPES,
    data=SETTINGS_DICTS,
    recording=st.booleans(),
    docker=st.booleans(),
)
def test_configuration(function, adapter_type, data, recording, docker):
    run_both(function, lambda log: [Creds(adapter_type, data, recording, log)], docker)


# Routed types with settings that pass every check, so that the URLs and
# properties themselves are compared often.
# "database" stays optional: Oracle falls back to "service_name" without it.
REQUIRED_KEYS = ["host", "user", "account", "project", "http_path", "token"]
FULL = st.fixed_dictionaries(
    {k: TEXTS.filter(bool) for k in REQUIRED_KEYS},
    optional={k: VALUES for k in CREDENTIAL_KEYS if k not in REQUIRED_KEYS},
)


@MANY
@given(
    adapter_type=mixed_case(st.sampled_from(["postgres", "postgresql", "mysql", "snowflake", "redshift", "bigquery",
                                             "sqlserver", "mssql", "oracle", "databricks"])),
    data=FULL,
    docker=st.booleans(),
)
def test_configuration_of_complete_settings(adapter_type, data, docker):
    run_both("build_jdbc_config", lambda log: [Creds(adapter_type, data, True, log)], docker)


# ---- type classification -----------------------------------------------------

TYPE_PIECES = ["int", "INT", "eger", "big", "small", "serial", "SERIAL", "date", "time", "stamp", "TIMESTAMP",
               "ſ", "ı", "ß", "ﬁ", "é", " ", "(6)", "val", "char", "Int4", "tz"]
TYPE_NAMES = st.lists(st.sampled_from(TYPE_PIECES), max_size=5).map("".join) | st.text(max_size=8)


@SETTINGS
@given(
    function=st.sampled_from(["_is_integer_type", "_is_timestamp_type"]),
    sql_type=TYPE_NAMES | st.sampled_from([None, 5, b"int"]) | st.builds(StrSub, TYPE_NAMES),
)
def test_type_classification(function, sql_type):
    run_both(function, lambda log: [sql_type])


# ---- planning ----------------------------------------------------------------


def build(plan: Any) -> Any:
    """A fresh object from a plan drawn by hypothesis (see ANSWERS)."""
    kind, *rest = plan
    if kind == "table":
        rows, column_names, truthy, container = rest
        return FakeTable(container(rows) if rows is not None else None, column_names, truthy)
    if kind == "value":
        return rest[0]
    raise AssertionError(kind)


def respond(plan: Any) -> Any:
    """What an adapter's execute returns (or raises) for an answer plan."""
    how, answer = plan
    if how == "raise":
        return answer[0](answer[1])
    if how == "pair":
        return (None, build(answer))
    if how == "list":
        return [None, build(answer)]
    if how == "iterator":
        return iter([None, build(answer)])
    if how == "one":
        return (build(answer),)
    if how == "three":
        return (None, build(answer), None)
    return answer  # "bare": whatever it is


def fake_adapter(type_plan: Any, answers: dict, log: list) -> FakeAdapter:
    """Answers by the kind of statement, fresh objects each time; logs
    every call on it into log."""
    kind, value = type_plan
    type_error = value[0](value[1]) if kind == "raise" else None
    return FakeAdapter(value, lambda sql: respond(answers[statement_kind(sql)]), type_error=type_error, log=log)


CELLS = st.one_of(
    st.none(),
    st.integers(-10**20, 10**20),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from(["7", " 42 ", "abc", "", "1.5", "٣", "0x10", "1_000"]),
    st.booleans(),
    st.sampled_from([Decimal("1.9"), Decimal("-2.5"), Decimal("NaN"), Decimal("1e3")]),
    st.just(datetime.date(2024, 1, 2)),
)
COLUMN_NAMES = st.sampled_from(
    ["id", "ID", "Id", "user_id", "Customer_ID", "idx", "paid", "userid", "created_at", "amount", "name", "İD",
     "x_İd", "_id", "", 5, None, StrSub("order_id")]
)
COLUMN_TYPES = st.sampled_from(
    ["integer", "bigint", "serial", "timestamp", "date", "text", "interval", "uuid", "time", "INT4",
     "ınt", None, 5, StrSub("integer")]
)
ROWS = st.lists(
    st.one_of(
        st.tuples(COLUMN_NAMES, COLUMN_TYPES),
        st.tuples(CELLS, CELLS),
        st.tuples(COLUMN_NAMES),
        st.tuples(CELLS, CELLS, CELLS),
        st.tuples(),
        st.just({"min_val": 1, "max_val": 2}),
        st.lists(CELLS, min_size=2, max_size=2),
    ),
    max_size=4,
)
TABLES = st.tuples(
    st.just("table"),
    ROWS | st.none(),
    st.lists(COLUMN_NAMES, max_size=6) | st.none(),
    st.sampled_from([True, True, False]),
    st.sampled_from([tuple, list]),
)
RAISES = st.tuples(st.sampled_from([RuntimeError, ValueError, KeyError, twin.VynRuntimeError, Abort]), TEXTS)
ANSWER = st.one_of(
    st.tuples(st.just("pair"), TABLES),
    st.tuples(st.sampled_from(["pair", "list", "iterator", "one", "three"]),
              TABLES | st.tuples(st.just("value"), st.sampled_from([None, 0, (), "", 5]))),
    st.tuples(st.just("raise"), RAISES),
    st.tuples(st.just("bare"), st.sampled_from([None, 5, (1, 2), "ab"])),
)
ANSWERS = st.fixed_dictionaries({"key": ANSWER, "columns": ANSWER, "bounds": ANSWER})
TYPE_PLANS = st.one_of(
    st.tuples(st.just("value"), mixed_case(st.sampled_from(["postgres", "postgresql", "redshift", "mysql", "mariadb",
                                                            "snowflake", "sqlite"]))),
    st.tuples(st.just("value"), st.sampled_from([None, 5, "ｍysql"])),
    st.tuples(st.just("raise"), RAISES),
)

NAME_PIECES = ["public", "analytics", "s", "t", "x1", "_", "$", "é", "Ⅻ", "٣", '"a b"', '"a""b"', '"a\\"', "`q`",
               "`a``b`", "`a\\`", "[x y]", "[a]]b]", "[]", '""', "``", ".", ";", "--", "/*", "(", ")", " ", "'",
               "\\", '"', "`", "[", "]", "-", "+", "*", "$$", "\ud800"]
NAMES = st.lists(st.sampled_from(NAME_PIECES), max_size=4).map("".join) | st.text(max_size=4)
# Names that pass the check, so that the statements are sent and answered.
PLAIN_NAMES = st.sampled_from(
    ["public", "analytics", "events", "event_id", "x1", "é", "Ⅻ", '"Order Items"', "`t`", "[a b]", "s.t", "x$1", "_$", "_"]
) | st.text(st.characters(whitelist_categories=["L", "N"]), min_size=1, max_size=4)
ARGUMENT_NAMES = st.one_of(
    [PLAIN_NAMES] * 8 + [NAMES] * 2 + [st.sampled_from([None, 5]) | st.builds(StrSub, NAMES)]
)


@SETTINGS
@given(
    function=st.sampled_from(["auto_detect_partition_column", "_get_table_columns", "_get_primary_key_column"]),
    type_plan=TYPE_PLANS,
    answers=ANSWERS,
    schema=ARGUMENT_NAMES,
    table=ARGUMENT_NAMES,
)
@example(function="_get_table_columns", type_plan=("value", "mariadb"), schema='"a\\"', table="t",
         answers={"key": ("bare", None), "columns": ("pair", ("table", (), ["c"], True, tuple)),
                  "bounds": ("bare", None)})
def test_metadata_and_detection(function, type_plan, answers, schema, table):
    run_both(function, lambda log: [fake_adapter(type_plan, answers, log), schema, table])


@SETTINGS
@given(type_plan=TYPE_PLANS, answers=ANSWERS, schema=ARGUMENT_NAMES, table=ARGUMENT_NAMES, column=ARGUMENT_NAMES)
@example(type_plan=("value", "postgres"), answers={"key": ("bare", None), "columns": ("bare", None),
                                                   "bounds": ("pair", ("table", [(1, 5)], None, True, tuple))},
         schema='"a\\"', table="t", column="c")
def test_bounds(type_plan, answers, schema, table, column):
    run_both("estimate_partition_bounds", lambda log: [fake_adapter(type_plan, answers, log), schema, table, column])


# Detection over longer column lists with well-formed answers, so that the
# four rules themselves are compared.
@MANY
@given(
    adapter_type=mixed_case(st.sampled_from(["postgres", "redshift", "mysql", "mariadb"])),
    columns=st.lists(st.tuples(COLUMN_NAMES, COLUMN_TYPES), max_size=25),
    key=st.lists(COLUMN_NAMES, max_size=2),
)
def test_detection_over_column_lists(adapter_type, columns, key):
    answers = {
        "key": ("pair", ("table", [(k,) for k in key], None, True, tuple)),
        "columns": ("pair", ("table", columns, [c for c, _ in columns], True, tuple)),
        "bounds": ("raise", (RuntimeError, "unused")),
    }
    run_both(
        "auto_detect_partition_column",
        lambda log: [fake_adapter(("value", adapter_type), answers, log), "public", "orders"],
    )


def test_driver_tables_agree():
    assert list(cxx.JDBC_DRIVER_MAPPING.items()) == list(twin.JDBC_DRIVER_MAPPING.items())
