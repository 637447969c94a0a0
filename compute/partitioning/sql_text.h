// sql_text.h: the SQL text of the planning side: the statements sent
// through the adapter, their string literals and the check of the names
// that are inserted verbatim.
#pragma once

#include "compute/ref.h"

namespace vyn::partitioning {

// The statement family of an adapter type.
enum class Dialect {
  kPostgres,  // "postgres", "postgresql"
  kRedshift,  // "redshift": the PostgreSQL statements, MySQL-like literals
  kMySQL,     // "mysql"
  kOther,     // every other type: no catalog or key query
};

// Compares the lower-cased adapter type with the known types, in order.
// -1 with an error set when a comparison raised.
int dialect_of(PyObject* adapter_type, Dialect* dialect) noexcept;

// Whether a caller's schema, table or column name may be inserted into a
// statement verbatim: one or more parts separated by ".", each a bare word
// (characters for which str.isalnum() is true, "_", and "$" once a letter
// or "_" of the word has been seen: PostgreSQL reads a "$" that does not
// continue an identifier as the start of a dollar-quoted string) or a non-empty
// quoted identifier: "..." with "" inside, `...` with `` inside, or [...]
// with ]] inside.  A "..." or `...` part must also end in the same place
// when a backslash escapes the next character, as it does for "..." in
// MySQL's default mode and for `...` in BigQuery; otherwise the rest of
// the statement would be read as part of the name.  Cannot fail.
bool is_safe_name(PyObject* name) noexcept;

// The column listing of a catalog dialect (kPostgres, kRedshift, kMySQL):
// (column name, data type) in ordinal order.
Ref columns_query(Dialect dialect, PyObject* schema, PyObject* table) noexcept;

// SELECT * FROM schema.table LIMIT 0, names verbatim: only the result's
// column names are read.  The caller checks both names first.
Ref generic_columns_statement(PyObject* schema, PyObject* table) noexcept;

// The primary-key columns of a catalog dialect's table.
Ref primary_key_query(Dialect dialect, PyObject* schema,
                      PyObject* table) noexcept;

// The MIN/MAX statement of the bounds, names verbatim.  The caller checks
// the three names first.
Ref bounds_statement(PyObject* schema, PyObject* table,
                     PyObject* column) noexcept;

}  // namespace vyn::partitioning
