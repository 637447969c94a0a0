"""Partition bounds: integer conversions and every wrapped failure."""

import datetime
import decimal
import sys

import pytest

from vyn_testing.fakes import FakeAdapter, FakeTable, answer
from vyn_common.exceptions import VynRuntimeError

PREFIX = "Failed to estimate partition bounds for s.t.c: "


class Boom(Exception):
    pass


def bounds(impl, result, *names):
    return impl.estimate_partition_bounds(FakeAdapter("postgres", result), *(names or ("s", "t", "c")))


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class MyInt(int):
    pass


CONVERSIONS = {
    "ints": ((1, 1000000), (1, 1000000)),
    "floats truncate": ((1.9, 10.7), (1, 10)),
    "toward zero": ((-2.5, 3), (-2, 3)),
    "strings parse": (("7", " 42 "), (7, 42)),
    "bools": ((False, True), (0, 1)),
    "decimals": ((decimal.Decimal("1.9"), decimal.Decimal("-7.5")), (1, -7)),
    "bytes parse": ((b"12", bytearray(b"13")), (12, 13)),
    "int subclass": ((MyInt(5), MyInt(-5)), (5, -5)),
    "__index__": ((Indexable(3), Indexable(4)), (3, 4)),
    "reversed pair kept": ((9, 2), (9, 2)),
}


