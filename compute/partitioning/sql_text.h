// sql_text.h: the statements of the planning side, sent through the
// adapter, written with the SQL layer (compute/sql/dialect.h).
#pragma once

#include "compute/ref.h"
#include "compute/sql/dialect.h"

namespace vyn::partitioning {

// The catalog dialect of a lower-cased adapter type: the planning
// functions know PostgreSQL ("postgres", "postgresql"), Redshift and MySQL
// ("mysql"); every other type has no catalog or key query.  1 with
// *dialect set, 0 for none, -1 with an error set.
int catalog_dialect(PyObject* adapter_type, sql::Dialect* dialect) noexcept;

// The column listing of a catalog dialect: (column name, data type) in
// ordinal order.
Ref columns_query(sql::Dialect dialect, PyObject* schema,
                  PyObject* table) noexcept;

// SELECT * FROM schema.table LIMIT 0, names verbatim: only the result's
// column names are read.  The caller checks both names first
// (sql::is_safe_name).
Ref generic_columns_statement(PyObject* schema, PyObject* table) noexcept;

// The primary-key columns of a catalog dialect's table.
Ref primary_key_query(sql::Dialect dialect, PyObject* schema,
                      PyObject* table) noexcept;

// The MIN/MAX statement of the bounds, names verbatim.  The caller checks
// the three names first (sql::is_safe_name).
Ref bounds_statement(PyObject* schema, PyObject* table,
                     PyObject* column) noexcept;

}  // namespace vyn::partitioning
