// dialect.h: the SQL dialects of the planner and the statement builder
// that quotes every identifier and formats every literal for one of them.
#pragma once

#include <string>
#include <string_view>

#include "compute/ref.h"

namespace vyn::read_plan {

enum class Dialect {
  kPostgres,    // "postgres", "postgresql"
  kRedshift,    // "redshift"
  kMySQL,       // "mysql" (MySQL and MariaDB)
  kSnowflake,   // "snowflake"
  kSqlServer,   // "sqlserver", "mssql"
  kOracle,      // "oracle"
  kBigQuery,    // "bigquery"
  kDatabricks,  // "databricks"
};

// The dialect of adapter.type().lower(); 0, 1 when the type is not known,
// -1 with an error set.
int dialect_of(PyObject* adapter_type, Dialect* dialect) noexcept;

// Whether Spark's own quoting of a partition column (its `column` option)
// is right for this name in this dialect; where it is not, the planner
// writes the conditions itself.
bool spark_quotes_column(Dialect dialect, PyObject* column) noexcept;

// Whether the dialect reads column names without regard to letter case
// (MySQL and MariaDB, SQL Server's default collations, BigQuery,
// Databricks), so that a caller's `ID` names the column `id`.
bool column_names_fold_case(Dialect dialect) noexcept;

// One statement, built as UTF-8.  Each step appends; a step that fails
// (a name that is not valid UTF-8, a value of an unknown type) sets the
// Python error, and build() then answers null.
class Sql {
 public:
  explicit Sql(Dialect dialect) noexcept : dialect_(dialect) {}

  Sql& text(std::string_view fixed) noexcept;
  Sql& ident(PyObject* name) noexcept;  // a quoted identifier
  Sql& table(PyObject* schema, PyObject* table) noexcept;  // schema.table
  Sql& string(PyObject* value) noexcept;  // a string literal of a str
  // The literal of a column value: an int, a datetime.date or a
  // datetime.datetime (a typed literal; an aware one keeps its offset).
  Sql& value(PyObject* value) noexcept;

  Ref build() noexcept;

 private:
  bool utf8(PyObject* s, std::string_view* out) noexcept;

  Dialect dialect_;
  bool failed_ = false;
  std::string out_;
};

}  // namespace vyn::read_plan
