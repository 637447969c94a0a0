// statements.h: the text of every statement a plan sends, by dialect, and
// of the partition conditions handed to Spark.
//
// Names are quoted identifiers or string literals, values typed literals
// (dialect.h); nothing is inserted as it is.  On PostgreSQL every function,
// cast, type and operator is named with its schema, pg_catalog
// (OPERATOR(pg_catalog.>=)): an object of the same name elsewhere on the
// search path (a public.unnest(bigint[]), which resolution prefers to
// pg_catalog's unnest(anyarray) as the exact match) cannot stand in.  The
// partition conditions too: they run on the reading user's sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compute/read_plan/choice.h"
#include "compute/read_plan/dialect.h"

namespace vyn::read_plan {

// Rows (column name, type name as the catalog reports it), in table order;
// PostgreSQL's add the base type of a domain (the type itself for any
// other of its own types; NULL for one of no known base); MySQL's add the
// type in full (base type, 0, COLUMN_TYPE).
Ref columns_statement(Dialect d, PyObject* schema, PyObject* table) noexcept;

// Rows (column name) of the primary key; null without an error where the
// dialect has no catalog view of keys.
Ref key_statement(Dialect d, PyObject* schema, PyObject* table) noexcept;

// Rows (leading column, 0 for the primary key, 1 for a unique index, 2 for
// any other, the number of key columns) of the indexes that serve a range
// condition on their leading column, best first; null without an error
// where the planner reads no indexes (key_statement gives the key there).
Ref index_statement(Dialect d, PyObject* schema, PyObject* table) noexcept;

// One row (estimated rows or NULL[, bytes on disk[, rows when the
// statistics were taken[, whether others inherit from it]]]); null without
// an error where the catalog keeps no estimate.
Ref size_statement(Dialect d, PyObject* schema, PyObject* table) noexcept;

// One row: what schema.table is and what the server keeps of its rows.
// PostgreSQL: (relkind, dead rows, rows changed since the last ANALYZE);
// MySQL: (TABLE_TYPE).  Null without an error elsewhere.
Ref relation_statement(Dialect d, PyObject* schema, PyObject* table) noexcept;

// The server's plan of SELECT * FROM the view as one JSON cell (given a
// column, of its first row in that column's order): PostgreSQL EXPLAIN
// (VERBOSE, FORMAT JSON), MySQL EXPLAIN FORMAT=JSON.  Null without an
// error elsewhere.
Ref view_plan_statement(Dialect d, PyObject* schema, PyObject* table,
                        PyObject* column = nullptr) noexcept;

// SELECT MIN(column), MAX(column); of a date or timestamp (temporal),
// of the values the drivers can load only (no infinities, no zero dates);
// of the values since <= column < until where those are given (column
// values, as condition() writes them).
//
// `where`, in this and the other statements over the table's rows, is the
// caller's condition as where_clause() wrote it (null: none): each reads
// only the rows it selects.
Ref bounds_statement(Dialect d, PyObject* schema, PyObject* table,
                     PyObject* column, bool temporal, PyObject* since = nullptr,
                     PyObject* until = nullptr,
                     PyObject* where = nullptr) noexcept;

// The column's statistics, its values on the number line (axis.h) as
// `like` (a MIN value) shows their form; null without an error where the
// planner reads none.  PostgreSQL: one row (null_frac, histogram bounds,
// most common values, their frequencies).  MariaDB: one row (table
// cardinality, nulls_ratio, hist_type, histogram, min_value, max_value).
Ref statistics_statement(Dialect d, PyObject* schema, PyObject* table,
                         PyObject* column, PyObject* like) noexcept;

// The value `step` rows after `from` in the column's order (loadable, as
// bounds_statement); null without an error where the dialect is not walked.
Ref walk_statement(Dialect d, PyObject* schema, PyObject* table,
                   PyObject* column, PyObject* from, int64_t step,
                   PyObject* where = nullptr) noexcept;

// One row: the table's rows, then for each cut the rows below it (NULLs
// included), as the partition conditions split them; one pass over the
// column's index where it has one, else over the table.
Ref count_statement(Dialect d, PyObject* schema, PyObject* table,
                    PyObject* column, const std::vector<Ref>& cuts,
                    PyObject* where = nullptr) noexcept;

// Rows (smallest value, rows) of `tiles` tiles of equal rows in the
// column's order, NULLs first (the smallest of an all-NULL tile is NULL),
// in order: the column's quantiles from one pass.  Of a date or timestamp
// (temporal), the values the drivers cannot load are left out.  A
// fraction below 1 tiles a random sample of about that share of the rows
// (the pass still reads them all, but sorts only the sample).  largest:
// each row has the tile's largest value too, (smallest, rows, largest).
Ref tiles_statement(Dialect d, PyObject* schema, PyObject* table,
                    PyObject* column, int64_t tiles, bool temporal,
                    double fraction, bool largest = false,
                    PyObject* where = nullptr) noexcept;

// One row: the key's smallest and largest value (NULLs aside), each along
// its index where one serves (PostgreSQL: ORDER BY ... LIMIT 1 both ways,
// elsewhere MIN and MAX, as bounds_statement).
Ref key_ends_statement(Dialect d, PyObject* schema, PyObject* table,
                       PyObject* column) noexcept;

// PostgreSQL: one row (histogram bounds as text[], whether the statistics
// keep no most common values) of the column's pg_stats; null without an
// error elsewhere.
Ref key_statistics_statement(Dialect d, PyObject* schema, PyObject* table,
                             PyObject* column) noexcept;

// Rows (value, rank, rows) of the first row of each of `tiles` tiles of
// equal rows in the column's order (its collation's), NULLs first, but
// the first tile's: the cuts of one pass, each with its rank (1 + the rows
// before its value) among the rows, of a random sample of about `fraction`
// of them where that is below 1.  On PostgreSQL the values are text.
Ref key_tiles_statement(Dialect d, PyObject* schema, PyObject* table,
                        PyObject* column, int64_t tiles,
                        double fraction) noexcept;

// A column of a key cut on its whole tuple: its name, and whether
// PostgreSQL's pass gives its values as text (a key's; integers, dates and
// timestamps load as the driver reads them).
struct TupleColumn {
  PyObject* name;  // borrowed
  bool text;
  const KeyForm* key;  // how its values are written; null: as values
};

// The most columns a key may have to be cut on its whole tuple (each takes
// an alias in the pass).
constexpr size_t kTupleColumns = 8;

// Rows (index name, column name, usable) of the unique B-tree indexes of
// more than one key column, the primary key first, each index's columns in
// their order; usable where the column is NOT NULL, ascending, whole (no
// prefix) and, on PostgreSQL, in the column's own collation.  Null without
// an error where the dialect takes no passes along an index.
Ref tuple_key_statement(Dialect d, PyObject* schema, PyObject* table) noexcept;

// As key_tiles_statement, over the whole key: rows (value of each column,
// rank, rows) in the key's order; the key is unique, so a rank is a row
// number.  PostgreSQL samples with TABLESAMPLE BERNOULLI.
Ref tuple_tiles_statement(Dialect d, PyObject* schema, PyObject* table,
                          const std::vector<TupleColumn>& key, int64_t tiles,
                          double fraction) noexcept;

// A partition condition on the whole key: key >= lower AND key < upper in
// the key's order (lower, upper: tuples of its values; null for open).
// PostgreSQL compares row values, (a, b) OPERATOR(pg_catalog.>=) (x, y),
// which its B-tree takes as an index range; MySQL's range
// optimizer takes no row value, so there (a > x OR (a = x AND b >= y)).
Ref tuple_condition(Dialect d, const std::vector<TupleColumn>& key,
                    PyObject* lower, PyObject* upper) noexcept;

// SELECT count(*) of the rows inside the window (`inside`, the window's
// condition; null: none) and the caller's condition: for a key without
// statistics, whose index it reads, and for the size of a read with `where`.
Ref window_count_statement(Dialect d, PyObject* schema, PyObject* table,
                           PyObject* inside,
                           PyObject* where = nullptr) noexcept;

// The caller's own SQL condition (plan_read's `where`), as every statement
// and partition condition takes it: "(\n<where>\n)".  It is not parsed;
// the newlines end a line comment in it before the closing parenthesis.
Ref where_clause(Dialect d, PyObject* where) noexcept;

// (condition) AND where, where being where_clause()'s.
Ref and_where(Dialect d, PyObject* condition, PyObject* where) noexcept;

// SELECT count(*) FROM table, the quoted name of a plan, and where
// conditions (a tuple of str) are given, of the rows any of them takes:
// WHERE (c1) OR (c2) ...
Ref plan_count_statement(Dialect d, PyObject* table,
                         PyObject* conditions) noexcept;

// SELECT max(column) FROM table, the quoted name of a plan.
Ref plan_max_statement(Dialect d, PyObject* table, PyObject* column) noexcept;

// A partition condition: column < upper OR column IS NULL (no lower; the
// NULLs left out unless `nulls`), column >= lower AND column < upper, or
// column >= lower (no upper).
// A key's values (key non-null) are written as its form needs: text as a
// string literal of the column's collation, a PostgreSQL uuid or numeric
// as a literal cast to pg_catalog's type, a MySQL number as its digits.
Ref condition(Dialect d, PyObject* column, PyObject* lower, PyObject* upper,
              bool nulls = true, const KeyForm* key = nullptr) noexcept;

}  // namespace vyn::read_plan
