"""build_jdbc_config: adapter types, routing and errors, for the module and its twin."""

import pytest

ALL_TYPES = [
    "postgres", "postgresql", "snowflake", "bigquery", "redshift", "databricks",
    "firebolt", "sqlserver", "mssql", "fabric", "synapse", "oracle", "db2",
    "teradata", "exasol", "vertica", "spark", "trino", "presto", "athena", "hive",
    "impala", "dremio", "glue", "mysql", "mariadb", "sqlite", "duckdb", "cratedb",
    "clickhouse", "singlestore", "starrocks", "doris", "greenplum", "monetdb",
    "timescaledb", "questdb", "materialize", "rockset", "neo4j", "delta", "iceberg",
    "hudi", "alloydb",
]

ROUTES = {
    "postgres": "_build_postgres_jdbc_config",
    "postgresql": "_build_postgres_jdbc_config",
    "mysql": "_build_mysql_jdbc_config",
    "snowflake": "_build_snowflake_jdbc_config",
    "redshift": "_build_redshift_jdbc_config",
    "bigquery": "_build_bigquery_jdbc_config",
    "sqlserver": "_build_sqlserver_jdbc_config",
    "mssql": "_build_sqlserver_jdbc_config",
    "oracle": "_build_oracle_jdbc_config",
    "databricks": "_build_databricks_jdbc_config",
}

NOT_SUPPORTED = ("JDBC connectivity not supported for adapter type '{}'. Supported types: "
                 + ", ".join(ALL_TYPES))


class Typed:
    """Credentials stand-in with only a type (and a to_dict that must not run)."""

    def __init__(self, type):
        self.type = type

    def to_dict(self):
        raise AssertionError("the dispatcher must not read the credentials")


def raised(impl, credentials):
    with pytest.raises(impl.VynRuntimeError) as info:
        impl.build_jdbc_config(credentials)
    assert info.value.__cause__ is None
    return str(info.value)


class TestDriverTable:
    def test_entries_in_order(self, impl):
        assert list(impl.JDBC_DRIVER_MAPPING) == ALL_TYPES
        assert impl.JDBC_DRIVER_MAPPING["postgres"] == "org.postgresql.Driver"
        assert impl.JDBC_DRIVER_MAPPING["mssql"] == "com.microsoft.sqlserver.jdbc.SQLServerDriver"
        assert impl.JDBC_DRIVER_MAPPING["hudi"] == "org.apache.hive.jdbc.HiveDriver"
        assert impl.JDBC_DRIVER_MAPPING["alloydb"] == "org.postgresql.Driver"


class TestRouting:
    @pytest.mark.parametrize("adapter_type,builder", ROUTES.items())
    @pytest.mark.parametrize("spell", [str, str.upper, str.title])
    def test_each_type_reaches_its_builder(self, impl, monkeypatch, adapter_type, builder, spell):
        seen = []
        props = {"k": "v"}

        def fake(credentials):
            seen.append(credentials)
            return ["jdbc:x://localhost:1/db", props]

        monkeypatch.setattr(impl, builder, fake)
        c = Typed(spell(adapter_type))
        url, got = impl.build_jdbc_config(c)
        assert seen == [c]
        assert url == "jdbc:x://localhost:1/db"
        assert got is props  # handed on without a copy

    @pytest.mark.parametrize("adapter_type", sorted(set(ALL_TYPES) - set(ROUTES)))
    def test_types_without_builder(self, impl, adapter_type):
        assert raised(impl, Typed(adapter_type)) == (
            f"JDBC configuration builder not implemented for adapter type '{adapter_type}'")

    @pytest.mark.parametrize("adapter_type,shown", [
        ("mongodb", "mongodb"),
        (" postgres", " postgres"),  # no trimming
        ("MongoDB", "mongodb"),      # the message shows the lower-cased type
        ("", ""),
    ])
    def test_unsupported_types(self, impl, adapter_type, shown):
        assert raised(impl, Typed(adapter_type)) == NOT_SUPPORTED.format(shown)

    def test_unknown_type_lists_the_current_table(self, impl, monkeypatch):
        monkeypatch.setattr(impl, "JDBC_DRIVER_MAPPING", {"a": "x", "b": "y"})
        assert raised(impl, Typed("postgres")) == (
            "JDBC connectivity not supported for adapter type 'postgres'. Supported types: a, b")

    def test_table_changed_in_place_is_seen_at_the_next_call(self, impl, monkeypatch, creds):
        table = dict(impl.JDBC_DRIVER_MAPPING)  # changed below, not the real one
        monkeypatch.setattr(impl, "JDBC_DRIVER_MAPPING", table)
        c = creds("postgres", database="d", user="u")
        assert impl.build_jdbc_config(c)[1]["driver"] == "org.postgresql.Driver"
        del table["postgres"]
        rest = ", ".join(t for t in ALL_TYPES if t != "postgres")
        assert raised(impl, c) == (
            f"JDBC connectivity not supported for adapter type 'postgres'. Supported types: {rest}")
        table["postgres"] = "my.Driver"
        assert impl.build_jdbc_config(c)[1]["driver"] == "my.Driver"

    def test_non_string_type_from_lower(self, impl):
        class Odd:
            def lower(self):
                return 42

        assert raised(impl, Typed(Odd())) == NOT_SUPPORTED.format("42")

    def test_failures_pass_through(self, impl):
        class NoType:
            pass

        with pytest.raises(AttributeError):
            impl.build_jdbc_config(NoType())
        with pytest.raises(AttributeError):
            impl.build_jdbc_config(Typed(5))  # int has no lower()

    def test_error_class_and_builders_are_looked_up_by_name(self, impl, monkeypatch):
        class Replaced(Exception):
            pass

        monkeypatch.setattr(impl, "VynRuntimeError", Replaced)
        with pytest.raises(Replaced):
            impl.build_jdbc_config(Typed("trino"))
        monkeypatch.delattr(impl, "_build_mysql_jdbc_config")
        with pytest.raises(NameError, match="name '_build_mysql_jdbc_config' is not defined"):
            impl.build_jdbc_config(Typed("mysql"))

    @pytest.mark.parametrize("make_result,message", [
        (lambda: ("u",), "not enough values to unpack (expected 2, got 1)"),
        (lambda: ("u", {}, 3), "too many values to unpack (expected 2)"),
        (lambda: iter(["u"]), "not enough values to unpack (expected 2, got 1)"),
    ], ids=["short-tuple", "long-tuple", "short-iterator"])
    def test_builder_result_must_be_a_pair(self, impl, monkeypatch, make_result, message):
        monkeypatch.setattr(impl, "_build_mysql_jdbc_config", lambda c: make_result())
        with pytest.raises(ValueError) as info:
            impl.build_jdbc_config(Typed("mysql"))
        assert str(info.value) == message

    def test_builder_result_from_any_iterable(self, impl, monkeypatch):
        monkeypatch.setattr(impl, "_build_mysql_jdbc_config", lambda c: iter(["u", {}]))
        assert impl.build_jdbc_config(Typed("mysql")) == ("u", {})
        monkeypatch.setattr(impl, "_build_mysql_jdbc_config", lambda c: 5)
        with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
            impl.build_jdbc_config(Typed("mysql"))
