"""Hostile input, allocation failure and threads: never a crash, and every
failure is the error the module documents or the one the object raised."""

import gc
import sys
import threading
import time

import pytest

import vyn.compute.jdbc_utils as ju
from vyn_testing.fakes import FakeAdapter, FakeTable, answer, routed
from vyn.adapters.contracts.connection import Credentials


class Boom(Exception):
    pass


def raiser(message):
    def f(*args, **kwargs):
        raise Boom(message)
    return f


class Obj:
    """An object whose special methods can be made to raise."""

    def __init__(self, **raising):
        for name in raising:
            setattr(self, "_" + name, True)

    def __format__(self, format_spec):
        if getattr(self, "_format", False):
            raise Boom("format")
        return "obj"

    def __str__(self):
        if getattr(self, "_str", False):
            raise Boom("str")
        return "obj"

    def __bool__(self):
        if getattr(self, "_bool", False):
            raise Boom("bool")
        return True

    def __eq__(self, other):
        if getattr(self, "_eq", False):
            raise Boom("eq")
        return NotImplemented

    def __ne__(self, other):
        if getattr(self, "_eq", False):
            raise Boom("eq")
        return NotImplemented

    __hash__ = object.__hash__


class Creds:
    def __init__(self, type, mapping):
        self.type = type
        self.mapping = mapping

    def to_dict(self):
        return self.mapping


class MutatingMapping:
    """get() changes the mapping while it is being read."""

    def __init__(self, data):
        self.data = dict(data)

    def get(self, key, *default):
        self.data.clear()
        self.data["database"] = "changed"
        return self.data.get(key, *default)

    def __getitem__(self, key):
        return self.data[key]


class TestHostileCredentials:
    @pytest.mark.parametrize("creds,error,message", [
        (Creds(5, {}), AttributeError, "'int' object has no attribute 'lower'"),
        (Creds(Obj(), {}), AttributeError, "'Obj' object has no attribute 'lower'"),
        (Creds("postgres", 5), AttributeError, "'int' object has no attribute 'get'"),
        (Creds("postgres", None), AttributeError, "'NoneType' object has no attribute 'get'"),
        (Creds("mysql", type("M", (), {"get": raiser("get")})()), Boom, "get"),
    ])
    def test_bad_objects(self, creds, error, message):
        with pytest.raises(error) as info:
            ju.build_jdbc_config(creds)
        assert str(info.value) == message

    def test_lower_returning_other_objects(self):
        class PostgresLookalike(Obj):
            def __hash__(self):
                return hash("postgres")

        class Weird(str):
            def lower(self):
                return self.result

        weird = Weird("x")
        # Equality raises inside the table lookup.
        weird.result = PostgresLookalike(eq=True)
        with pytest.raises(Boom, match="eq"):
            ju.build_jdbc_config(Creds(weird, {}))
        # Not in the table: the message shows the object's text.
        weird.result = Obj()
        with pytest.raises(ju.VynRuntimeError, match="adapter type 'obj'. Supported"):
            ju.build_jdbc_config(Creds(weird, {}))

        class Unhashable(str):
            def lower(self):
                return []

        with pytest.raises(TypeError, match="unhashable type: 'list'"):
            ju.build_jdbc_config(Creds(Unhashable("x"), {}))

    @pytest.mark.parametrize("key,raising,message", [
        ("host", "format", "format"),
        ("database", "bool", "bool"),
        ("database", "format", "format"),
        ("sslmode", "bool", "bool"),
        ("sslmode", "eq", "eq"),
    ])
    def test_values_whose_methods_raise(self, key, raising, message):
        settings = {"database": "d", "user": "u", key: Obj(**{raising: True})}
        with pytest.raises(Boom) as info:
            ju.build_jdbc_config(Credentials(type="postgres", **settings))
        assert str(info.value) == message

    def test_format_returning_a_non_string(self):
        class BadFormat:
            def __format__(self, format_spec):
                return 5

        with pytest.raises(TypeError, match="must return a str, not int"):
            ju.build_jdbc_config(Credentials(type="mysql", database="d", user="u",
                                             port=BadFormat()))

    def test_mapping_mutated_while_read(self):
        # The first read replaces everything: the user is gone by its turn.
        with pytest.raises(ju.VynRuntimeError) as info:
            ju.build_jdbc_config(Creds("postgres", MutatingMapping({"user": "u"})))
        assert str(info.value) == "PostgreSQL credentials missing required field: user"

    def test_huge_and_odd_values(self):
        big = "h" * 5_000_000
        url, _ = ju.build_jdbc_config(Credentials(type="postgres", host=big, database="d",
                                                  user="u"))
        assert len(url) == len("jdbc:postgresql://:5432/d") + len(big)
        url, _ = ju.build_jdbc_config(Credentials(type="postgres", host="\ud800x",
                                                  database="\U0001f600", user="u"))
        assert url == "jdbc:postgresql://\ud800x:5432/\U0001f600"
        with pytest.raises(ValueError, match="Exceeds the limit"):
            ju.build_jdbc_config(Credentials(type="mysql", database="d", user="u",
                                             port=10 ** 5000))
        url, _ = ju.build_jdbc_config(Credentials(type="mysql", database="d", user="u",
                                                  port=10 ** 300))
        assert url.endswith(":1" + "0" * 300 + "/d")


