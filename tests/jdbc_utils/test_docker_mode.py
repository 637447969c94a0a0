"""Docker mode: the switch, the rewriting of loopback hosts, and its use by
build_jdbc_config for every builder; for the module and its twin.

The rewriting stands for two substitutions, the second on the result of the
first (reference() below); every case checks an implementation against it.
"""

from __future__ import annotations

import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from builder_cases import (ALIAS, BIGQUERY, DATABRICKS, MYSQL, ORACLE, POSTGRES,
                           REDSHIFT, SNOWFLAKE, SNOWFLAKE_URL, SQLSERVER, BIGQUERY_URL, _DBX,
                           _databricks_url, per_builder)
from conftest import IMPLEMENTATIONS
from recording import RecordingCredentials
from vyn.adapters.contracts.connection import Credentials


def reference(url):
    url = re.sub(r"//localhost([:/?])", r"//host.docker.internal\1", url)
    return re.sub(r"//127\.0\.0\.1([:/?])", r"//host.docker.internal\1", url)


def host_credentials(adapter_type, data):
    return Credentials(type=adapter_type, **data)


def items(config):
    url, props = config
    return url, list(props.items())


@pytest.fixture
def docker_mode(impl):
    impl.set_docker_mode(True)
    yield
    impl.set_docker_mode(False)


# ---- the switch ---------------------------------------------------------------

class TestSwitch:
    @pytest.mark.parametrize("value,expected", [
        (None, False), (0, False), ("", False), ([], False), (0.0, False),
        (1, True), ("no", True), ([0], True), (object(), True),
    ])
    def test_stores_a_bool(self, impl, value, expected):
        impl.set_docker_mode(not expected)
        assert impl.set_docker_mode(value) is None
        assert impl._docker_mode_enabled is expected

    def test_failing_truth_test_keeps_the_flag(self, impl):
        class Bad:
            def __bool__(self):
                raise RuntimeError("no truth")

        impl.set_docker_mode(True)
        with pytest.raises(RuntimeError, match="no truth"):
            impl.set_docker_mode(Bad())
        assert impl._docker_mode_enabled is True


# ---- the rewriting ------------------------------------------------------------

CASES = [
    # rewritten
    ("jdbc:postgresql://localhost:5432/db", f"jdbc:postgresql://{ALIAS}:5432/db"),
    ("jdbc:postgresql://127.0.0.1:5432/db", f"jdbc:postgresql://{ALIAS}:5432/db"),
    ("jdbc:x://localhost/db", f"jdbc:x://{ALIAS}/db"),
    ("jdbc:x://localhost?a=b", f"jdbc:x://{ALIAS}?a=b"),
    ("a//localhost:1 b//127.0.0.1:2", f"a//{ALIAS}:1 b//{ALIAS}:2"),
    # the captured character is consumed: the second host has one slash only
    ("//localhost//localhost:", f"//{ALIAS}//localhost:"),
    ("//localhost///localhost:", f"//{ALIAS}///{ALIAS}:"),
    ("///localhost:", f"///{ALIAS}:"),
    # the second pass runs on the result of the first
    ("//localhost//127.0.0.1:", f"//{ALIAS}//{ALIAS}:"),
    ("jdbc:oracle:thin:@//localhost:1521/svc", f"jdbc:oracle:thin:@//{ALIAS}:1521/svc"),
    # anywhere in the URL, also inside a value
    ("jdbc:postgresql://db:5432/x//localhost/y", f"jdbc:postgresql://db:5432/x//{ALIAS}/y"),
    # left alone
    ("jdbc:postgresql://LOCALHOST:5432/db", None),
    ("jdbc:postgresql://localhost.example.com:5432/db", None),
    ("jdbc:postgresql://localhostx:5432/db", None),
    ("jdbc:postgresql://127.0.0.10:5432/db", None),
    ("jdbc:postgresql://127.0.0.1.5:5432/db", None),
    ("jdbc:postgresql://127x0x0x1:5432/db", None),
    ("jdbc:oracle:thin:@localhost:1521:orcl", None),
    ("jdbc:postgresql://[::1]:5432/db", None),
    # multi-host URLs: a host after a comma, or followed by one
    ("jdbc:postgresql://db1:5432,localhost:5433/db", None),
    ("jdbc:postgresql://localhost,db2:5432/db", None),
    ("jdbc:x://localhost", None),
    ("jdbc:x://127.0.0.1", None),
    ("", None),
    # other characters survive, whatever their width
    ("é//localhost:1", f"é//{ALIAS}:1"),
    ("\u20ac//localhost:1\ud800", f"\u20ac//{ALIAS}:1\ud800"),
    ("😀//127.0.0.1/😀", f"😀//{ALIAS}/😀"),
]




