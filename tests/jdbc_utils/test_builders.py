"""JDBC configuration builders, one table each (tests/builder_cases.py), for
the module and its twin: the configurations they build, the required-field
messages, the exact reads they make, and the behaviour that every builder
shares (text of values, pass-through of host errors, the driver table, the
error class, the hooks, secrets and the dispatcher's routes).  Docker mode
is in tests/jdbc_utils/test_docker_mode.py.
"""

from __future__ import annotations

import pytest

from builder_cases import *  # noqa: F401,F403
from builder_cases import (BIGQUERY, BUILDERS, CONFIGS, ERRORS, GET_FAILURES, NOTHING_MESSAGE,
                           POSTGRES, READS, SECRET, SECRETS, SQLSERVER, TRUE_VALUES, FALSE_VALUES,
                           TRUTH_TESTED, URL_PIECES, BadFormat, Boom, per_builder)
from recording import RecordingCredentials
from vyn.adapters.contracts.connection import Credentials
from vyn_common.exceptions import VynRuntimeError


def host_credentials(adapter_type, data):
    return Credentials(type=adapter_type, **data)


def items(config):
    url, props = config
    return url, list(props.items())


# ---- the tables -------------------------------------------------------------

class TestConfigurations:
    @pytest.mark.parametrize("builder, creds, url, props", CONFIGS)
    def test_url_and_properties(self, impl, builder, creds, url, props):
        # The host's own credentials hand out a plain dict.
        assert items(builder(impl, host_credentials(builder.adapter_types[0], creds))) == (url, props)
        # A mapping that is not a dict gives the very same configuration.
        assert items(builder(impl, RecordingCredentials(data=creds))) == (url, props)

    @per_builder()
    def test_new_objects_on_every_call(self, impl, builder):
        creds = host_credentials(builder.adapter_types[0], builder.minimal)
        first, second = builder(impl, creds), builder(impl, creds)
        assert type(first) is tuple and len(first) == 2
        assert first == second
        assert first[1] is not second[1]


class TestRequiredFields:
    @pytest.mark.parametrize("builder, creds, message", ERRORS)
    def test_message(self, impl, builder, creds, message):
        for credentials in (host_credentials(builder.adapter_types[0], creds),
                            RecordingCredentials(data=creds)):
            with pytest.raises(VynRuntimeError) as caught:
                builder(impl, credentials)
            error = caught.value
            assert type(error) is VynRuntimeError
            assert str(error) == message
            assert error.args == (message,)
            assert error.__cause__ is None

    @per_builder()
    def test_error_class_looked_up_at_each_raise(self, impl, builder, monkeypatch):
        class Replacement(Exception):
            pass

        monkeypatch.setattr(impl, "VynRuntimeError", Replacement)
        with pytest.raises(Replacement) as caught:
            builder(impl, RecordingCredentials(data={}))
        assert type(caught.value) is Replacement
        assert caught.value.args == (NOTHING_MESSAGE[builder.name],)
        assert caught.value.__cause__ is None


class TestReads:
    """One to_dict() call without arguments, then exactly the expected reads."""

    @pytest.mark.parametrize("mapping", ["custom", "dict-subclass"])
    @pytest.mark.parametrize("builder, creds, reads", READS)
    def test_read_sequence(self, impl, builder, creds, reads, mapping):
        credentials = RecordingCredentials(data=creds, mapping=mapping)
        try:
            builder(impl, credentials)
        except VynRuntimeError:
            pass
        assert credentials.log == [("to_dict",)] + reads



class TestValueText:
    """A str as is, an int in decimal, anything else as format(value, "")."""

    @pytest.mark.parametrize("builder, creds, key, template, required", URL_PIECES)
    def test_text_of_value(self, impl, builder, creds, key, template, required):
        values = TRUE_VALUES + ([] if required else FALSE_VALUES)
        for value in values:
            url, _ = builder(impl, RecordingCredentials(data={**creds, key: value}))
            assert url == template.replace("{}", format(value, "")), value

    @pytest.mark.parametrize("builder, creds, key, template, required", URL_PIECES)
    def test_format_returning_non_str_raises_type_error(self, impl, builder, creds, key,
                                                        template, required):
        with pytest.raises(TypeError):
            builder(impl, RecordingCredentials(data={**creds, key: BadFormat()}))



