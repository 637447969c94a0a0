// spark_types.h: the columns Spark's JDBC reader cannot load as the server
// holds them by its own type mapping, and the type (Spark's customSchema
// DDL) that loads them without loss.
#pragma once

#include <string>
#include <string_view>

namespace vyn::catalog {

// How to load one column: the Spark type to name for it, and why (a
// clause for the plan's notes).  Null spark_type: Spark's own mapping
// loads it as it is.
struct SparkLoad {
  const char* spark_type = nullptr;
  const char* why = nullptr;
};

// For a PostgreSQL type as format_type() spells it (a domain's base type
// where it has one of pg_catalog's).
SparkLoad postgres_load(std::string_view type) noexcept;

// For a MySQL/MariaDB column by its COLUMN_TYPE (e.g. "decimal(65,30)",
// "bit(8)", "time(6)").
SparkLoad mysql_load(std::string_view column_type) noexcept;

// `name` as a customSchema column name: in backquotes, a backquote
// doubled.  std::bad_alloc may escape.
std::string spark_quoted(std::string_view name);

}  // namespace vyn::catalog
