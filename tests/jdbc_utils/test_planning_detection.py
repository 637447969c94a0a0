"""Partition column detection: the four rules, their tie-breaks, the guard
and the lookups of the helpers in the module namespace."""

import pytest

from vyn_testing.fakes import FakeAdapter, answer, routed


class Boom(Exception):
    pass


@pytest.fixture
def metadata(impl, monkeypatch):
    """Replaces the two metadata helpers; records their calls."""

    class Metadata:
        key = None
        columns: object = ()
        calls: list = []

    m = Metadata()
    m.calls = []

    def key(*args, **kwargs):
        m.calls.append(("key", args, kwargs))
        if isinstance(m.key, BaseException):
            raise m.key
        return m.key

    def columns(*args, **kwargs):
        m.calls.append(("columns", args, kwargs))
        if isinstance(m.columns, BaseException):
            raise m.columns
        return m.columns

    monkeypatch.setattr(impl, "_get_primary_key_column", key)
    monkeypatch.setattr(impl, "_get_table_columns", columns)
    return m


TENANT = [("tenant_id", "integer"), ("id", "integer"), ("created_at", "timestamp without time zone")]

RULES = {
    # rule 2: identifier names of integer type, first in table order
    "tenant_id before id": (TENANT, "tenant_id"),
    "upper-case ID": ([("ID", "INTEGER")], "ID"),
    "no preference for exact id": ([("org_id", "int"), ("id", "int")], "org_id"),
    "names that are not identifiers": (
        [("identifier", "int"), ("idx", "int"), ("userid", "int"), ("paid", "int"),
         ("Customer_ID", "bigint")], "Customer_ID"),
    "interval counts as integer": ([("id", "interval")], "id"),
    "full lower-casing": ([("İD", "int"), ("ÉVÉNEMENT_ID", "int")], "ÉVÉNEMENT_ID"),
    "rule 2 before an earlier date": ([("created", "date"), ("user_id", "int")], "user_id"),
    # rule 3: timestamps, even after an integer column
    "identifier of text type skipped": (
        [("customer_id", "character varying"), ("amount", "integer"), ("created", "date")], "created"),
    "first timestamp wins": ([("a", "int"), ("b", "date"), ("c", "timestamp")], "b"),
    # rule 4: integers
    "integer column": ([("name", "text"), ("amount", "bigint")], "amount"),
    "first integer wins": ([("x", "text"), ("b", "smallint"), ("c", "int")], "b"),
    # nothing
    "no columns": ([], None),
    "nothing classifies": ([("name", "text"), ("doc", "json"), ("t", "time")], None),
    "unknown types": ([("id", "unknown"), ("ts", "unknown")], None),
}


@pytest.mark.parametrize("columns, expected", RULES.values(), ids=RULES.keys())
def test_rules(impl, metadata, columns, expected):
    metadata.columns = columns
    assert impl.auto_detect_partition_column("A", "s", "t") == expected
    assert metadata.calls == [("key", ("A", "s", "t"), {}), ("columns", ("A", "s", "t"), {})]


def test_primary_key_first_whatever_its_type(impl, metadata):
    metadata.key = "order_key"
    metadata.columns = Boom("not to be read")
    assert impl.auto_detect_partition_column("A", "s", "t") == "order_key"
    assert [c[0] for c in metadata.calls] == ["key"]


@pytest.mark.parametrize("key", [None, ""])
def test_false_key_falls_through(impl, metadata, key):
    metadata.key = key
    metadata.columns = [("id", "int")]
    assert impl.auto_detect_partition_column("A", "s", "t") == "id"


def test_returns_the_name_object_unchanged(impl, metadata):
    name = "".join(["Order", "_Id"])
    metadata.columns = [(name, "int")]
    assert impl.auto_detect_partition_column("A", "s", "t") is name


GUARDED = {
    "key lookup raises": dict(key=Boom()),
    "listing raises": dict(columns=Boom()),
    "listing not iterable": dict(columns=5),
    "element not a pair": dict(columns=[("a", "int", "x")]),
    "name without lower": dict(columns=[(3, "int")]),
    "type not a str": dict(columns=[("id", None)]),
    "type not a str (rule 3)": dict(columns=[("a", b"date")]),
    "key not a str": dict(key=5),
    "key a str subclass": dict(key=type("S", (str,), {})("id")),
    "chosen name not a str": dict(columns=[(type("S", (str,), {})("n"), "int")]),
}


@pytest.mark.parametrize("setup", GUARDED.values(), ids=GUARDED.keys())
def test_failures_give_none(impl, metadata, setup):
    for attr, value in setup.items():
        setattr(metadata, attr, value)
    assert impl.auto_detect_partition_column("A", "s", "t") is None


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_non_exceptions_pass_through(impl, metadata, error):
    metadata.columns = error()
    with pytest.raises(error):
        impl.auto_detect_partition_column("A", "s", "t")


def test_helpers_looked_up_at_each_use(impl, metadata, monkeypatch):
    seen = []

    def ts(t):
        seen.append(("ts", t))
        return False

    def first_int(t):
        # Swaps in another helper: the very next use must get it.
        seen.append(("int1", t))
        monkeypatch.setattr(impl, "_is_integer_type", lambda t: seen.append(("int2", t)) or True)
        return False

    monkeypatch.setattr(impl, "_is_timestamp_type", ts)
    monkeypatch.setattr(impl, "_is_integer_type", first_int)
    metadata.columns = [("a_id", "t1"), ("b", "t2"), ("c", "t3")]
    # With the first helper kept for the whole call, rule 4 would find nothing.
    assert impl.auto_detect_partition_column("A", "s", "t") == "a_id"
    # rule 2 classifies a_id only; rule 3 every column; rule 4 until a hit
    assert seen == [("int1", "t1"), ("ts", "t1"), ("ts", "t2"), ("ts", "t3"), ("int2", "t1")]


def test_helper_missing_from_namespace_gives_none(impl, metadata, monkeypatch):
    monkeypatch.delattr(impl, "_is_integer_type")
    metadata.columns = [("id", "int")]
    assert impl.auto_detect_partition_column("A", "s", "t") is None


# -- through the real helpers and a fake adapter ---------------------------

def test_composite_key_then_column_rules(impl):
    adapter = FakeAdapter("postgres", routed(key=answer(("tenant_id",), ("id",)),
                                             columns=answer(*TENANT)))
    assert impl.auto_detect_partition_column(adapter, "s", "t") == "tenant_id"
    assert len(adapter.calls) == 2


def test_single_key_sends_one_statement(impl):
    adapter = FakeAdapter("mysql", routed(key=answer(("order_key",))))
    assert impl.auto_detect_partition_column(adapter, "s", "t") == "order_key"
    assert len(adapter.calls) == 1


def test_types_without_catalog_find_nothing(impl):
    adapter = FakeAdapter("mariadb", answer(column_names=("id", "created_at")))
    assert impl.auto_detect_partition_column(adapter, "s", "t") is None
    assert adapter.statements == ["SELECT * FROM s.t LIMIT 0"]


@pytest.mark.parametrize("adapter", [
    FakeAdapter("postgres", Boom("connection refused")),
    FakeAdapter(type_error=Boom("type")),
])
def test_adapter_failures_give_none(impl, adapter):
    assert impl.auto_detect_partition_column(adapter, "s", "t") is None


def test_wrong_call_raises(impl):
    with pytest.raises(TypeError) as excinfo:
        impl.auto_detect_partition_column(FakeAdapter(), None, "t")
    assert str(excinfo.value) == "Argument 'schema' has incorrect type (expected str, got NoneType)"
