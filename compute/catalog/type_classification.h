// type_classification.h: _is_integer_type and _is_timestamp_type, and what
// they answer, for the detection and the planner's column choice alike.
#pragma once

#include "compute/ref.h"

namespace vyn::catalog {

PyObject* is_integer_type(PyObject* globals, PyObject* const* args) noexcept;
PyObject* is_timestamp_type(PyObject* globals, PyObject* const* args) noexcept;

// What _is_integer_type and _is_timestamp_type answer for an exact str:
// 1, 0, or -1 with an error set.
int integer_type(PyObject* sql_type) noexcept;
int timestamp_type(PyObject* sql_type) noexcept;

extern const char is_integer_type_doc[];
extern const char is_timestamp_type_doc[];

}  // namespace vyn::catalog
