// sql_text.cpp: the statements of the planning side, each written with the
// SQL layer's statement builder.
#include "compute/partitioning/sql_text.h"

#include "compute/sql/dialect_facts.h"

namespace vyn::partitioning {

using sql::Dialect;
using sql::Op;
using sql::Statement;

// Every clause on its own line, indented as the statements have always
// been laid out.
#define VYN_LINE "\n            "

int catalog_dialect(PyObject* adapter_type, Dialect* dialect) noexcept {
  const int none =
      sql::dialect_of(adapter_type, dialect, sql::kLastWithCatalog);
  return none < 0 ? -1 : !none;
}

Ref columns_query(Dialect dialect, PyObject* schema, PyObject* table) noexcept {
  if (dialect == Dialect::kMySQL) {
    return Statement(dialect)
        .text(VYN_LINE "SELECT COLUMN_NAME, DATA_TYPE" VYN_LINE
                       "FROM information_schema.COLUMNS" VYN_LINE
                       "WHERE TABLE_SCHEMA = ")
        .string(schema)
        .text(VYN_LINE "AND TABLE_NAME = ")
        .string(table)
        .text(VYN_LINE "ORDER BY ORDINAL_POSITION" VYN_LINE)
        .build();
  }
  // The operators as the dialect names them (pg_catalog's on PostgreSQL).
  return Statement(dialect)
      .text(VYN_LINE "SELECT column_name, data_type" VYN_LINE
                     "FROM information_schema.columns" VYN_LINE
                     "WHERE table_schema")
      .op(Op::kEq)
      .string(schema)
      .text(VYN_LINE "AND table_name")
      .op(Op::kEq)
      .string(table)
      .text(VYN_LINE "ORDER BY ordinal_position" VYN_LINE)
      .build();
}

Ref generic_columns_statement(PyObject* schema, PyObject* table) noexcept {
  // No literal: any dialect renders it the same.
  return Statement(Dialect::kPostgres)
      .text("SELECT * FROM ")
      .verbatim(schema)
      .text(".")
      .verbatim(table)
      .text(" LIMIT 0")
      .build();
}

Ref primary_key_query(Dialect dialect, PyObject* schema,
                      PyObject* table) noexcept {
  if (dialect == Dialect::kMySQL) {
    return Statement(dialect)
        .text(VYN_LINE "SELECT COLUMN_NAME" VYN_LINE
                       "FROM information_schema.KEY_COLUMN_USAGE" VYN_LINE
                       "WHERE TABLE_SCHEMA = ")
        .string(schema)
        .text(VYN_LINE "AND TABLE_NAME = ")
        .string(table)
        .text(VYN_LINE "AND CONSTRAINT_NAME = 'PRIMARY'" VYN_LINE)
        .build();
  }
  // The relation is named by one literal, schema.table, cast to regclass.
  // PostgreSQL's statement names its catalogs, operators and the type by
  // their schema; Redshift's keeps the plain names.
  if (dialect == Dialect::kPostgres) {
    return Statement(dialect)
        .text(VYN_LINE "SELECT a.attname" VYN_LINE
                       "FROM pg_catalog.pg_index i" VYN_LINE
                       "JOIN pg_catalog.pg_attribute a ON a.attrelid")
        .op(Op::kEq)
        .text("i.indrelid AND a.attnum")
        .op(Op::kEq)
        .text("ANY(i.indkey)" VYN_LINE "WHERE i.indrelid")
        .op(Op::kEq)
        .string(schema, table)
        .text("::pg_catalog.regclass" VYN_LINE "AND i.indisprimary" VYN_LINE)
        .build();
  }
  return Statement(dialect)
      .text(VYN_LINE "SELECT a.attname" VYN_LINE "FROM pg_index i" VYN_LINE
                     "JOIN pg_attribute a ON a.attrelid = i.indrelid"
                     " AND a.attnum = ANY(i.indkey)" VYN_LINE
                     "WHERE i.indrelid = ")
      .string(schema, table)
      .text("::regclass" VYN_LINE "AND i.indisprimary" VYN_LINE)
      .build();
}

Ref bounds_statement(PyObject* schema, PyObject* table,
                     PyObject* column) noexcept {
  return Statement(Dialect::kPostgres)
      .text("SELECT MIN(")
      .verbatim(column)
      .text(") as min_val, MAX(")
      .verbatim(column)
      .text(") as max_val FROM ")
      .verbatim(schema)
      .text(".")
      .verbatim(table)
      .build();
}

#undef VYN_LINE

}  // namespace vyn::partitioning
