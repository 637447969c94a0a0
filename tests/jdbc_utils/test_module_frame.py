"""The module object, its attributes, its function objects and the calling
convention shared by all seventeen functions."""

import ctypes
import inspect

import pytest

import vyn.compute.jdbc_utils as ju

# name -> (parameters, annotations by parameter, return annotation, summary)
FUNCTIONS = {
    "_rewrite_localhost_for_docker": (
        ("jdbc_url",), ("str",), "str",
        "Rewrite localhost and 127.0.0.1 to host.docker.internal for Docker Spark clusters."),
    "set_docker_mode": (
        ("enabled",), ("bool",), "None",
        "Enable or disable Docker mode for JDBC URL rewriting."),
    "build_jdbc_config": (
        ("credentials",), ("Credentials",), "Tuple[str, Dict[str, str]]",
        "Build JDBC configuration from vyn adapter credentials."),
    "_build_postgres_jdbc_config": (
        ("credentials",), ("Credentials",), "Tuple[str, Dict[str, str]]",
        "Build JDBC config for PostgreSQL."),
    "_build_mysql_jdbc_config": (
        ("credentials",), ("Credentials",), "Tuple[str, Dict[str, str]]",
        "Build JDBC config for MySQL."),
    "_build_snowflake_jdbc_config": (
        ("credentials",), ("Credentials",), "Tuple[str, Dict[str, str]]",
        "Build JDBC config for Snowflake."),
    "_build_redshift_jdbc_config": (
        ("credentials",), ("Credentials",), "Tuple[str, Dict[str, str]]",
        "Build JDBC config for Amazon Redshift."),
    "_build_bigquery_jdbc_config": (
        ("credentials",), ("Credentials",), "Tuple[str, Dict[str, str]]",
        "Build JDBC config for Google BigQuery."),
    "_build_sqlserver_jdbc_config": (
        ("credentials",), ("Credentials",), "Tuple[str, Dict[str, str]]",
        "Build JDBC config for Microsoft SQL Server."),
    "_build_oracle_jdbc_config": (
        ("credentials",), ("Credentials",), "Tuple[str, Dict[str, str]]",
        "Build JDBC config for Oracle Database."),
    "_build_databricks_jdbc_config": (
        ("credentials",), ("Credentials",), "Tuple[str, Dict[str, str]]",
        "Build JDBC config for Databricks SQL Warehouse or Cluster."),
    "auto_detect_partition_column": (
        ("adapter", "schema", "table"), ("BaseAdapter", "str", "str"), "Optional[str]",
        "Auto-detect the best column for partitioning parallel JDBC reads."),
    "estimate_partition_bounds": (
        ("adapter", "schema", "table", "column"), ("BaseAdapter", "str", "str", "str"),
        "Tuple[int, int]",
        "Estimate partition bounds (min/max) for a numeric partition column."),
    "_get_primary_key_column": (
        ("adapter", "schema", "table"), ("BaseAdapter", "str", "str"), "Optional[str]",
        "Get primary key column name (if single-column PK exists)."),
    "_get_table_columns": (
        ("adapter", "schema", "table"), ("BaseAdapter", "str", "str"),
        "list[Tuple[str, str]]",
        "Get list of (column_name, column_type) for a table."),
    "_is_integer_type": (
        ("sql_type",), ("str",), "bool", "Check if SQL type is an integer type."),
    "_is_timestamp_type": (
        ("sql_type",), ("str",), "bool", "Check if SQL type is a timestamp/date type."),
}

NAMES = list(FUNCTIONS)


def params_of(name):
    return FUNCTIONS[name][0]


def count_message(name, given):
    n = len(params_of(name))
    plural = "" if n == 1 else "s"
    return f"{name}() takes exactly {n} positional argument{plural} ({given} given)"


