// partitioning.h: the partitioned-read planning side of jdbc_utils: metadata
// queries, partition column detection and bounds estimation (the type
// classification and the column rules are in compute/catalog/).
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

// For the detection, what _get_table_columns reads: the result rows of the
// catalog query, or the whole column list (in *columns) for a dialect
// without one.  Null with the error raised, which _get_table_columns would
// have answered with [] (an Exception) or let through.
Ref table_column_rows(PyObject* adapter, PyObject* schema, PyObject* table,
                      Ref* columns) noexcept;

// [(row[0], row[1]) for row in rows], as _get_table_columns makes it.
PyObject* columns_from_rows(PyObject* rows) noexcept;

extern const char auto_detect_partition_column_doc[];
extern const char estimate_partition_bounds_doc[];
extern const char get_primary_key_column_doc[];
extern const char get_table_columns_doc[];

}  // namespace vyn::partitioning
