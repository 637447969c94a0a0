"""The module's functions behave like Python functions for tools and users.

Each point is checked side by side with a plain Python function of the same
signature."""

import copy
import inspect
import pickle
import pydoc
import weakref

import pytest

import vyn.compute.jdbc_utils as ju


def estimate_partition_bounds(adapter: "BaseAdapter", schema: "str", table: "str",  # noqa: F821
                              column: "str") -> "Tuple[int, int]":  # noqa: F821
    """Estimate partition bounds (min/max) for a numeric partition column."""


def _is_integer_type(sql_type: "str") -> "bool":
    """Check if SQL type is an integer type."""


TWINS = [
    (ju.estimate_partition_bounds, estimate_partition_bounds),
    (ju._is_integer_type, _is_integer_type),
]


@pytest.fixture
def restore():
    """Puts back the attributes a test changes on the module's functions."""
    saved = [(f, f.__name__, f.__qualname__, f.__doc__, f.__annotations__, f.__module__)
             for f, _ in TWINS]
    yield
    for f, name, qualname, doc, annotations, module in saved:
        f.__name__, f.__qualname__, f.__doc__ = name, qualname, doc
        f.__annotations__, f.__module__ = annotations, module
        f.__dict__.clear()


@pytest.mark.parametrize("native,plain", TWINS)
class TestParity:
    def test_signature(self, native, plain):
        assert inspect.signature(native) == inspect.signature(plain)
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD
                   for p in inspect.signature(native).parameters.values())
        assert str(inspect.signature(native)) == str(inspect.signature(plain))

    def test_help_shows_signature_and_doc(self, native, plain):
        text = pydoc.render_doc(native, renderer=pydoc.plaintext)
        # The signature as help() writes it for the Python function (on one
        # line, or one parameter a line from 3.13 on when it is long).
        shown = pydoc.render_doc(plain, renderer=pydoc.plaintext).split("\n\n", 1)[1]
        signature = shown[:shown.index(plain.__doc__)].rstrip()
        assert signature.startswith(native.__name__ + "(")
        assert "\n\n" + signature + "\n    " + plain.__doc__ in text

    def test_routine_predicates(self, native, plain):
        assert inspect.isroutine(native) and inspect.isroutine(plain)
        assert callable(native)

    def test_pickle_and_copy_by_reference(self, native, plain):
        for f in (native,):
            assert pickle.loads(pickle.dumps(f)) is f
            assert pickle.loads(pickle.dumps(f, protocol=0)) is f
            assert copy.copy(f) is f
            assert copy.deepcopy(f) is f

    def test_weakref(self, native, plain):
        ref = weakref.ref(native)
        assert ref() is native
        assert weakref.ref(plain)() is plain

    def test_function_attributes(self, native, plain, restore):
        for f in (native, plain):
            f.owner = "team"
            assert f.__dict__["owner"] == "team"
            f.__dict__ = {"x": 1}
            assert f.x == 1
            with pytest.raises(TypeError):
                f.__dict__ = []

    @pytest.mark.parametrize("attr,value,message", [
        ("__name__", 1, "__name__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
        ("__annotations__", [], "__annotations__ must be set to a dict object"),
    ])
    def test_setter_checks(self, native, plain, restore, attr, value, message):
        for f in (native, plain):
            with pytest.raises(TypeError) as info:
                setattr(f, attr, value)
            assert str(info.value) == message

    def test_settable_attributes(self, native, plain, restore):
        for f in (native, plain):
            f.__name__ = "renamed"
            f.__qualname__ = "Outer.renamed"
            f.__doc__ = "new doc"
            f.__module__ = "elsewhere"
            f.__annotations__ = {"sql_type": int}
            assert (f.__name__, f.__qualname__, f.__doc__, f.__module__) == (
                "renamed", "Outer.renamed", "new doc", "elsewhere")
            assert f.__annotations__ == {"sql_type": int}
            del f.__doc__
            assert f.__doc__ is None
            del f.__annotations__
            assert f.__annotations__ == {}
            assert repr(f).startswith("<function Outer.renamed at 0x")
        assert str(inspect.signature(native)) == str(inspect.signature(plain))

    def test_binds_as_a_method(self, native, plain):
        class Holder:
            a = native
            b = plain

        h = Holder()
        assert inspect.ismethod(h.a) and inspect.ismethod(h.b)
        assert h.a.__func__ is native and h.a.__self__ is h
        assert Holder.a is native and Holder.b is plain

    def test_repr_and_defaults(self, native, plain):
        assert repr(native) == f"<function {native.__qualname__} at {hex(id(native))}>"
        assert native.__defaults__ is plain.__defaults__ is None
        assert native.__kwdefaults__ is plain.__kwdefaults__ is None
        assert native.__globals__ is vars(ju)


def test_bound_method_call_passes_the_instance():
    class Holder:
        check = ju._is_integer_type

    with pytest.raises(TypeError) as info:
        Holder().check()
    assert str(info.value) == (
        "Argument 'sql_type' has incorrect type (expected str, got Holder)")