class Value:
    """A bound value whose conversions raise."""

    def __int__(self):
        raise Boom("int")

    def __index__(self):
        raise Boom("index")

    def __trunc__(self):
        raise Boom("trunc")


class BadRow:
    def __getitem__(self, index):
        raise Boom("row")

    def __len__(self):
        return 2


class BadRows:
    def __len__(self):
        raise Boom("len")


def bounds_cause(adapter, column="c"):
    with pytest.raises(ju.VynRuntimeError) as info:
        ju.estimate_partition_bounds(adapter, "s", "t", column)
    return info.value.__cause__


class TestHostileAdapters:
    @pytest.mark.parametrize("result,cause_type,text", [
        (answer((Value(), 1)), Boom, "int"),
        (answer((1, Value())), Boom, "int"),
        ((None, FakeTable([BadRow()])), Boom, "row"),
        ((None, FakeTable(BadRows())), Boom, "len"),
        (answer((float("nan"), 1)), ValueError, "cannot convert float NaN to integer"),
        (answer((float("inf"), 1)), OverflowError,
         "cannot convert float infinity to integer"),
        (answer(("1" * 5000, 1)), ValueError, "Exceeds the limit"),
    ])
    def test_bounds_wrap_what_the_objects_raise(self, result, cause_type, text):
        cause = bounds_cause(FakeAdapter("postgres", result))
        assert type(cause) is cause_type and text in str(cause)

    def test_huge_integers_pass_unchanged(self):
        big = 10 ** 5000
        assert ju.estimate_partition_bounds(
            FakeAdapter("postgres", answer((-big, big))), "s", "t", "c") == (-big, big)

    def test_interrupts_pass_through_unwrapped(self):
        for error in (KeyboardInterrupt(), SystemExit(3)):
            with pytest.raises(type(error)):
                ju.estimate_partition_bounds(FakeAdapter("postgres", error), "s", "t", "c")
            with pytest.raises(type(error)):
                ju.auto_detect_partition_column(FakeAdapter("postgres", error), "s", "t")

    @pytest.mark.parametrize("type_name", [5, None, Value(), "\ud800", "P" * 3_000_000])
    def test_odd_adapter_types(self, type_name):
        adapter = FakeAdapter(type_name, routed(columns=answer(("id", "int"))))
        assert ju.auto_detect_partition_column(adapter, "s", "t") in (None, "id")

    def test_type_whose_lower_returns_a_non_string(self):
        class Odd:
            def lower(self):
                return ["postgres"]

        # Compared by equality: no branch matches, so nothing is sent.
        adapter = FakeAdapter(Odd(), answer(("id",)))
        assert ju._get_primary_key_column(adapter, "s", "t") is None
        assert adapter.calls == []

    @pytest.mark.parametrize("rows", [
        [("id", None)], [(None, "int")], [(Value(), "int")], [("a", "b", "c"), 5],
        [("\ud800", "INT")], [("x" * 1_000_000 + "_id", "int")],
    ])
    def test_odd_column_rows(self, rows):
        adapter = FakeAdapter("postgres", routed(columns=answer(*rows)))
        result = ju.auto_detect_partition_column(adapter, "s", "t")
        assert result is None or type(result) is str

    def test_huge_names(self):
        name = "n" * 4_000_000
        adapter = FakeAdapter("postgres", answer((1, 2)))
        assert ju.estimate_partition_bounds(adapter, name, name, name) == (1, 2)
        assert len(adapter.calls[0].sql) > 12_000_000
        hostile = name + ";"
        assert type(bounds_cause(FakeAdapter("postgres"), hostile)) is ju.VynRuntimeError


