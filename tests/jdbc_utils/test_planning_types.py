"""Type classification: _is_integer_type and _is_timestamp_type."""

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

INTEGER, TIMESTAMP, NEITHER = (True, False), (False, True), (False, False)

CASES = {
    # integer markers; INT is contained in INTEGER, BIGINT, SMALLINT
    "int": INTEGER, "Int4": INTEGER, "int8": INTEGER, "BIGINT": INTEGER,
    "smallint": INTEGER, "tinyint": INTEGER, "mediumint": INTEGER,
    " integer ": INTEGER, "integer": INTEGER,
    # SERIAL is the only marker with types of its own
    "serial": INTEGER, "bigserial": INTEGER, "SmallSerial": INTEGER,
    # containment, not meaning
    "interval": INTEGER, "point": INTEGER, "multipoint": INTEGER,
    "numeric": NEITHER, "decimal(10,2)": NEITHER, "double precision": NEITHER,
    "real": NEITHER, "money": NEITHER,
    # timestamp markers; DATE is contained in DATETIME
    "timestamp": TIMESTAMP, "timestamp(6)": TIMESTAMP, "timestamptz": TIMESTAMP,
    "timestamp without time zone": TIMESTAMP, "timestamp with time zone": TIMESTAMP,
    "date": TIMESTAMP, "DateTime": TIMESTAMP, "datetime2": TIMESTAMP,
    "smalldatetime": TIMESTAMP, "datetimeoffset": TIMESTAMP, "daterange": TIMESTAMP,
    "time": NEITHER, "time without time zone": NEITHER, "tsrange": NEITHER,
    "character varying": NEITHER, "text": NEITHER, "uuid": NEITHER,
    "boolean": NEITHER, "json": NEITHER, "unknown": NEITHER, "": NEITHER,
    # full Unicode upper-casing: these only match after str.upper()
    "ßerial": INTEGER,      # sharp s -> SS
    "ſerial": INTEGER,      # long s -> S
    "ınt": INTEGER,         # dotless i -> I
    "ﬁle_dATE": TIMESTAMP,  # the fi ligature widens; DATE still found
    "intégral": INTEGER,
    "ｉｎｔ": NEITHER,       # fullwidth letters stay fullwidth
    "дата": NEITHER,
}


@pytest.mark.parametrize("sql_type, expected", CASES.items(), ids=repr)
def test_classification(impl, sql_type, expected):
    got = (impl._is_integer_type(sql_type), impl._is_timestamp_type(sql_type))
    assert got == expected
    assert all(type(v) is bool for v in got)


# The native scan skips the upper-cased copy for ASCII; both paths must
# agree with the definition for any text.
MARKER_LETTERS = "intINTegrsERIALbBmMtTdDaAEeNnGgpPLlo _(6)ßſıİﬁéÉ"


# impl is the same module for every example.
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.text(alphabet=MARKER_LETTERS, max_size=14) | st.text(max_size=8))
def test_agrees_with_upper_and_containment(impl, sql_type):
    upper = sql_type.upper()
    assert impl._is_integer_type(sql_type) == any(
        m in upper for m in ("INT", "INTEGER", "BIGINT", "SMALLINT", "SERIAL"))
    assert impl._is_timestamp_type(sql_type) == any(
        m in upper for m in ("TIMESTAMP", "DATETIME", "DATE"))


class Text(str):
    pass


@pytest.mark.parametrize("name", ["_is_integer_type", "_is_timestamp_type"])
@pytest.mark.parametrize("value, got, extra", [
    (None, "NoneType", ""),
    (b"INT", "bytes", ""),
    (4, "int", ""),
    (Text("INT"), "Text", ". Subclasses of built-in types are not accepted"),
], ids=["None", "bytes", "int", "str-subclass"])
def test_refuses_non_str(impl, name, value, got, extra):
    with pytest.raises(TypeError) as excinfo:
        getattr(impl, name)(value)
    assert str(excinfo.value) == (
        f"Argument 'sql_type' has incorrect type (expected str, got {got}){extra}")


@pytest.mark.parametrize("name, summary", [
    ("_is_integer_type", "Check if SQL type is an integer type."),
    ("_is_timestamp_type", "Check if SQL type is a timestamp/date type."),
    ("_get_table_columns", "Get list of (column_name, column_type) for a table."),
    ("_get_primary_key_column", "Get primary key column name (if single-column PK exists)."),
    ("auto_detect_partition_column", "Auto-detect the best column for partitioning parallel JDBC reads."),
    ("estimate_partition_bounds", "Estimate partition bounds (min/max) for a numeric partition column."),
])
def test_docstring_summaries(impl, name, summary):
    first, blank, *rest = getattr(impl, name).__doc__.split("\n")
    assert (first, blank) == (summary, "") and rest
