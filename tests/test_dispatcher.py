"""build_jdbc_config: adapter types, routing, errors and Docker mode."""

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


def raised(ju, credentials):
    with pytest.raises(ju.VynRuntimeError) as info:
        ju.build_jdbc_config(credentials)
    assert info.value.__cause__ is None
    return str(info.value)


class TestDriverTable:
    def test_entries_in_order(self, ju):
        assert list(ju.JDBC_DRIVER_MAPPING) == ALL_TYPES
        assert ju.JDBC_DRIVER_MAPPING["postgres"] == "org.postgresql.Driver"
        assert ju.JDBC_DRIVER_MAPPING["mssql"] == "com.microsoft.sqlserver.jdbc.SQLServerDriver"
        assert ju.JDBC_DRIVER_MAPPING["hudi"] == "org.apache.hive.jdbc.HiveDriver"
        assert ju.JDBC_DRIVER_MAPPING["alloydb"] == "org.postgresql.Driver"


class TestRouting:
    @pytest.mark.parametrize("adapter_type,builder", ROUTES.items())
    @pytest.mark.parametrize("spell", [str, str.upper, str.title])
    def test_each_type_reaches_its_builder(self, ju, monkeypatch, adapter_type, builder, spell):
        seen = []
        props = {"k": "v"}

        def fake(credentials):
            seen.append(credentials)
            return ["jdbc:x://localhost:1/db", props]

        monkeypatch.setattr(ju, builder, fake)
        c = Typed(spell(adapter_type))
        url, got = ju.build_jdbc_config(c)
        assert seen == [c]
        assert url == "jdbc:x://localhost:1/db"
        assert got is props  # handed on without a copy

    @pytest.mark.parametrize("adapter_type", sorted(set(ALL_TYPES) - set(ROUTES)))
    def test_types_without_builder(self, ju, adapter_type):
        assert raised(ju, Typed(adapter_type)) == (
            f"JDBC configuration builder not implemented for adapter type '{adapter_type}'")

    @pytest.mark.parametrize("adapter_type,shown", [
        ("mongodb", "mongodb"),
        (" postgres", " postgres"),  # no trimming
        ("MongoDB", "mongodb"),      # the message shows the lower-cased type
        ("", ""),
    ])
    def test_unsupported_types(self, ju, adapter_type, shown):
        assert raised(ju, Typed(adapter_type)) == NOT_SUPPORTED.format(shown)

    def test_unknown_type_lists_the_current_table(self, ju, monkeypatch):
        monkeypatch.setattr(ju, "JDBC_DRIVER_MAPPING", {"a": "x", "b": "y"})
        assert raised(ju, Typed("postgres")) == (
            "JDBC connectivity not supported for adapter type 'postgres'. Supported types: a, b")

    def test_non_string_type_from_lower(self, ju):
        class Odd:
            def lower(self):
                return 42

        assert raised(ju, Typed(Odd())) == NOT_SUPPORTED.format("42")

    def test_failures_pass_through(self, ju):
        class NoType:
            pass

        with pytest.raises(AttributeError):
            ju.build_jdbc_config(NoType())
        with pytest.raises(AttributeError):
            ju.build_jdbc_config(Typed(5))  # int has no lower()

    def test_error_class_and_builders_are_looked_up_by_name(self, ju, monkeypatch):
        class Replaced(Exception):
            pass

        monkeypatch.setattr(ju, "VynRuntimeError", Replaced)
        with pytest.raises(Replaced):
            ju.build_jdbc_config(Typed("trino"))
        monkeypatch.delattr(ju, "_build_mysql_jdbc_config")
        with pytest.raises(NameError, match="name '_build_mysql_jdbc_config' is not defined"):
            ju.build_jdbc_config(Typed("mysql"))

    @pytest.mark.parametrize("result,message", [
        (("u",), "not enough values to unpack (expected 2, got 1)"),
        (("u", {}, 3), "too many values to unpack (expected 2)"),
        (iter(["u"]), "not enough values to unpack (expected 2, got 1)"),
    ])
    def test_builder_result_must_be_a_pair(self, ju, monkeypatch, result, message):
        monkeypatch.setattr(ju, "_build_mysql_jdbc_config", lambda c: result)
        with pytest.raises(ValueError) as info:
            ju.build_jdbc_config(Typed("mysql"))
        assert str(info.value) == message

    def test_builder_result_from_any_iterable(self, ju, monkeypatch):
        monkeypatch.setattr(ju, "_build_mysql_jdbc_config", lambda c: iter(["u", {}]))
        assert ju.build_jdbc_config(Typed("mysql")) == ("u", {})
        monkeypatch.setattr(ju, "_build_mysql_jdbc_config", lambda c: 5)
        with pytest.raises(TypeError, match="cannot unpack non-iterable int object"):
            ju.build_jdbc_config(Typed("mysql"))


class TestDockerMode:
    URL = "jdbc:postgresql://localhost:5432/sales"

    @pytest.mark.parametrize("value,expected", [
        (None, False), (0, False), ("", False), ([], False),
        (1, True), ("no", True), ([0], True), (object(), True),
    ])
    def test_switch_stores_a_bool(self, ju, value, expected):
        ju.set_docker_mode(not expected)
        assert ju.set_docker_mode(value) is None
        assert ju._docker_mode_enabled is expected

    def test_failing_truth_test_keeps_the_flag(self, ju):
        class Bad:
            def __bool__(self):
                raise RuntimeError("no truth")

        ju.set_docker_mode(True)
        with pytest.raises(RuntimeError, match="no truth"):
            ju.set_docker_mode(Bad())
        assert ju._docker_mode_enabled is True

    def test_rewrites_only_when_on(self, ju, creds):
        c = creds("postgres", database="sales", user="etl", password="localhost")
        assert ju.build_jdbc_config(c)[0] == self.URL
        ju.set_docker_mode(True)
        url, props = ju.build_jdbc_config(c)
        assert url == "jdbc:postgresql://host.docker.internal:5432/sales"
        assert props["password"] == "localhost"  # properties are never rewritten
        ju.set_docker_mode(False)
        assert ju.build_jdbc_config(c)[0] == self.URL

    def test_flag_and_rewriting_looked_up_by_name(self, ju, monkeypatch, creds):
        c = creds("postgres", database="sales", user="etl")
        monkeypatch.setattr(ju, "_docker_mode_enabled", "yes")
        monkeypatch.setattr(ju, "_rewrite_localhost_for_docker", lambda url: url.upper())
        assert ju.build_jdbc_config(c)[0] == self.URL.upper()
        monkeypatch.delattr(ju, "_docker_mode_enabled")
        with pytest.raises(NameError, match="name '_docker_mode_enabled' is not defined"):
            ju.build_jdbc_config(c)