class TestUserCodeMidCall:
    def test_lists_under_construction_are_never_visible_half_built(self):
        class Row:
            def __getitem__(self, index):
                # Touch every three-item list the collector knows of.
                for o in gc.get_objects():
                    if type(o) is list and len(o) == 3:
                        repr(o)
                return "x"

        adapter = FakeAdapter("postgres", (None, FakeTable((Row(), Row(), Row()))))
        assert ju._get_table_columns(adapter, "s", "t") == [("x", "x")] * 3

    def test_bounds_failure_leaves_a_generators_handled_exception_alone(self):
        def reader():
            try:
                ju.estimate_partition_bounds(FakeAdapter("postgres", Boom("down")),
                                             "s", "t", "c")
            except ju.VynRuntimeError:
                pass
            yield sys.exc_info()[1]
            yield sys.exc_info()[1]

        it = reader()
        try:
            raise KeyError("outer")
        except KeyError:
            assert isinstance(next(it), KeyError)  # the caller's, seen through
        assert next(it) is None

    def test_error_while_wrapping_is_chained_to_the_cause(self, monkeypatch):
        def broken(message):
            raise Boom("class")

        monkeypatch.setattr(ju, "VynRuntimeError", broken)
        with pytest.raises(Boom) as info:
            ju.estimate_partition_bounds(FakeAdapter("postgres", KeyError("inner")),
                                         "s", "t", "c")
        assert str(info.value) == "class"
        assert isinstance(info.value.__context__, KeyError)
        assert sys.exc_info() == (None, None, None)


# ---- allocation failure -----------------------------------------------------------

testcapi = pytest.importorskip("_testcapi")


def prepared(function, *args, **kwargs):
    return lambda: function(*args, **kwargs)


# Each entry makes its arguments before allocations start to fail: only the
# call itself runs under the injection (the interpreter's own object
# construction can crash under it on 3.12 and 3.13).
NOMEMORY_CALLS = {
    "postgres": lambda: prepared(ju.build_jdbc_config, Credentials(
        type="postgres", database="d", user="u", sslmode="require")),
    "snowflake": lambda: prepared(ju.build_jdbc_config, Credentials(
        type="snowflake", account="a", user="u", database="d")),
    "bigquery": lambda: prepared(ju.build_jdbc_config, Credentials(
        type="bigquery", project="p", keyfile="/k")),
    "unsupported": lambda: prepared(ju.build_jdbc_config, Credentials(type="mongodb")),
    "missing field": lambda: prepared(ju.build_jdbc_config,
                                      Credentials(type="oracle", user="u")),
    "rewrite": lambda: prepared(ju._rewrite_localhost_for_docker,
                                "//localhost:1/\u20ac//127.0.0.1?"),
    "binder": lambda: prepared(ju.estimate_partition_bounds, None, "s", "t", column=None),
    "docker": lambda: prepared(ju.set_docker_mode, False),
    "detect": lambda: prepared(ju.auto_detect_partition_column, FakeAdapter(
        "mysql", routed(columns=answer(("a", "text"), ("b_id", "int")))), "s", "t"),
    "columns": lambda: prepared(ju._get_table_columns,
                                FakeAdapter("postgres", answer(("a", "int"))), "s", "t\\"),
    "columns, hex literal": lambda: prepared(
        ju._get_table_columns, FakeAdapter("mysql", answer(("a", "int"))),
        "sch\u00e9ma", "t\\"),
    "bounds": lambda: prepared(ju.estimate_partition_bounds,
                               FakeAdapter("postgres", answer((1.5, 2))), "s", "t", "c"),
    "bounds failure": lambda: prepared(ju.estimate_partition_bounds,
                                       FakeAdapter("postgres", answer((None, 2))), "s", "t",
                                       "c"),
    "types": lambda: prepared(ju._is_timestamp_type, "t\u00eamestamp"),
}