class TestRewriting:
    @pytest.mark.parametrize("url,expected", CASES)
    def test_cases(self, impl, url, expected):
        expected = url if expected is None else expected
        assert reference(url) == expected  # the table itself is right
        result = impl._rewrite_localhost_for_docker(url)
        assert result == expected
        assert type(result) is str

    def test_rewrites_whatever_the_mode(self, impl):
        impl.set_docker_mode(False)
        assert impl._rewrite_localhost_for_docker("//localhost:1") == f"//{ALIAS}:1"

    @pytest.mark.parametrize("url", [
        "//localhost:" * 200_000 + "x" * 1_000_000,
        ("//localhost:" + "\u20ac" * 1000) * 5000,
        "/" * 100_000 + "localhost:" + "//127.0.0.1" * 10_000,
    ], ids=["many-hosts-then-text", "hosts-between-wide-text", "slashes-and-near-misses"])
    def test_large_urls(self, impl, url):
        assert impl._rewrite_localhost_for_docker(url) == reference(url)

    class StrSub(str):
        pass

    @pytest.mark.parametrize("value, got, extra", [
        (None, "NoneType", ""), (b"//localhost:1", "bytes", ""), (5, "int", ""),
        (StrSub("//localhost:1"), "StrSub", ". Subclasses of built-in types are not accepted"),
    ], ids=["none", "bytes", "int", "str-subclass"])
    def test_refuses_anything_but_a_str(self, impl, value, got, extra):
        with pytest.raises(TypeError) as caught:
            impl._rewrite_localhost_for_docker(value)
        assert str(caught.value) == (
            f"Argument 'jdbc_url' has incorrect type (expected str, got {got}){extra}")


PIECES = ["/", "//", "///", "localhost", "127.0.0.1", "127", ".", "0", "1", ":", "?", "x", "L",
          "LOCALHOST", "localhos", "127.0.0.12", "127.0.0", "@", "#", "\\1", "host.docker.internal",
          "é", "\u0100", "\u20ac", "😀", "\ud800", "jdbc:postgresql:", "5432"]


@settings(max_examples=3000, deadline=None)
@given(st.lists(st.sampled_from(PIECES), max_size=14).map("".join) | st.text(max_size=16))
def test_same_as_the_substitutions(url):
    expected = reference(url)
    for module in IMPLEMENTATIONS.values():
        assert module._rewrite_localhost_for_docker(url) == expected


# ---- through build_jdbc_config -------------------------------------------------

class TestThroughTheDispatcher:
    URL = "jdbc:postgresql://localhost:5432/sales"

    def test_rewrites_only_when_on(self, impl, creds):
        c = creds("postgres", database="sales", user="etl", password="localhost")
        assert impl.build_jdbc_config(c)[0] == self.URL
        impl.set_docker_mode(True)
        url, props = impl.build_jdbc_config(c)
        assert url == "jdbc:postgresql://host.docker.internal:5432/sales"
        assert props["password"] == "localhost"  # properties are never rewritten
        impl.set_docker_mode(False)
        assert impl.build_jdbc_config(c)[0] == self.URL

    def test_flag_and_rewriting_looked_up_by_name(self, impl, monkeypatch, creds):
        c = creds("postgres", database="sales", user="etl")
        monkeypatch.setattr(impl, "_docker_mode_enabled", "yes")
        monkeypatch.setattr(impl, "_rewrite_localhost_for_docker", lambda url: url.upper())
        assert impl.build_jdbc_config(c)[0] == self.URL.upper()
        monkeypatch.delattr(impl, "_docker_mode_enabled")
        with pytest.raises(NameError, match="name '_docker_mode_enabled' is not defined"):
            impl.build_jdbc_config(c)


