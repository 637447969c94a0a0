"""Hostile input, allocation failure and threads: never a crash, and every
failure is the error the module documents or the one the object raised."""

import gc
import sys
import threading
import time

import pytest

import vyn.compute.jdbc_utils as ju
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

    def __format__(self, spec):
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
            def __format__(self, spec):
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

    def test_huge_url_rewrite(self):
        url = ("//localhost:" + "\u20ac" * 1000) * 5000
        assert ju._rewrite_localhost_for_docker(url) == url.replace(
            "//localhost:", "//host.docker.internal:")


# ---- allocation failure -----------------------------------------------------------

testcapi = pytest.importorskip("_testcapi")

NOMEMORY_CALLS = {
    "postgres": lambda: ju.build_jdbc_config(
        Credentials(type="postgres", database="d", user="u", sslmode="require")),
    "snowflake": lambda: ju.build_jdbc_config(
        Credentials(type="snowflake", account="a", user="u", database="d")),
    "bigquery": lambda: ju.build_jdbc_config(
        Credentials(type="bigquery", project="p", keyfile="/k")),
    "unsupported": lambda: ju.build_jdbc_config(Credentials(type="mongodb")),
    "missing field": lambda: ju.build_jdbc_config(Credentials(type="oracle", user="u")),
    "rewrite": lambda: ju._rewrite_localhost_for_docker("//localhost:1/\u20ac//127.0.0.1?"),
    "binder": lambda: ju.estimate_partition_bounds(None, "s", "t", column=None),
    "docker": lambda: ju.set_docker_mode(False),
}


@pytest.mark.parametrize("name", NOMEMORY_CALLS)
def test_allocation_failure_at_each_point(name):
    call = NOMEMORY_CALLS[name]
    try:
        expected = type(call())
    except Exception as e:  # the call's own error path
        expected = type(e)
    for start in range(1, 200):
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
        assert outcome in (MemoryError, expected), (start, outcome)
        if outcome is expected and start > 150:
            break


# ---- threads ------------------------------------------------------------------------

def test_threads_share_the_docker_flag_safely():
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

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=switcher) for _ in range(2)]
        threads += [threading.Thread(target=builder) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
        ju.set_docker_mode(False)
    assert not errors, errors[0]