@pytest.mark.parametrize("name", NOMEMORY_CALLS)
def test_allocation_failure_at_each_point(name):
    make = NOMEMORY_CALLS[name]
    try:
        expected = type(make()())
    except Exception as e:  # the call's own error path
        expected = type(e)
    for start in range(1, 200):
        call = make()
        gc.collect()
        testcapi.set_nomemory(start, 0)
        try:
            result = call()
        except MemoryError:
            outcome = MemoryError
        except Exception as e:
            outcome = type(e)
        else:
            outcome = type(result)
        finally:
            testcapi.remove_mem_hooks()
        # The planning guards catch every Exception, MemoryError included,
        # and answer None or the wrapped error.
        guarded = {"detect": type(None), "bounds": ju.VynRuntimeError}.get(name)
        assert outcome in (MemoryError, expected, guarded), (start, outcome)
        if outcome is expected and start > 150:
            break


# ---- threads ------------------------------------------------------------------------

def test_eight_threads_at_once():
    creds = Credentials(type="postgres", database="d", user="u")
    plain = "jdbc:postgresql://localhost:5432/d"
    docker = "jdbc:postgresql://host.docker.internal:5432/d"
    stop = time.monotonic() + 3
    errors = []

    def switcher():
        on = False
        while time.monotonic() < stop:
            on = not on
            ju.set_docker_mode(on)

    def builder():
        try:
            while time.monotonic() < stop:
                url, props = ju.build_jdbc_config(creds)
                assert url in (plain, docker)
                assert props == {"user": "u", "password": "", "driver": "org.postgresql.Driver"}
                assert ju._rewrite_localhost_for_docker(plain) == docker
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    def planner():
        adapter = FakeAdapter("postgres", routed(columns=answer(
            ("name", "text"), ("created_at", "timestamp"))))
        bounded = FakeAdapter("mysql", answer((3, 9)))
        try:
            while time.monotonic() < stop:
                assert ju.auto_detect_partition_column(adapter, "s", "t") == "created_at"
                assert ju.estimate_partition_bounds(bounded, "s", "t", "c") == (3, 9)
                adapter.calls.clear()
                bounded.calls.clear()
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=switcher) for _ in range(2)]
        threads += [threading.Thread(target=builder) for _ in range(3)]
        threads += [threading.Thread(target=planner) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
        ju.set_docker_mode(False)
    assert not errors, errors[0]


# ---- Python code that runs while a builder holds the dicts ------------------------

SSL_CREDS = {"database": "d", "user": "u", "sslmode": "require"}


def fresh(text):
    """An equal str that nothing else holds: freed with the dict that holds it."""
    return "".join(list(text))


class Marker:
    """A tracked value, so that a dict holding it is one gc.get_referrers() finds."""

    def __repr__(self):
        return "marker"


def grow_dicts_holding(value, *, but=()):
    """Grows every plain dict that holds value (but those given) far past its size."""
    for d in gc.get_referrers(value):
        if type(d) is dict and all(d is not other for other in but):
            for k in range(64):
                d[f"grown{k}"] = k


class ArmedCredentials:
    """to_dict() leaves garbage whose finalizer clears the dict it hands out,
    with the collector set to run at the next allocation of a tracked object."""

    type = "postgres"

    def __init__(self, data):
        self.data = data
        self.finalized = False

    def to_dict(self):
        data = self.data

        class Cycle:
            def __del__(this):
                self.finalized = True
                data.clear()

        gc.collect()
        gc.disable()
        # Dicts held until the call returns: the next dict comes from the
        # allocator, not the free list.
        self.held = [{} for _ in range(100)]
        cycle = Cycle()
        cycle.me = cycle
        del cycle
        gc.enable()
        return data


def finalizer_at_properties_allocation(impl):
    credentials = ArmedCredentials({k: fresh(v) for k, v in SSL_CREDS.items()})
    old = gc.get_threshold()
    gc.set_threshold(1)
    try:
        result = impl._build_postgres_jdbc_config(credentials)
    finally:
        gc.set_threshold(*old)
        gc.collect()
    assert credentials.finalized
    return result


class CollidingKey:
    """Hashes as "postgres"; comparing it with a key clears the credentials."""

    def __init__(self, data):
        self.data = data
        self.armed = False

    def __hash__(self):
        return hash("postgres")

    def __eq__(self, other):
        if self.armed:
            self.data.clear()
        return False


def colliding_key_in_driver_table(impl, monkeypatch):
    data = {k: fresh(v) for k, v in SSL_CREDS.items()}
    key = CollidingKey(data)
    table = {key: "wrong.Driver", "postgres": "x.Driver"}  # the key first on the probe
    key.armed = True
    monkeypatch.setattr(impl, "JDBC_DRIVER_MAPPING", table)
    return impl._build_postgres_jdbc_config(Creds("postgres", data))


def optional_value_whose_truth_grows_the_properties(impl, monkeypatch):
    user = Marker()
    data = {"account": "a", "user": user, "warehouse": fresh("WH"), "schema": fresh("s")}

    class Database:
        def __bool__(self):
            grow_dicts_holding(user, but=(data,))
            data.clear()
            return True

    data["database"] = database = Database()
    url, props = impl._build_snowflake_jdbc_config(Creds("snowflake", data))
    return url, props, database


class GrowingTable(dict):
    """A driver table whose lookup grows every dict holding the marker."""

    def __init__(self, marker):
        super().__init__(postgres="x.Driver")
        self.marker = marker

    def __getitem__(self, key):
        grow_dicts_holding(self.marker)
        return super().__getitem__(key)


def driver_lookup_grows_the_dicts(impl, monkeypatch):
    user = Marker()
    monkeypatch.setattr(impl, "JDBC_DRIVER_MAPPING", GrowingTable(user))
    data = {"database": "d", "user": user, "sslmode": fresh("disable")}
    return impl._build_postgres_jdbc_config(Creds("postgres", data))


def postgres_props(user="u", *ssl):
    return [("user", user), ("password", ""), ("driver", "x.Driver"), *ssl]


class TestPythonCodeWhileBuilding:
    """Finalizers, comparisons, truth tests and lookups that change the
    credentials or find the half-built properties: every later read sees the
    dicts as they are then, as Python code reading them would."""

    def test_finalizer_clearing_the_credentials(self, impl):
        # The collection runs when the properties are allocated (3.11), or
        # at a later check of the interpreter's loop (3.12+): between any
        # two reads, or after the last.
        try:
            url, props = finalizer_at_properties_allocation(impl)
        except KeyError as error:  # cleared between get("sslmode") and ["sslmode"]
            assert error.args == ("sslmode",)
            return
        assert url == "jdbc:postgresql://localhost:5432/d"
        driver = ("driver", "org.postgresql.Driver")
        assert list(props.items()) in (
            [("user", "u"), ("password", ""), driver],
            [("user", "u"), ("password", ""), driver, ("ssl", "true"), ("sslmode", "require")],
        )

    @pytest.mark.parametrize("scenario, url, expected", [
        (colliding_key_in_driver_table, "jdbc:postgresql://localhost:5432/d", postgres_props()),
        (driver_lookup_grows_the_dicts, "jdbc:postgresql://localhost:5432/d", None),
    ], ids=["colliding-key-clears-credentials", "driver-lookup-grows-dicts"])
    def test_driver_lookup(self, impl, monkeypatch, scenario, url, expected):
        got_url, props = scenario(impl, monkeypatch)
        assert got_url == url
        if expected is None:  # the marker as user, and the sslmode read after the lookup
            user = props["user"]
            expected = postgres_props(user, ("ssl", "false"), ("sslmode", "disable"))
        assert list(props.items()) == expected

    def test_truth_test_growing_the_properties(self, impl, monkeypatch):
        url, props, database = optional_value_whose_truth_grows_the_properties(impl, monkeypatch)
        assert url == "jdbc:snowflake://a.snowflakecomputing.com/?JDBC_QUERY_RESULT_FORMAT=JSON"
        items = list(props.items())
        assert [k for k, _ in items[:6]] == [
            "user", "password", "driver", "JDBC_QUERY_RESULT_FORMAT",
            "jdbc_query_result_format", "JDBC_USE_SESSION_TIMEZONE"]
        assert items[6:70] == [(f"grown{k}", k) for k in range(64)]
        assert items[70:] == [("db", database), ("warehouse", "WH"), ("schema", "s")]
