"""Repeated calls, on success and error paths, leave memory flat
(measured as leaks.py explains: growth per run of calls, not a total)."""

import ctypes

import pytest

import vyn.compute.jdbc_utils as ju
from vyn_testing.fakes import FakeAdapter, FakeTable, answer, routed
from leaks import assert_no_leak
from vyn.adapters.contracts.connection import Credentials

CALLS = 5_000  # per measured run


class Mapping:
    def __init__(self, data):
        self.data = data

    def get(self, key, default=None):
        return self.data.get(key, default)

    def __getitem__(self, key):
        return self.data[key]


class MappingCreds:
    def __init__(self, type, **settings):
        self.type = type
        self.settings = settings

    def to_dict(self):
        return Mapping(self.settings)


def pg(**extra):
    return Credentials(type="postgres", database="sales", user="etl", **extra)


def docker_on(call):
    def run():
        ju.set_docker_mode(True)
        try:
            return call()
        finally:
            ju.set_docker_mode(False)
    return run


CASES = {
    "build postgres": lambda: ju.build_jdbc_config(pg(sslmode="require")),
    "build postgres, other mapping": lambda: ju.build_jdbc_config(
        MappingCreds("postgres", database="d", user="u", port=1, sslmode="disable")),
    "build postgres, docker": docker_on(lambda: ju.build_jdbc_config(pg(host="127.0.0.1"))),
    "build by keyword": lambda: ju.build_jdbc_config(credentials=pg()),
    "missing field": lambda: ju.build_jdbc_config(Credentials(type="postgres", database="d")),
    "unsupported type": lambda: ju.build_jdbc_config(Credentials(type="mongodb")),
    "no builder": lambda: ju.build_jdbc_config(Credentials(type="trino")),
    "bad unpack": lambda: ju.build_jdbc_config(Credentials(type=5)),
    "mysql": lambda: ju.build_jdbc_config(Credentials(type="mysql", database="d", user="u")),
    "snowflake": lambda: ju.build_jdbc_config(
        Credentials(type="snowflake", account="a", user="u", database="d", warehouse="w")),
    "redshift": lambda: ju.build_jdbc_config(
        Credentials(type="redshift", host="h", database="d", user="u")),
    "sqlserver": lambda: ju.build_jdbc_config(Credentials(type="mssql", database="d", user="u")),
    "bigquery": lambda: ju.build_jdbc_config(
        Credentials(type="bigquery", project="p", schema="s", keyfile="/k.json")),
    "oracle sid": lambda: ju.build_jdbc_config(Credentials(type="oracle", database="d", user="u")),
    "oracle service": docker_on(lambda: ju.build_jdbc_config(
        Credentials(type="oracle", service_name="s", user="u"))),
    "databricks": lambda: ju.build_jdbc_config(
        Credentials(type="databricks", host="h", http_path="/p", token="t")),
    "rewrite": lambda: ju._rewrite_localhost_for_docker("jdbc:x://localhost:1/é//127.0.0.1?"),
    "rewrite, no match": lambda: ju._rewrite_localhost_for_docker("jdbc:x://db:1/"),
    "set docker mode": lambda: ju.set_docker_mode([]),
    "count error": lambda: ju.estimate_partition_bounds(None, "s"),
    "keyword error": lambda: ju.build_jdbc_config(pg(), creds=1),
    "multiple values": lambda: ju.build_jdbc_config(pg(), credentials=1),
    "type error": lambda: ju._is_integer_type(None),
    "subclass type error": lambda: ju._is_timestamp_type(type("S", (str,), {})("x")),
    # planning
    "integer type": lambda: ju._is_integer_type("Big\u00efnt"),
    "timestamp type": lambda: ju._is_timestamp_type("timestamp with time zone"),
    "columns, postgres": lambda: ju._get_table_columns(
        FakeAdapter("Postgres", answer(("id", "integer"), ("x", "text"))), "s", "t'q"),
    "columns, generic": lambda: ju._get_table_columns(
        FakeAdapter("duckdb", answer(column_names=("a", "b"))), "s", "t"),
    "columns, refused name": lambda: ju._get_table_columns(FakeAdapter("duckdb"), "s;", "t"),
    "columns, short row": lambda: ju._get_table_columns(
        FakeAdapter("mysql", answer(("id",))), "s", "t\\x"),
    "primary key": lambda: ju._get_primary_key_column(
        FakeAdapter("redshift", answer(("id",))), "s", "t"),
    "primary key, raising": lambda: ju._get_primary_key_column(
        FakeAdapter("mysql", RuntimeError("down")), "s", "t"),
    "detect by key": lambda: ju.auto_detect_partition_column(
        FakeAdapter("postgres", routed(key=answer(("id",)))), "s", "t"),
    "detect by rules": lambda: ju.auto_detect_partition_column(
        FakeAdapter("mysql", routed(columns=answer(
            ("name", "text"), ("created", "date"), ("n", "int")))), "s", "t"),
    "detect, type fails": lambda: ju.auto_detect_partition_column(
        FakeAdapter(type_error=RuntimeError("x")), "s", "t"),
    "bounds": lambda: ju.estimate_partition_bounds(
        FakeAdapter("postgres", answer((1.5, "42"))), "s", "t", "c"),
    "bounds, nulls": lambda: ju.estimate_partition_bounds(
        FakeAdapter("postgres", answer((None, 1))), "s", "t", "c"),
    "bounds, no table": lambda: ju.estimate_partition_bounds(
        FakeAdapter("postgres", (None, None)), "s", "t", "c"),
    "bounds, not numeric": lambda: ju.estimate_partition_bounds(
        FakeAdapter("postgres", answer(("a", "b"))), "s", "t", "c"),
    "bounds, refused": lambda: ju.estimate_partition_bounds(
        FakeAdapter("postgres"), "s", "t", "c) --"),
    "bounds, adapter fails": lambda: ju.estimate_partition_bounds(
        FakeAdapter("postgres", RuntimeError("down")), "s", "t", "c"),
    "bounds, bad unpack": lambda: ju.estimate_partition_bounds(
        FakeAdapter("postgres", (1, 2, 3)), "s", "t", "c"),
    "bounds, false table": lambda: ju.estimate_partition_bounds(
        FakeAdapter("postgres", (None, FakeTable(truthy=False))), "s", "t", "c"),
}


def swallowing(call):
    def once():
        try:
            call()
        except Exception:
            pass
    return once


@pytest.mark.parametrize("name", CASES)
def test_memory_stays_flat(name):
    assert_no_leak(swallowing(CASES[name]), CALLS)


def test_the_check_sees_one_small_object_leaked_per_call():
    # What a missing Py_DECREF does: a new 16-byte object kept alive.
    def leak():
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(object()))

    with pytest.raises(AssertionError, match="every run of 5,000 calls grew"):
        assert_no_leak(leak, CALLS)