@pytest.mark.parametrize("row, expected", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_conversions(impl, row, expected):
    got = bounds(impl, answer(row + ("extra",)))
    assert got == expected
    assert type(got) is tuple and all(type(v) is int for v in got)


def test_exact_ints_are_returned_as_they_are(impl):
    low, high = 10**30, -(10**30)
    got = bounds(impl, answer((low, high)))
    assert got[0] is low and got[1] is high


# Made afresh for each run: an iterator answers once.
@pytest.mark.parametrize("result", [
    lambda: [None, FakeTable([(1, 2)])],
    lambda: (None, FakeTable([[1, 2]])),
    lambda: iter([None, FakeTable(rows=[(1, 2)])]),
], ids=["list answer", "list row", "iterator answer"])
def test_answer_shapes_that_work(impl, result):
    assert bounds(impl, result()) == (1, 2)


class Untouchable:
    def __bool__(self):
        return False

    @property
    def rows(self):
        raise AssertionError("rows read")


NO_RESULTS = PREFIX + "Query returned no results"
ONLY_NULLS = PREFIX + "Column contains only NULL values"

FAILURES = {
    "adapter error": (Boom("relation \"s.t\" does not exist"), Boom,
                      'relation "s.t" does not exist'),
    "single value": (FakeTable([(1, 2)]), TypeError, "cannot unpack non-iterable FakeTable object"),
    "one item": ((FakeTable([(1, 2)]),), ValueError, "not enough values to unpack (expected 2, got 1)"),
    "three items": ((None, FakeTable([(1, 2)]), None), ValueError, "too many values to unpack (expected 2)"),
    "result None": ((None, None), VynRuntimeError, NO_RESULTS),
    "result false": ((None, Untouchable()), VynRuntimeError, NO_RESULTS),
    "no rows": (answer(), VynRuntimeError, NO_RESULTS),
    "no rows attribute": ((None, object()), AttributeError, "'object' object has no attribute 'rows'"),
    "short row": (answer((1,)), IndexError, "tuple index out of range"),
    "row by name only": (answer({"min_val": 1, "max_val": 2}), KeyError, "0"),
    "null min": (answer((None, 5)), VynRuntimeError, ONLY_NULLS),
    "null max": (answer((5, None)), VynRuntimeError, ONLY_NULLS),
    "empty table": (answer((None, None)), VynRuntimeError, ONLY_NULLS),
    "timestamp column": (answer((datetime.datetime(2024, 1, 1), datetime.datetime(2024, 2, 1))),
                         TypeError, "int() argument must be a string, a bytes-like object or "
                                    "a real number, not 'datetime.datetime'"),
    "date max": (answer((1, datetime.date(2024, 1, 1))), TypeError,
                 "int() argument must be a string, a bytes-like object or a real number, "
                 "not 'datetime.date'"),
    "text": (answer(("abc", "z")), ValueError, "invalid literal for int() with base 10: 'abc'"),
    "nan": (answer((float("nan"), 1)), ValueError, "cannot convert float NaN to integer"),
    "infinity": (answer((1, float("inf"))), OverflowError, "cannot convert float infinity to integer"),
}


@pytest.mark.parametrize("result, cause_type, cause_text", FAILURES.values(), ids=FAILURES.keys())
def test_failures_are_wrapped(impl, result, cause_type, cause_text):
    with pytest.raises(VynRuntimeError) as excinfo:
        bounds(impl, result)
    error = excinfo.value
    assert type(error) is VynRuntimeError
    assert str(error) == PREFIX + cause_text
    cause = error.__cause__
    assert type(cause) is cause_type and str(cause) == cause_text
    # raise ... from e: e is also the context, suppressed in tracebacks
    assert error.__context__ is cause and error.__suppress_context__ is True
    assert cause.__cause__ is None


def test_adapter_error_is_the_cause_itself(impl):
    boom = Boom("down")
    with pytest.raises(VynRuntimeError) as excinfo:
        bounds(impl, boom)
    assert excinfo.value.__cause__ is boom
    assert boom.__traceback__ is not None


def test_prefix_names_the_arguments(impl):
    with pytest.raises(VynRuntimeError) as excinfo:
        bounds(impl, answer(), "analytics", '"Events"', "event_id")
    assert str(excinfo.value) == (
        'Failed to estimate partition bounds for analytics."Events".event_id: '
        'Failed to estimate partition bounds for analytics."Events".event_id: '
        "Query returned no results")


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_non_exceptions_pass_through_unwrapped(impl, error):
    with pytest.raises(error) as excinfo:
        bounds(impl, error("stop"))
    assert excinfo.value.__cause__ is None


def test_chained_like_an_except_block(impl):
    boom = Boom("down")
    try:
        raise LookupError("outer")
    except LookupError as handled:
        outer = handled
        with pytest.raises(VynRuntimeError) as excinfo:
            bounds(impl, boom)
        assert sys.exception() is outer
        with pytest.raises(VynRuntimeError) as inner_info:
            bounds(impl, answer())
        assert sys.exception() is outer
    assert excinfo.value.__context__ is boom and boom.__context__ is outer
    # the no-results error was raised while `outer` was being handled
    assert inner_info.value.__cause__.__context__ is outer


# -- the error class, looked up at each raise -----------------------------

def test_error_class_looked_up_at_each_raise(impl, monkeypatch):
    class Mine(VynRuntimeError):
        pass

    monkeypatch.setattr(impl, "VynRuntimeError", Mine)
    with pytest.raises(Mine) as excinfo:
        bounds(impl, answer())
    assert type(excinfo.value) is Mine and type(excinfo.value.__cause__) is Mine


def test_error_class_missing(impl, monkeypatch):
    boom = Boom("down")
    monkeypatch.delattr(impl, "VynRuntimeError")
    with pytest.raises(NameError) as excinfo:
        bounds(impl, boom)
    assert str(excinfo.value) == "name 'VynRuntimeError' is not defined"
    assert excinfo.value.__context__ is boom


def test_error_class_not_an_exception(impl, monkeypatch):
    monkeypatch.setattr(impl, "VynRuntimeError", lambda message: message)
    with pytest.raises(TypeError) as excinfo:
        bounds(impl, Boom())
    assert str(excinfo.value) == "exceptions must derive from BaseException"


def test_error_class_outside_exception_is_not_caught(impl, monkeypatch):
    class Fatal(BaseException):
        pass

    monkeypatch.setattr(impl, "VynRuntimeError", Fatal)
    with pytest.raises(Fatal) as excinfo:
        bounds(impl, answer())
    assert str(excinfo.value) == NO_RESULTS and excinfo.value.__cause__ is None


def test_text_of_the_error_failing(impl):
    class Opaque(Exception):
        def __str__(self):
            raise Boom("no text")

    opaque = Opaque()
    with pytest.raises(Boom) as excinfo:
        bounds(impl, opaque)
    assert str(excinfo.value) == "no text" and excinfo.value.__context__ is opaque


def test_wrong_call_is_not_wrapped(ju):
    # The module's own arity message (the twin's is Python's).
    with pytest.raises(TypeError) as excinfo:
        ju.estimate_partition_bounds(FakeAdapter(), "s", "t")
    assert str(excinfo.value) == "estimate_partition_bounds() takes exactly 4 positional arguments (3 given)"


def test_wrong_argument_type_is_not_wrapped(impl):
    with pytest.raises(TypeError) as excinfo:
        impl.estimate_partition_bounds(FakeAdapter(), "s", "t", None)
    assert str(excinfo.value) == "Argument 'column' has incorrect type (expected str, got NoneType)"
