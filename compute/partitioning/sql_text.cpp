// sql_text.cpp: the statements of the planning side, each as fixed pieces
// rendered by the SQL layer into one new str.
#include "compute/partitioning/sql_text.h"

namespace vyn::partitioning {

using sql::Dialect;
using sql::literal;
using sql::text;
using sql::verbatim;

// Every clause on its own line, indented as the statements have always
// been laid out.
#define VYN_LINE "\n            "

int catalog_dialect(PyObject* adapter_type, Dialect* dialect) noexcept {
  const int none = sql::dialect_of(adapter_type, dialect, Dialect::kMySQL);
  return none < 0 ? -1 : !none;
}

Ref columns_query(Dialect dialect, PyObject* schema, PyObject* table) noexcept {
  if (dialect == Dialect::kMySQL) {
    return sql::render(
        dialect,
        {text(VYN_LINE "SELECT COLUMN_NAME, DATA_TYPE" VYN_LINE
                       "FROM information_schema.COLUMNS" VYN_LINE
                       "WHERE TABLE_SCHEMA = "),
         literal(schema), text(VYN_LINE "AND TABLE_NAME = "), literal(table),
         text(VYN_LINE "ORDER BY ORDINAL_POSITION" VYN_LINE)});
  }
  return sql::render(
      dialect,
      {text(VYN_LINE "SELECT column_name, data_type" VYN_LINE
                     "FROM information_schema.columns" VYN_LINE
                     "WHERE table_schema = "),
       literal(schema), text(VYN_LINE "AND table_name = "), literal(table),
       text(VYN_LINE "ORDER BY ordinal_position" VYN_LINE)});
}

Ref generic_columns_statement(PyObject* schema, PyObject* table) noexcept {
  // No literal: any dialect renders it the same.
  return sql::render(Dialect::kPostgres,
                     {text("SELECT * FROM "), verbatim(schema), text("."),
                      verbatim(table), text(" LIMIT 0")});
}

Ref primary_key_query(Dialect dialect, PyObject* schema,
                      PyObject* table) noexcept {
  if (dialect == Dialect::kMySQL) {
    return sql::render(
        dialect,
        {text(VYN_LINE "SELECT COLUMN_NAME" VYN_LINE
                       "FROM information_schema.KEY_COLUMN_USAGE" VYN_LINE
                       "WHERE TABLE_SCHEMA = "),
         literal(schema), text(VYN_LINE "AND TABLE_NAME = "), literal(table),
         text(VYN_LINE "AND CONSTRAINT_NAME = 'PRIMARY'" VYN_LINE)});
  }
  // The relation is named by one literal, schema.table, cast to regclass.
  return sql::render(
      dialect,
      {text(VYN_LINE "SELECT a.attname" VYN_LINE "FROM pg_index i" VYN_LINE
                     "JOIN pg_attribute a ON a.attrelid = i.indrelid"
                     " AND a.attnum = ANY(i.indkey)" VYN_LINE
                     "WHERE i.indrelid = "),
       literal(schema, table),
       text("::regclass" VYN_LINE "AND i.indisprimary" VYN_LINE)});
}

Ref bounds_statement(PyObject* schema, PyObject* table,
                     PyObject* column) noexcept {
  return sql::render(
      Dialect::kPostgres,
      {text("SELECT MIN("), verbatim(column), text(") as min_val, MAX("),
       verbatim(column), text(") as max_val FROM "), verbatim(schema),
       text("."), verbatim(table)});
}

#undef VYN_LINE

}  // namespace vyn::partitioning
