// request.h: one plan_read call's adapter and table, and the statements it
// sends: each through adapter.execute, its rows read, and an adapter's
// failure reported as VynRuntimeError naming the table, with the original
// as the cause.
#pragma once

#include <utility>
#include <vector>

#include "compute/read_plan/dialect.h"

namespace vyn::read_plan {

struct Request {
  PyObject* globals;  // borrowed; the module's namespace
  PyObject* adapter;  // borrowed, as are the names
  PyObject* schema;
  PyObject* table;
  Dialect dialect = Dialect::kPostgres;
  int utf8_client = -1;  // MySQL's client character set is UTF-8; -1: unread
  // The caller's condition (plan_read's `where`) as every statement over
  // the table's rows takes it (where_clause); null: none.
  Ref where;

  // What schema.table is (stage_relation.cpp).  A view's rows are its
  // query's; a simple one (one table's rows, filtered, some of its columns)
  // is read through that table, whose indexes and statistics (PostgreSQL:
  // base_schema.base_table, the view's columns as base_columns names them)
  // serve it.
  enum class Relation { kTable, kView, kSimpleView, kVersioned };
  Relation relation = Relation::kTable;
  Ref base_schema, base_table;
  std::vector<std::pair<Ref, Ref>> base_columns;  // (view's, table's)

  bool view() const noexcept {
    return relation == Relation::kView || relation == Relation::kSimpleView;
  }
  // Where the column's catalog entries are: the simple view's table and
  // its column where the view's column is one of that table's as it is,
  // else schema.table and the column itself (a view keeps none).
  struct Catalog {
    PyObject* schema;
    PyObject* table;
    PyObject* column;
  };
  Catalog catalog_of(PyObject* column) const noexcept;

  // The rows of the statement's result as a list or tuple; null with the
  // error set.  A null sql is passed through (its error is already set).
  Ref rows(Ref sql) noexcept;

  // The first row; null with an error set, or without one for no row.
  Ref first_row(Ref sql) noexcept;

  // As first_row for a statement whose failure (an Exception) only leaves
  // the plan without what it would have told: null without an error then.
  Ref optional_row(Ref sql) noexcept;

  // As rows, for such a statement: null without an error when it failed.
  Ref optional_rows(Ref sql) noexcept;

  // Wraps the pending Exception as described above; leaves anything else
  // (KeyboardInterrupt, SystemExit) as it is.
  void wrap_failure() const noexcept;

  // raise VynRuntimeError(message), the class looked up at the moment;
  // steals message (null: an error is set already).  Returns null.
  PyObject* refuse(PyObject* message) const noexcept;

  // Whether the name may be quoted into this session's statements: 1, 0,
  // or -1 with an error set.  A MySQL name whose quoted form puts a
  // backtick directly after a non-ASCII character
  // (sql::breaks_out_of_multibyte) may be only where the session's client
  // character set is UTF-8; that is read once, the first time it is
  // needed.  A session whose character set cannot be read is not UTF-8.
  int quotable(PyObject* name) noexcept;

  // The schema and the table, refused ("Invalid table name: ...") where
  // quotable() says no.  0, or -1 with an error set.
  int check_names() noexcept;

 private:
  Ref fetch(Ref sql) noexcept;  // rows(), the error not wrapped
};

}  // namespace vyn::read_plan