DOCKER = [pytest.param(b, creds, url, id=f"{b.name}-{label}") for b, label, creds, url in [
    (POSTGRES, "default-host", POSTGRES.minimal, f"jdbc:postgresql://{ALIAS}:5432/sales"),
    (POSTGRES, "loopback-address", {**POSTGRES.minimal, "host": "127.0.0.1"},
     f"jdbc:postgresql://{ALIAS}:5432/sales"),
    (POSTGRES, "remote-host", {**POSTGRES.minimal, "host": "db.example.com"},
     "jdbc:postgresql://db.example.com:5432/sales"),
    (MYSQL, "default-host", MYSQL.minimal, f"jdbc:mysql://{ALIAS}:3306/shop"),
    (MYSQL, "loopback-address", {**MYSQL.minimal, "host": "127.0.0.1"},
     f"jdbc:mysql://{ALIAS}:3306/shop"),
    (MYSQL, "remote-host", {**MYSQL.minimal, "host": "db.internal"},
     "jdbc:mysql://db.internal:3306/shop"),
    (MYSQL, "capitals-kept", {**MYSQL.minimal, "host": "LOCALHOST"},
     "jdbc:mysql://LOCALHOST:3306/shop"),
    (MYSQL, "longer-name-kept", {**MYSQL.minimal, "host": "localhost.localdomain"},
     "jdbc:mysql://localhost.localdomain:3306/shop"),
    (MYSQL, "password-untouched", {**MYSQL.minimal, "password": "//localhost:1/"},
     f"jdbc:mysql://{ALIAS}:3306/shop"),
    (MYSQL, "latin1-database", {**MYSQL.minimal, "database": "données"},
     f"jdbc:mysql://{ALIAS}:3306/données"),
    (MYSQL, "ucs2-database", {**MYSQL.minimal, "database": "データ"},
     f"jdbc:mysql://{ALIAS}:3306/データ"),
    (MYSQL, "ucs4-database", {**MYSQL.minimal, "database": "db\U0001F418"},
     f"jdbc:mysql://{ALIAS}:3306/db\U0001F418"),
    (SNOWFLAKE, "account-named-localhost", {"account": "localhost", "user": "etl"},
     "jdbc:snowflake://localhost.snowflakecomputing.com/?JDBC_QUERY_RESULT_FORMAT=JSON"),
    (SNOWFLAKE, "account", SNOWFLAKE.minimal, SNOWFLAKE_URL),
    (REDSHIFT, "localhost", {**REDSHIFT.minimal, "host": "localhost"},
     f"jdbc:redshift://{ALIAS}:5439/dev"),
    (REDSHIFT, "loopback-address", {**REDSHIFT.minimal, "host": "127.0.0.1"},
     f"jdbc:redshift://{ALIAS}:5439/dev"),
    (REDSHIFT, "remote-host", REDSHIFT.minimal, "jdbc:redshift://rs.example.com:5439/dev"),
    (REDSHIFT, "address-continues", {**REDSHIFT.minimal, "host": "127.0.0.12"},
     "jdbc:redshift://127.0.0.12:5439/dev"),
    (SQLSERVER, "default-host", SQLSERVER.minimal,
     f"jdbc:sqlserver://{ALIAS}:1433;databaseName=sales"),
    (SQLSERVER, "loopback-address", {**SQLSERVER.minimal, "host": "127.0.0.1"},
     f"jdbc:sqlserver://{ALIAS}:1433;databaseName=sales"),
    (SQLSERVER, "remote-host", {**SQLSERVER.minimal, "host": "sql.internal"},
     "jdbc:sqlserver://sql.internal:1433;databaseName=sales"),
    (BIGQUERY, "fixed-url", {"project": "p", "keyfile": "//localhost:/k.json"}, BIGQUERY_URL),
    (ORACLE, "sid-default-host", ORACLE.minimal, "jdbc:oracle:thin:@localhost:1521:ORCL"),
    (ORACLE, "sid-loopback-address", {**ORACLE.minimal, "host": "127.0.0.1"},
     "jdbc:oracle:thin:@127.0.0.1:1521:ORCL"),
    (ORACLE, "service-default-host", {"service_name": "orclpdb", "user": "scott"},
     f"jdbc:oracle:thin:@//{ALIAS}:1521/orclpdb"),
    (ORACLE, "service-loopback-address",
     {"host": "127.0.0.1", "service_name": "orclpdb", "user": "scott"},
     f"jdbc:oracle:thin:@//{ALIAS}:1521/orclpdb"),
    (ORACLE, "service-remote-host",
     {"host": "ora.internal", "service_name": "orclpdb", "user": "scott"},
     "jdbc:oracle:thin:@//ora.internal:1521/orclpdb"),
    (DATABRICKS, "localhost", {**_DBX, "host": "localhost"}, _databricks_url(host=ALIAS)),
    (DATABRICKS, "loopback-address", {**_DBX, "host": "127.0.0.1"},
     _databricks_url(host=ALIAS)),
    (DATABRICKS, "remote-host", _DBX, _databricks_url()),
]]



