"""Column listing and primary-key lookup: results and guards."""

import pytest

from vyn_testing.fakes import FakeAdapter, FakeTable, answer


class Boom(Exception):
    pass


class Row:
    """A row readable by position through __getitem__ only."""

    def __init__(self, *values):
        self.values = values

    def __getitem__(self, i):
        return self.values[i]


# -- _get_table_columns ----------------------------------------------------

@pytest.mark.parametrize("adapter_type", ["postgres", "redshift", "mysql"])
def test_columns_from_catalog_rows(impl, adapter_type):
    adapter = FakeAdapter(adapter_type, answer(
        ("id", "integer"), ["created_at", "timestamp without time zone"],
        Row("Name", "Text"), ("extra", "int", "ignored"),
        column_names=("column_name", "data_type")))
    columns = impl._get_table_columns(adapter, "s", "t")
    assert columns == [("id", "integer"), ("created_at", "timestamp without time zone"),
                       ("Name", "Text"), ("extra", "int")]
    assert type(columns) is list and all(type(c) is tuple for c in columns)


def test_catalog_values_are_not_converted(impl):
    name, kind = object(), b"int"
    adapter = FakeAdapter("postgres", answer((name, kind)))
    [(got_name, got_kind)] = impl._get_table_columns(adapter, "s", "t")
    assert got_name is name and got_kind is kind


# Made afresh for each run: an iterator answers once.
@pytest.mark.parametrize("rows", [lambda: [("a", "int"), ("b", "text")], lambda: iter([("a", "int"), ("b", "text")])],
                         ids=["list", "iterator"])
def test_catalog_rows_need_only_iteration(impl, rows):
    adapter = FakeAdapter("postgres", (None, FakeTable(rows())))
    assert impl._get_table_columns(adapter, "s", "t") == [("a", "int"), ("b", "text")]


@pytest.mark.parametrize("adapter_type", ["mariadb", "snowflake", "", "postgres "])
def test_other_types_list_result_column_names(impl, adapter_type):
    adapter = FakeAdapter(adapter_type, answer(column_names=["id", "Created At"]))
    assert impl._get_table_columns(adapter, "s", "t") == [("id", "unknown"), ("Created At", "unknown")]
    assert adapter.statements == ["SELECT * FROM s.t LIMIT 0"]


COLUMN_FAILURES = {
    "execute raises": Boom("no such table"),
    "one value": FakeTable([("a", "int")]),
    "three values": (None, FakeTable(), None),
    "no rows attribute": (None, object()),
    "rows not iterable": (None, FakeTable(rows=5)),
    "short row": answer(("a", "int"), ("b",)),
    "row not indexable": answer(("a", "int"), 7),
}


@pytest.mark.parametrize("failure", COLUMN_FAILURES.values(), ids=COLUMN_FAILURES.keys())
def test_columns_failures_give_empty_list(impl, failure):
    assert impl._get_table_columns(FakeAdapter("mysql", failure), "s", "t") == []


def test_generic_listing_failures_give_empty_list(impl):
    assert impl._get_table_columns(FakeAdapter("oracle", (None, object())), "s", "t") == []
    assert impl._get_table_columns(FakeAdapter("oracle", Boom()), "s", "t") == []


# -- _get_primary_key_column ---------------------------------------------

@pytest.mark.parametrize("adapter_type", ["postgres", "POSTGRESQL", "Redshift", "mysql"])
def test_single_key_column(impl, adapter_type):
    adapter = FakeAdapter(adapter_type, answer(("Order_ID",)))
    assert impl._get_primary_key_column(adapter, "s", "t") == "Order_ID"


KEY_NONE = {
    "no key": answer(),
    "composite key": answer(("a",), ("b",)),
    "false result": (None, FakeTable([("id",)], truthy=False)),
    "result None": (None, None),
    "number": answer((1,)),
    "bytes": answer((b"id",)),
    "str subclass": answer((type("S", (str,), {})("id"),)),
    "empty name row": answer(()),
    "execute raises": Boom(),
    "single value": FakeTable([("id",)]),
    "no rows attribute": (None, object()),
    "rows without len": (None, FakeTable(rows=iter([("id",)]))),
}


@pytest.mark.parametrize("failure", KEY_NONE.values(), ids=KEY_NONE.keys())
def test_key_none(impl, failure):
    assert impl._get_primary_key_column(FakeAdapter("postgres", failure), "s", "t") is None


def test_false_result_rows_not_read(impl):
    class Untouchable:
        def __bool__(self):
            return False

        @property
        def rows(self):
            raise AssertionError("rows read")

    assert impl._get_primary_key_column(FakeAdapter("mysql", (None, Untouchable())), "s", "t") is None


@pytest.mark.parametrize("adapter_type", ["snowflake", "mariadb", "sqlserver", "postgres-x"])
def test_key_lookup_only_where_a_query_exists(impl, adapter_type):
    adapter = FakeAdapter(adapter_type, answer(("id",)))
    assert impl._get_primary_key_column(adapter, "s", "t") is None
    assert adapter.calls == []


# -- what passes through --------------------------------------------------

@pytest.mark.parametrize("name", ["_get_table_columns", "_get_primary_key_column"])
def test_adapter_type_failures_reach_the_caller(impl, name):
    fn = getattr(impl, name)
    with pytest.raises(Boom):
        fn(FakeAdapter(type_error=Boom("type")), "s", "t")
    with pytest.raises(AttributeError) as excinfo:
        fn(FakeAdapter(type_name=42), "s", "t")
    assert str(excinfo.value) == "'int' object has no attribute 'lower'"


@pytest.mark.parametrize("name", ["_get_table_columns", "_get_primary_key_column"])
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_non_exceptions_pass_through(impl, name, error):
    with pytest.raises(error):
        getattr(impl, name)(FakeAdapter("postgres", error()), "s", "t")


def test_adapter_type_compared_after_lower(impl):
    class Kind:
        def lower(self):
            return "mysql"

    adapter = FakeAdapter(Kind(), answer(("id",)))
    assert impl._get_primary_key_column(adapter, "s", "t") == "id"
    assert "KEY_COLUMN_USAGE" in adapter.statements[0]


def test_adapter_type_comparison_failure_is_guarded(impl):
    class Kind:
        def lower(self):
            return self

        def __eq__(self, other):
            raise Boom()

    assert impl._get_table_columns(FakeAdapter(Kind()), "s", "t") == []
    assert impl._get_primary_key_column(FakeAdapter(Kind()), "s", "t") is None