def call_error(f, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        f(*args, **kwargs)
    return str(info.value)


class TestModule:
    def test_summary_line_and_docstring(self):
        assert ju.__name__ == "vyn.compute.jdbc_utils"
        assert ju.__doc__.splitlines()[0] == "JDBC Utilities for Spark Engine"

    def test_attributes_in_binding_order(self):
        # In a fresh interpreter: tests here may delete and restore names.
        import subprocess
        import sys

        code = "import vyn.compute.jdbc_utils as m; print(' '.join(vars(m)))"
        names = subprocess.run([sys.executable, "-c", code], capture_output=True,
                               text=True, check=True).stdout.split()
        expected = (["Dict", "Optional", "Tuple", "BaseAdapter", "Credentials",
                     "VynRuntimeError", "JDBC_DRIVER_MAPPING",
                     "_rewrite_localhost_for_docker", "_docker_mode_enabled"]
                    + NAMES[1:])
        assert names[names.index("__builtins__") + 1:] == expected

    def test_host_and_typing_names(self):
        import typing

        from vyn.adapters.base import BaseAdapter
        from vyn.adapters.contracts.connection import Credentials
        from vyn_common.exceptions import VynRuntimeError

        assert (ju.Dict, ju.Optional, ju.Tuple) == (typing.Dict, typing.Optional, typing.Tuple)
        assert ju.BaseAdapter is BaseAdapter
        assert ju.Credentials is Credentials
        assert ju.VynRuntimeError is VynRuntimeError
        assert ju._docker_mode_enabled is False or ju._docker_mode_enabled is True

    def test_namespace_packages(self):
        import vyn
        import vyn.compute

        # No __init__ of ours: a host framework's own vyn package can sit beside it.
        assert getattr(vyn, "__file__", None) is None
        assert getattr(vyn.compute, "__file__", None) is None


class TestFunctionObjects:
    @pytest.mark.parametrize("name", NAMES)
    def test_attributes(self, name):
        params, annotations, returns, summary = FUNCTIONS[name]
        f = getattr(ju, name)
        assert f.__name__ == f.__qualname__ == name
        assert f.__module__ == "vyn.compute.jdbc_utils"
        assert f.__doc__.splitlines()[0] == summary
        assert list(f.__annotations__.items()) == [*zip(params, annotations), ("return", returns)]
        assert f.__defaults__ is None
        assert f.__kwdefaults__ is None
        assert repr(f).startswith(f"<function {name} at 0x")

    def test_estimate_partition_bounds_annotation_order(self):
        assert list(ju.estimate_partition_bounds.__annotations__) == [
            "adapter", "schema", "table", "column", "return"]

    def test_writable_like_python_functions(self):
        f = ju._is_integer_type
        saved = (f.__name__, f.__qualname__, f.__doc__, f.__annotations__, f.__module__)
        try:
            f.__name__ = "renamed"
            f.__doc__ = None
            f.custom = 1
            assert (f.__name__, f.__doc__, f.custom) == ("renamed", None, 1)
            with pytest.raises(TypeError, match="__name__ must be set to a string object"):
                f.__name__ = 3
            with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
                del f.__qualname__
            with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
                f.__annotations__ = []
            # The call convention keeps the function's own name.
            assert call_error(f) == count_message("_is_integer_type", 0)
        finally:
            f.__name__, f.__qualname__, f.__doc__, f.__annotations__, f.__module__ = saved
            del f.custom

    def test_binds_as_method_and_pickles_by_reference(self):
        import copy
        import pickle

        class Holder:
            check = ju._is_integer_type

        with pytest.raises(TypeError, match=r"incorrect type \(expected str, got Holder\)"):
            Holder().check()
        assert inspect.isroutine(ju._is_integer_type)
        for f in (ju.build_jdbc_config, ju._is_timestamp_type):
            assert pickle.loads(pickle.dumps(f)) is f
            assert copy.copy(f) is f and copy.deepcopy(f) is f


class TestCallingConvention:
    @pytest.mark.parametrize("name", NAMES)
    def test_argument_count(self, name):
        f = getattr(ju, name)
        n = len(params_of(name))
        assert call_error(f) == count_message(name, 0)
        assert call_error(f, *["x"] * (n + 1)) == count_message(name, n + 1)
        # A surplus of positionals is reported before any keyword.
        assert call_error(f, *["x"] * (n + 1), bogus=1) == count_message(name, n + 1)

    @pytest.mark.parametrize("name", NAMES)
    def test_unexpected_and_repeated_keywords(self, name):
        f = getattr(ju, name)
        params = params_of(name)
        args = ["x"] * len(params)
        assert call_error(f, *args, creds=1) == (
            f"{name}() got an unexpected keyword argument 'creds'")
        assert call_error(f, *args, **{params[0]: 1}) == (
            f"{name}() got multiple values for keyword argument '{params[0]}'")

    @pytest.mark.parametrize("name", [n for n in NAMES if len(params_of(n)) > 1])
    def test_first_unbound_parameter_reports_its_index(self, name):
        f = getattr(ju, name)
        params = params_of(name)
        # Only the last parameter by keyword: the first one is unbound.
        assert call_error(f, **{params[-1]: "x"}) == count_message(name, 0)
        assert call_error(f, object(), **{params[-1]: "x"}) == count_message(name, 1)

    def test_partial_keywords(self):
        f = ju.estimate_partition_bounds
        assert call_error(f, object(), column="c") == count_message("estimate_partition_bounds", 1)
        assert call_error(f, object(), "s", column="c") == count_message(
            "estimate_partition_bounds", 2)
        # Unbound parameters are found before leftover keywords are looked at.
        assert call_error(f, object(), "s", bogus=1) == count_message(
            "estimate_partition_bounds", 2)
        assert call_error(f, object(), "s", "t", "c", schema="s") == (
            "estimate_partition_bounds() got multiple values for keyword argument 'schema'")

    def test_keywords_work_like_positionals(self, creds):
        c = creds("postgres", database="d", user="u")
        assert ju.build_jdbc_config(credentials=c) == ju.build_jdbc_config(c)
        # A keyword built at run time is not interned and still matches.
        runtime = "".join(["jdbc", "_", "url"])
        assert ju._rewrite_localhost_for_docker(**{runtime: "//localhost:1"}) == (
            "//host.docker.internal:1")

    def test_non_string_keyword(self):
        # Python refuses such keywords before the call; a C caller can still
        # pass them through vectorcall.
        api = ctypes.pythonapi
        api.PyObject_Vectorcall.restype = ctypes.py_object
        api.PyObject_Vectorcall.argtypes = [
            ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
            ctypes.py_object]
        args = (ctypes.py_object * 1)("int")
        with pytest.raises(TypeError) as info:
            api.PyObject_Vectorcall(ju._is_integer_type, args, 0, (1,))
        assert str(info.value) == "_is_integer_type() keywords must be strings"


STR_PARAMS = [
    (name, i) for name, (params, annotations, _, _) in FUNCTIONS.items()
    for i, annotation in enumerate(annotations) if annotation == "str"
]


class StrSubclass(str):
    pass


class TestExactStrChecks:
    @pytest.mark.parametrize("name,index", STR_PARAMS)
    @pytest.mark.parametrize("bad,type_name,suffix", [
        (None, "NoneType", ""),
        (b"x", "bytes", ""),
        (7, "int", ""),
        (StrSubclass("x"), "StrSubclass", ". Subclasses of built-in types are not accepted"),
    ])
    def test_refused(self, name, index, bad, type_name, suffix):
        params = params_of(name)
        args = [object() if p == "adapter" else "x" for p in params]
        args[index] = bad
        assert call_error(getattr(ju, name), *args) == (
            f"Argument '{params[index]}' has incorrect type "
            f"(expected str, got {type_name}){suffix}")

    def test_first_failing_parameter_is_reported(self):
        f = ju.auto_detect_partition_column
        assert "'table'" in call_error(f, object(), "s", None)
        assert "'schema'" in call_error(f, object(), 1, None)
        assert "'column'" in call_error(ju.estimate_partition_bounds, None, "s", "t", 1)

    @pytest.mark.parametrize("value", [object(), None, 0, StrSubclass(""), [1]])
    def test_unchecked_parameters(self, value):
        ju.set_docker_mode(value)
        ju.set_docker_mode(False)
        assert ju._docker_mode_enabled is False
