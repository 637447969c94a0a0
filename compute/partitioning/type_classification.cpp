// type_classification.cpp: _is_integer_type and _is_timestamp_type, which
// classify a column by the name of its type as the catalog spells it.
//
// A type qualifies when one of its markers occurs anywhere in
// sql_type.upper(): containment, not equality, so "INT" alone already
// covers INTEGER, BIGINT and SMALLINT, and "DATE" covers DATETIME.
#include "compute/partitioning/partitioning.h"
#include "compute/pyutil.h"
#include "compute/state.h"

namespace vyn::partitioning {
namespace {

using Marker = PyObject* Names::*;

constexpr Marker kIntegerMarkers[] = {
    &Names::marker_INT,      &Names::marker_INTEGER, &Names::marker_BIGINT,
    &Names::marker_SMALLINT, &Names::marker_SERIAL,
};
constexpr Marker kTimestampMarkers[] = {
    &Names::marker_TIMESTAMP,
    &Names::marker_DATETIME,
    &Names::marker_DATE,
};

unsigned char ascii_upper(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

// marker in s.upper() for an ASCII s, without making the upper-cased copy:
// ASCII upper-casing maps character by character.
bool contains_upper_ascii(const unsigned char* s, Py_ssize_t n,
                          PyObject* marker) noexcept {
  const auto* m = static_cast<const unsigned char*>(PyUnicode_DATA(marker));
  const Py_ssize_t len = PyUnicode_GET_LENGTH(marker);
  for (Py_ssize_t i = 0; i + len <= n; ++i) {
    Py_ssize_t k = 0;
    while (k < len && ascii_upper(s[i + k]) == m[k]) ++k;
    if (k == len) return true;
  }
  return false;
}

template <size_t N>
PyObject* classify(PyObject* sql_type, const Marker (&markers)[N]) noexcept {
  const Names& n = names();
  if (PyUnicode_IS_ASCII(sql_type)) {
    const auto* s = static_cast<const unsigned char*>(PyUnicode_DATA(sql_type));
    const Py_ssize_t len = PyUnicode_GET_LENGTH(sql_type);
    for (Marker marker : markers) {
      if (contains_upper_ascii(s, len, n.*marker)) Py_RETURN_TRUE;
    }
    Py_RETURN_FALSE;
  }
  // Full Unicode upper-casing can turn other characters into ASCII letters
  // (the long s into S, sharp s into SS), so it is done for real.
  Ref upper_type = upper(sql_type);
  if (!upper_type) return nullptr;
  for (Marker marker : markers) {
    const int found = PyUnicode_Contains(upper_type.get(), n.*marker);
    if (found < 0) return nullptr;
    if (found) Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

}  // namespace

const char is_integer_type_doc[] =
    "Check if SQL type is an integer type.\n"
    "\n"
    "True when the upper-cased type name contains INT, INTEGER, BIGINT,\n"
    "SMALLINT or SERIAL anywhere, e.g. int4, bigint, bigserial; also\n"
    "interval and point, which contain INT.\n"
    "\n"
    "Args:\n"
    "    sql_type: The type name as the catalog reports it.\n"
    "\n"
    "Returns:\n"
    "    True or False.\n";

const char is_timestamp_type_doc[] =
    "Check if SQL type is a timestamp/date type.\n"
    "\n"
    "True when the upper-cased type name contains TIMESTAMP, DATETIME or\n"
    "DATE anywhere, e.g. timestamp with time zone, datetime2, date; not\n"
    "time.\n"
    "\n"
    "Args:\n"
    "    sql_type: The type name as the catalog reports it.\n"
    "\n"
    "Returns:\n"
    "    True or False.\n";

PyObject* is_integer_type(PyObject*, PyObject* const* args) noexcept {
  return classify(args[0], kIntegerMarkers);
}

PyObject* is_timestamp_type(PyObject*, PyObject* const* args) noexcept {
  return classify(args[0], kTimestampMarkers);
}

}  // namespace vyn::partitioning