class TestHostErrorsPassThrough:
    @per_builder()
    def test_to_dict_error(self, impl, builder):
        error = Boom("to_dict")
        with pytest.raises(Boom) as caught:
            builder(impl, RecordingCredentials(data=builder.minimal, to_dict_error=error))
        assert caught.value is error

    @pytest.mark.parametrize("builder, creds, key", GET_FAILURES)
    def test_get_error(self, impl, builder, creds, key):
        error = Boom(key)
        credentials = RecordingCredentials(data=creds, raise_on={key: error})
        with pytest.raises(Boom) as caught:
            builder(impl, credentials)
        assert caught.value is error
        assert credentials.reads[-1][:2] == ("get", key)

    @pytest.mark.parametrize("builder, creds, key", TRUTH_TESTED)
    def test_truth_test_error(self, impl, builder, creds, key):
        error = Boom(key)

        class Untestable:
            def __bool__(self):
                raise error

        with pytest.raises(Boom) as caught:
            builder(impl, RecordingCredentials(data={**creds, key: Untestable()}))
        assert caught.value is error


class RecordingTable:
    """A driver table that is not a dict; logs each key it is indexed with."""

    def __init__(self, entries):
        self.entries = dict(entries)
        self.lookups = []

    def __getitem__(self, key):
        self.lookups.append(key)
        return self.entries[key]


class TestDriverTable:
    @per_builder()
    def test_driver_from_the_real_table(self, impl, builder):
        _, props = builder(impl, RecordingCredentials(data=builder.minimal))
        assert props["driver"] == impl.JDBC_DRIVER_MAPPING[builder.driver_key] == builder.driver

    @per_builder()
    def test_looked_up_by_name_and_fixed_key_at_each_call(self, impl, builder, monkeypatch):
        # Credentials of an unrelated type: the builder's own key decides.
        credentials = RecordingCredentials(type="greenplum", data=builder.minimal)
        first = RecordingTable({builder.driver_key: "first.Driver", "greenplum": "wrong"})
        monkeypatch.setattr(impl, "JDBC_DRIVER_MAPPING", first)
        assert builder(impl, credentials)[1]["driver"] == "first.Driver"
        assert first.lookups == [builder.driver_key]

        monkeypatch.setitem(first.entries, builder.driver_key, "changed.Driver")
        assert builder(impl, credentials)[1]["driver"] == "changed.Driver"

        monkeypatch.setattr(impl, "JDBC_DRIVER_MAPPING", {builder.driver_key: "second.Driver"})
        assert builder(impl, credentials)[1]["driver"] == "second.Driver"

    @per_builder()
    def test_table_without_the_key(self, impl, builder, monkeypatch):
        lacking = {k: v for k, v in impl.JDBC_DRIVER_MAPPING.items() if k != builder.driver_key}
        monkeypatch.setattr(impl, "JDBC_DRIVER_MAPPING", lacking)
        with pytest.raises(KeyError) as caught:
            builder(impl, RecordingCredentials(data=builder.minimal))
        assert caught.value.args == (builder.driver_key,)
        # The required fields are checked before the driver is looked up.
        with pytest.raises(VynRuntimeError):
            builder(impl, RecordingCredentials(data={}))


# (builder, credentials, key read again by indexing, value indexing gives,
#  the properties that carry it)
READ_AGAIN = [
    pytest.param(POSTGRES, {**POSTGRES.minimal, "sslmode": "require"}, "sslmode", "disable",
                 [("ssl", "false"), ("sslmode", "disable")], id="postgres-sslmode"),
    pytest.param(BIGQUERY, {"project": "p", "keyfile": "/from/get.json"}, "keyfile",
                 "/from/index.json", [("OAuthPvtKeyPath", "/from/index.json")],
                 id="bigquery-keyfile"),
]


class TestHooks:
    @pytest.mark.parametrize("builder, creds, key, indexed, expected", READ_AGAIN)
    def test_value_read_again_by_indexing(self, impl, builder, creds, key, indexed, expected):
        credentials = RecordingCredentials(data=creds, indexed={key: indexed})
        _, props = builder(impl, credentials)
        assert list(props.items())[-len(expected):] == expected

    @pytest.mark.parametrize("builder, creds, key, indexed, expected", READ_AGAIN)
    def test_indexing_error_passes_through(self, impl, builder, creds, key, indexed, expected):
        error = Boom(key)
        credentials = RecordingCredentials(data=creds, indexed={key: error})
        with pytest.raises(Boom) as caught:
            builder(impl, credentials)
        assert caught.value is error