class TestThroughTheBuilders:
    @pytest.mark.parametrize("builder, creds, docker_url", DOCKER)
    def test_on_and_off(self, impl, builder, creds, docker_url):
        credentials = host_credentials(builder.adapter_types[0], creds)
        direct_url, direct_props = items(builder(impl, credentials))
        assert items(impl.build_jdbc_config(credentials)) == (direct_url, direct_props)
        impl.set_docker_mode(True)
        try:
            assert items(impl.build_jdbc_config(credentials)) == (docker_url, direct_props)
        finally:
            impl.set_docker_mode(False)
        assert impl.build_jdbc_config(credentials)[0] == direct_url

    @per_builder()
    def test_builder_itself_ignores_docker_mode(self, impl, builder, docker_mode):
        creds = {**builder.minimal, "host": "localhost"}
        if builder is ORACLE:
            creds = {"service_name": "orclpdb", "user": "scott"}
        url, _ = builder(impl, host_credentials(builder.adapter_types[0], creds))
        assert ALIAS not in url

    @settings(max_examples=150, deadline=None,
              suppress_health_check=[HealthCheck.function_scoped_fixture])
    @given(host=st.one_of(st.sampled_from(["localhost", "127.0.0.1", "LocalHost", "localhost:1",
                                           "127.0.0.1/x", "//localhost?", "ħost"]),
                          st.text(max_size=12)),
           port=st.one_of(st.integers(), st.text(max_size=6)),
           name=st.text(min_size=1, max_size=12),
           builder=st.sampled_from([MYSQL, REDSHIFT, SQLSERVER, ORACLE, DATABRICKS]))
    def test_any_text(self, impl, host, port, name, builder):
        # The URL is the values' text between the fixed pieces; Docker mode
        # rewrites it as the two loopback substitutions would.
        if builder is ORACLE:
            creds = {"host": host, "port": port, "service_name": name, "user": "u"}
            expected = f"jdbc:oracle:thin:@//{host}:{port}/{name}"
        elif builder is DATABRICKS:
            creds = {"host": host or "h", "http_path": name, "token": "t", "catalog": port}
            expected = _databricks_url(host=host or "h", catalog=port, http_path=name)
        else:
            creds = {"host": host or "h", "port": port, "database": name, "user": "u"}
            scheme = {"mysql": "mysql", "redshift": "redshift", "sqlserver": "sqlserver"}
            sep = ";databaseName=" if builder is SQLSERVER else "/"
            expected = f"jdbc:{scheme[builder.name]}://{host or 'h'}:{port}{sep}{name}"
        credentials = RecordingCredentials(builder.adapter_types[0], creds)
        assert builder(impl, credentials)[0] == expected
        impl.set_docker_mode(True)
        try:
            assert impl.build_jdbc_config(credentials)[0] == reference(expected)
        finally:
            impl.set_docker_mode(False)
