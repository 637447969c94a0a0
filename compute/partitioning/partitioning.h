// partitioning.h: the partitioned-read planning side: type classification,
// metadata queries, partition column detection and bounds estimation.
#pragma once

#include "compute/ref.h"

namespace vyn::partitioning {

PyObject* auto_detect_partition_column(PyObject* globals,
                                       PyObject* const* args) noexcept;
PyObject* estimate_partition_bounds(PyObject* globals,
                                    PyObject* const* args) noexcept;
PyObject* get_primary_key_column(PyObject* globals,
                                 PyObject* const* args) noexcept;
PyObject* get_table_columns(PyObject* globals, PyObject* const* args) noexcept;
PyObject* is_integer_type(PyObject* globals, PyObject* const* args) noexcept;
PyObject* is_timestamp_type(PyObject* globals, PyObject* const* args) noexcept;

extern const char auto_detect_partition_column_doc[];
extern const char estimate_partition_bounds_doc[];
extern const char get_primary_key_column_doc[];
extern const char get_table_columns_doc[];
extern const char is_integer_type_doc[];
extern const char is_timestamp_type_doc[];

}  // namespace vyn::partitioning
