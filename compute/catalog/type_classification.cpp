// type_classification.cpp: _is_integer_type and _is_timestamp_type, which
// classify a column by the name of its type as the catalog spells it.
//
// A type qualifies when one of its markers occurs anywhere in
// sql_type.upper(): containment, not equality, so "INT" alone already
// covers INTEGER, BIGINT and SMALLINT, and "DATE" covers DATETIME.
#include "compute/catalog/type_classification.h"

#include <string_view>

#include "compute/pyutil.h"
#include "compute/state.h"

namespace vyn::catalog {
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

// For an ASCII type name: whether one of two probes occurs in its
// upper-cased text, found in one pass without making the copy.  The probes
// are the markers that contain no other marker (a marker that contains
// another is found only where that one is found too, so the answer is the
// same), written in lower case: they are all letters, and for an ASCII
// byte c, c | 0x20 equals a lower-case letter exactly when c is that
// letter in either case.
struct Probes {
  std::string_view first, second;
};

bool probe_at(const unsigned char* s, Py_ssize_t left,
              std::string_view probe) noexcept {
  const auto len = static_cast<Py_ssize_t>(probe.size());
  if (left < len) return false;
  for (Py_ssize_t k = 1; k < len; ++k) {
    if ((s[k] | 0x20) != static_cast<unsigned char>(probe[k])) return false;
  }
  return true;
}

bool ascii_probe(const unsigned char* s, Py_ssize_t n, Probes p) noexcept {
  const auto a = static_cast<unsigned char>(p.first[0]);
  const auto b = static_cast<unsigned char>(p.second[0]);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const unsigned char c = s[i] | 0x20;
    if (c == a && probe_at(s + i, n - i, p.first)) return true;
    if (c == b && probe_at(s + i, n - i, p.second)) return true;
  }
  return false;
}

template <size_t N>
int classify(PyObject* sql_type, const Marker (&markers)[N],
             Probes probes) noexcept {
  const Names& n = names();
  if (PyUnicode_IS_ASCII(sql_type)) {
    const auto* s = static_cast<const unsigned char*>(PyUnicode_DATA(sql_type));
    return ascii_probe(s, PyUnicode_GET_LENGTH(sql_type), probes);
  }
  // Full Unicode upper-casing can turn other characters into ASCII letters
  // (the long s into S, sharp s into SS), so it is done for real.
  Ref upper_type = upper(sql_type);
  if (!upper_type) return -1;
  for (Marker marker : markers) {
    const int found = PyUnicode_Contains(upper_type.get(), n.*marker);
    if (found != 0) return found;
  }
  return 0;
}

PyObject* as_bool(int verdict) noexcept {
  return verdict < 0 ? nullptr : PyBool_FromLong(verdict);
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

int integer_type(PyObject* sql_type) noexcept {
  return classify(sql_type, kIntegerMarkers, {"int", "serial"});
}

int timestamp_type(PyObject* sql_type) noexcept {
  return classify(sql_type, kTimestampMarkers, {"timestamp", "date"});
}

PyObject* is_integer_type(PyObject*, PyObject* const* args) noexcept {
  return as_bool(integer_type(args[0]));
}

PyObject* is_timestamp_type(PyObject*, PyObject* const* args) noexcept {
  return as_bool(timestamp_type(args[0]));
}

}  // namespace vyn::catalog