class Changes:
    """A value whose truth test or text applies `change` to the dict it is in."""

    def __init__(self, change, truth):
        self.change, self.truth, self.data = change, truth, None

    def __bool__(self):
        self.data.update(self.change)
        return self.truth

    def __format__(self, format_spec):
        self.data.update(self.change)
        return "changed"


class LiveCredentials:
    """to_dict() hands out a plain dict that the values' own code changes."""

    type = "unused"

    def __init__(self, **data):
        self.data = data

    def to_dict(self):
        for value in self.data.values():
            if isinstance(value, Changes):
                value.data = self.data
        return self.data


class TestCredentialsChangedWhileRead:
    """Reads after a value's own code ran see what that code did to the dict."""

    def test_fallback_read_after_a_truth_test(self, impl):
        creds = LiveCredentials(project="p", schema="s",
                                dataset=Changes({"schema": "from-bool"}, truth=False))
        _, props = BIGQUERY(impl, creds)
        assert props["DefaultDataset"] == "from-bool"

    @pytest.mark.parametrize("key", ["host", "database"])
    def test_hook_read_after_a_text_or_truth_test(self, impl, key):
        data = {"database": "d", "user": "u", "sslmode": None,
                key: Changes({"sslmode": "verify-full"}, truth=True)}
        url, props = POSTGRES(impl, LiveCredentials(**data))
        assert "changed" in url
        assert list(props.items())[3:] == [("ssl", "true"), ("sslmode", "verify-full")]


# ---- secrets ----------------------------------------------------------------

class TestSecrets:
    @pytest.mark.parametrize("builder, creds, prop", SECRETS)
    def test_secret_only_in_properties(self, impl, builder, creds, prop):
        url, props = builder(impl, RecordingCredentials(data=creds))
        assert SECRET not in url
        assert SECRET in props[prop]


# ---- through the dispatcher -------------------------------------------------

def _spellings(adapter_type):
    return sorted({adapter_type, adapter_type.upper(), adapter_type.title(),
                   adapter_type[:-1] + adapter_type[-1].upper()})


ROUTES = [pytest.param(b, spelled, id=f"{b.name}-{spelled}")
          for b in BUILDERS for t in b.adapter_types for spelled in _spellings(t)]


class TestDispatcher:
    @pytest.mark.parametrize("builder, adapter_type", ROUTES)
    def test_reaches_the_builder_in_any_letter_case(self, impl, builder, adapter_type):
        direct = builder(impl, host_credentials("unused", builder.minimal))
        credentials = RecordingCredentials(adapter_type, builder.minimal)
        assert items(impl.build_jdbc_config(credentials)) == items(direct)
        assert credentials.to_dict_calls == 1

    @pytest.mark.parametrize("adapter_type", ["sqlserver", "mssql", "MSSQL", "SqlServer"])
    @pytest.mark.parametrize("creds", [
        SQLSERVER.minimal,
        {"host": "sql.internal", "port": "14330", "database": "sales", "user": "sa",
         "password": "pw"},
    ], ids=["minimal", "every-key"])
    def test_mssql_and_sqlserver_identical(self, impl, creds, adapter_type, monkeypatch):
        # Even a different "mssql" row would not reach the properties.
        monkeypatch.setitem(impl.JDBC_DRIVER_MAPPING, "mssql", "not.the.sqlserver.Driver")
        expected = items(impl.build_jdbc_config(host_credentials("sqlserver", creds)))
        assert items(impl.build_jdbc_config(host_credentials(adapter_type, creds))) == expected
        assert expected[1][2] == ("driver", SQLSERVER.driver)

    @pytest.mark.parametrize("adapter_type", ["sqlserver", "mssql"])
    def test_mssql_and_sqlserver_same_error(self, impl, adapter_type):
        with pytest.raises(VynRuntimeError) as caught:
            impl.build_jdbc_config(host_credentials(adapter_type, {"database": "sales"}))
        assert str(caught.value) == "SQL Server credentials missing required field: user"

    @pytest.mark.parametrize("builder, creds, message",
                             [p for p in ERRORS if p.id.endswith("-nothing")])
    def test_builder_error_passes_through(self, impl, builder, creds, message):
        for adapter_type in builder.adapter_types:
            with pytest.raises(VynRuntimeError) as caught:
                impl.build_jdbc_config(host_credentials(adapter_type, creds))
            assert str(caught.value) == message
            assert caught.value.__cause__ is None


