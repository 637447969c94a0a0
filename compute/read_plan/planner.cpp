// planner.cpp: plan_read, which plans a parallel Spark read of one table.
//
// The statements, in order (statements.cpp has their text):
//   1. the column listing;  2. the indexes (elsewhere the primary key);
//   3. the size estimate;
//   4. MIN and MAX of the column where an index answers them (where the
//      driver cannot load them, the same statement once more, its values
//      left unloaded).  On a column no index serves, whose MIN and MAX
//      would scan the table, the column's statistics first: their ends
//      stand in for MIN and MAX while they still describe the table;
//      without any, the NTILE pass of 6 gives the ends too; else (stale
//      statistics, or a pass that told nothing) MIN and MAX after all;
//   5. the column's statistics (unless read in 4), and on MariaDB, where
//      they end below MAX, one pass counting the rows past them;
//   6. one NTILE pass over the column where no statistics can be used or
//      they cannot resolve the cuts asked for; where that fails on a key,
//      one counting pass and at most num_partitions - 1 steps along it
//      (split.cpp).
// A step the dialect lacks is skipped; a table planned as one partition
// stops after step 3, an empty one after step 4.  At most num_partitions
// + 7 statements in all, and one more on MySQL where a name is quoted only
// under a UTF-8 client character set (Request::quotable).
#include <algorithm>
#include <cmath>
#include <new>
#include <string_view>
#include <vector>

#include "compute/catalog/adapter_calls.h"
#include "compute/compat.h"
#include "compute/pyutil.h"
#include "compute/read_plan/blocks.h"
#include "compute/read_plan/choice.h"
#include "compute/read_plan/module.h"
#include "compute/read_plan/plan_names.h"
#include "compute/read_plan/plan_object.h"
#include "compute/read_plan/snapshot.h"
#include "compute/read_plan/split.h"
#include "compute/read_plan/statements.h"
#include "compute/read_plan/statistics.h"
#include "compute/read_plan/window.h"
#include "compute/state.h"

namespace vyn::read_plan {
namespace {

namespace pt = catalog;

// Bytes per row assumed when the catalog knows a table's size only.
constexpr double kAssumedRowBytes = 64;

// ---- arguments
// ---------------------------------------------------------------

struct Options {
  PyObject* column = Py_None;  // borrowed
  int64_t wanted = 0;          // num_partitions; 0 for None
  int64_t per_partition = 1'000'000;
  int64_t most = 256;
  PyObject* snapshot = Py_None;  // borrowed
  Window window;                 // borrowed values
};

[[gnu::cold, gnu::noinline]] int bad_argument(const char* name,
                                              const char* expected,
                                              PyObject* value) noexcept {
  PyErr_Format(PyExc_TypeError,
               "plan_read() argument '%s' must be %s, not %.200s", name,
               expected, Py_TYPE(value)->tp_name);
  return -1;
}

// A positive int argument (or None, as 0, when none_ok) into *out.
int count_argument(const char* name, PyObject* value, bool none_ok,
                   int64_t* out) noexcept {
  if (value == nullptr) return 0;
  if (none_ok && value == Py_None) {
    *out = 0;
    return 0;
  }
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    return bad_argument(name, none_ok ? "int or None" : "int", value);
  }
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) return -1;
  if (v < 1) {
    PyErr_Format(PyExc_ValueError,
                 "plan_read() argument '%s' must be at least 1, not %lld", name,
                 v);
    return -1;
  }
  *out = v;
  return 0;
}

int name_argument(const char* name, PyObject* value, bool none_ok) noexcept {
  if (none_ok && value == Py_None) return 0;
  if (!PyUnicode_Check(value)) {
    return bad_argument(name, none_ok ? "str or None" : "str", value);
  }
  if (PyUnicode_GET_LENGTH(value) == 0) {
    PyErr_Format(PyExc_ValueError,
                 "plan_read() argument '%s' must not be empty", name);
    return -1;
  }
  return 0;
}

int parse(PyObject* args, PyObject* kwargs, Request* rq, Options* o) noexcept {
  static const char* keywords[] = {
      "adapter",        "schema",         "table",
      "column",         "num_partitions", "rows_per_partition",
      "max_partitions", "snapshot",       "since",
      "until",          nullptr};
  PyObject *wanted = Py_None, *per_partition = nullptr, *most = nullptr;
  PyObject *since = Py_None, *until = Py_None;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "OOO|$OOOOOOO:plan_read", const_cast<char**>(keywords),
          &rq->adapter, &rq->schema, &rq->table, &o->column, &wanted,
          &per_partition, &most, &o->snapshot, &since, &until)) {
    return -1;
  }
  o->window.since = since == Py_None ? nullptr : since;
  o->window.until = until == Py_None ? nullptr : until;
  if (name_argument("schema", rq->schema, false) < 0 ||
      name_argument("table", rq->table, false) < 0 ||
      name_argument("column", o->column, true) < 0 ||
      count_argument("num_partitions", wanted, true, &o->wanted) < 0 ||
      count_argument("rows_per_partition", per_partition, false,
                     &o->per_partition) < 0 ||
      count_argument("max_partitions", most, false, &o->most) < 0 ||
      check_window_arguments(o->window) < 0) {
    return -1;
  }
  return 0;
}

// ---- the plan
// ----------------------------------------------------------------

struct Plan {
  Ref table;
  Column column;                       // name null: none
  IndexRank index = IndexRank::kNone;  // the best index the column leads
  bool unique = false;         // an index keyed by the column alone is unique
  PyObject* method = nullptr;  // interned
  Ref lower_bound, upper_bound;
  int64_t num_partitions = 1;
  Ref predicates;
  Ref estimated_rows;
  double estimated_skew = -1;   // < 0: None
  std::vector<Ref> notes;       // of str, for ReadPlan.notes
  PyObject* session = nullptr;  // borrowed from the snapshot; null: none
  Ref window_only;  // a windowed read's one condition, for one partition
  PyObject* kind = nullptr;  // interned; set: the kind, whatever the column's
};

PyObject* finish(PyObject* module, Plan& p) noexcept {
  const PlanNames& pn = plan_names();
  // A windowed read in one partition still reads the window only.
  if (p.window_only && p.method == pn.single) {
    p.method = pn.predicates;
    p.num_partitions = 1;
    p.estimated_skew = -1;
    p.predicates = Ref::steal(PyTuple_Pack(1, p.window_only.get()));
    if (!p.predicates) return nullptr;
  }
  Ref partitions = Ref::steal(PyLong_FromLongLong(p.num_partitions));
  if (!partitions) return nullptr;
  Ref skew;
  if (p.estimated_skew >= 0) {
    skew = Ref::steal(
        PyFloat_FromDouble(std::round(p.estimated_skew * 1000) / 1000));
    if (!skew) return nullptr;
  }
  const Kind kind = p.column.kind;
  PyObject* fields[kPlanFields] = {};
  fields[kTable] = p.table.get();
  fields[kColumn] = p.column.name.get();
  fields[kColumnType] = p.column.type.get();
  fields[kKind] = p.kind != nullptr        ? p.kind
                  : kind == Kind::kInteger ? pn.integer
                  : kind == Kind::kDate    ? pn.date
                  : kind == Kind::kNone    ? nullptr
                                           : pn.timestamp;
  fields[kRule] = p.column.rule;
  fields[kMethod] = p.method;
  fields[kLowerBound] = p.lower_bound.get();
  fields[kUpperBound] = p.upper_bound.get();
  fields[kNumPartitions] = partitions.get();
  fields[kPredicates] = p.predicates.get();
  fields[kEstimatedRows] = p.estimated_rows.get();
  fields[kEstimatedSkew] = skew.get();
  Ref notes;
  if (!p.notes.empty()) {
    notes = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(p.notes.size())));
    if (!notes) return nullptr;
    for (size_t i = 0; i < p.notes.size(); ++i) {
      PyTuple_SET_ITEM(notes.get(), static_cast<Py_ssize_t>(i),
                       Ref::borrow(p.notes[i].get()).release());
    }
  }
  fields[kNotes] = notes.get();
  fields[kSessionStatement] = p.session;
  return plan_new(module_state(module)->plan_type, fields).release();
}

// The partition count: num_partitions (never more than the estimated
// rows), else one per rows_per_partition rows, at most max_partitions;
// unknown rows count as bytes / kAssumedRowBytes, or as a small table.
int64_t partitions_for(const Options& o, double rows, double bytes) noexcept {
  if (o.wanted > 0) {
    return rows >= 1 && rows < static_cast<double>(o.wanted)
               ? static_cast<int64_t>(std::ceil(rows))
               : o.wanted;
  }
  const double known = rows >= 0   ? rows
                       : bytes > 0 ? bytes / kAssumedRowBytes
                                   : 0;
  const double wanted = std::ceil(known / static_cast<double>(o.per_partition));
  if (!(wanted >= 1)) return 1;
  return wanted >= static_cast<double>(o.most) ? o.most
                                               : static_cast<int64_t>(wanted);
}

// The column: the one given (which must exist and be splittable), or the
// rules' choice.  0 (name null for none), or -1 with an error set.
int choose(Request& rq, PyObject* given, Plan* p) {
  // 1. The columns.
  Ref listing = rq.rows(columns_statement(rq.dialect, rq.schema, rq.table));
  if (!listing) return -1;
  std::vector<Column> columns;
  if (read_listing(listing.get(), &columns) < 0 ||
      pass_over_unquotable(rq, &columns) < 0) {
    rq.wrap_failure();
    return -1;
  }
  if (columns.empty()) {
    rq.refuse(
        PyUnicode_FromFormat("Table %U.%U not found", rq.schema, rq.table));
    return -1;
  }
  // 2. The indexes that serve range conditions (where the dialect has no
  // such listing, the primary key, when it is a single column).
  std::vector<Index> indexes;
  Ref index_sql = index_statement(rq.dialect, rq.schema, rq.table);
  const bool key_rows = !index_sql;
  if (key_rows) {
    if (PyErr_Occurred()) return -1;
    index_sql = key_statement(rq.dialect, rq.schema, rq.table);
    if (!index_sql && PyErr_Occurred()) return -1;
  }
  if (index_sql) {
    Ref index_rows = rq.rows(std::move(index_sql));
    if (!index_rows) return -1;
    if (read_indexes(index_rows.get(), key_rows, &indexes) < 0) {
      rq.wrap_failure();
      return -1;
    }
  }

  if (given == Py_None) {
    if (choose_column(columns, indexes, &p->column) < 0) return -1;
  } else {
    const Column* found = nullptr;
    for (const Column& c : columns) {
      if (same_name(c.name.get(), given)) found = &c;
    }
    for (const Column& c : columns) {
      if (found != nullptr || !column_names_fold_case(rq.dialect)) break;
      const int same = same_name_in_any_case(c.name.get(), given);
      if (same < 0) return -1;
      if (same) found = &c;
    }
    if (found == nullptr) {
      rq.refuse(PyUnicode_FromFormat("Column %R not found in %U.%U", given,
                                     rq.schema, rq.table));
      return -1;
    }
    if (found->kind == Kind::kNone) {
      rq.refuse(PyUnicode_FromFormat(
          "Column %R of %U.%U cannot be partitioned: type %R", given, rq.schema,
          rq.table, found->type.get()));
      return -1;
    }
    p->column.name = Ref::borrow(found->name.get());
    p->column.type = Ref::borrow(found->type.get());
    p->column.kind = found->kind;
    p->column.aware = found->aware;
    p->column.computed = found->computed;
    p->column.rule = plan_names().given;
  }
  if (p->column.name) {
    p->index = index_rank(indexes, p->column.name.get(), &p->unique);
  }
  return 0;
}

struct Size {
  double rows = -1, bytes = -1;  // < 0: unknown
  double analyzed = -1;          // rows when the statistics were taken
};

// 3. The size.  0 or -1.
int read_size(Request& rq, Size* size) noexcept {
  Ref sql = size_statement(rq.dialect, rq.schema, rq.table);
  if (!sql) return PyErr_Occurred() ? -1 : 0;
  Ref row = rq.first_row(std::move(sql));
  if (!row) return PyErr_Occurred() ? -1 : 0;
  const Py_ssize_t cells = PyObject_Length(row.get());
  double* into[] = {&size->rows, &size->bytes, &size->analyzed};
  for (Py_ssize_t i = 0; i < cells && i < 3; ++i) {
    Ref cell = pt::item_at(row.get(), i);
    if (!cell) break;
    if (cell.get() == Py_None) continue;
    const double v = PyFloat_AsDouble(cell.get());
    if (v == -1 && PyErr_Occurred()) break;
    if (std::isfinite(v)) *into[i] = v;  // else unknown
  }
  if (cells < 0 || PyErr_Occurred()) {
    rq.wrap_failure();
    return -1;
  }
  // Before PostgreSQL 14, reltuples is 0 until the first ANALYZE: no rows
  // in a table that has pages means no estimate.
  if (rq.dialect == Dialect::kPostgres && size->rows == 0 && size->bytes > 0) {
    size->rows = -1;
  }
  return 0;
}

// After the bounds statement of a date or timestamp column failed: 1 when
// the same statement runs with its values left unloaded, so that the
// failure was the driver's, which cannot load such values (psycopg reads
// dates and times of the ISO DateStyle only); the plan then reads the
// table as one partition, and a note says why.  0 with the failure
// restored, -1 with another error.
int values_unloadable(Request& rq, PyObject* bounds_sql, Plan* p) noexcept {
  const bool walkable =
      rq.dialect == Dialect::kPostgres || rq.dialect == Dialect::kMySQL;
  if (!walkable || p->column.kind == Kind::kInteger ||
      !PyErr_ExceptionMatches(PyExc_Exception)) {
    return 0;
  }
  Ref failure = Ref::steal(PyErr_GetRaisedException());
  Ref row = rq.optional_row(Sql(rq.dialect)
                                .text("SELECT 1 FROM (")
                                .statement(bounds_sql)
                                .text(") AS b")
                                .build());
  if (!row) {
    if (PyErr_Occurred()) return -1;
    PyErr_SetRaisedException(failure.release());
    return 0;
  }
  Ref cause = Ref::steal(PyException_GetCause(failure.get()));
  Ref why = Ref::steal(PyObject_Str(cause ? cause.get() : failure.get()));
  if (!why) return -1;
  Ref note = Ref::steal(PyUnicode_FromFormat(
      "The driver cannot load the values of column %R (%U): planned as one "
      "partition.",
      p->column.name.get(), why.get()));
  if (!note) return -1;
  p->notes.push_back(std::move(note));
  return 1;
}

// Adds a note (a new str; null: an error is set).  0 or -1.
int note(Plan* p, PyObject* text) {
  if (text == nullptr) return -1;
  p->notes.push_back(Ref::steal(text));
  return 0;
}

// The note for a column the statistics statement found nothing for: what
// to run, where that can help (a new str, or null with an error set).
PyObject* no_statistics_note(const Request& rq, const Plan& p,
                             PyObject* column) {
  if (p.column.computed) {
    // ANALYZE gathers nothing for a virtual column: no advice to run it.
    return PyUnicode_FromFormat(
        "PostgreSQL keeps no statistics of virtual generated column %R "
        "(ANALYZE does not gather them): a stored column plans at less cost.",
        column);
  }
  if (rq.dialect == Dialect::kMySQL) {
    return PyUnicode_FromFormat(
        "No statistics of %U.%U could be read: on MariaDB, GRANT SELECT ON "
        "mysql.table_stats and mysql.column_stats to this user and run "
        "ANALYZE TABLE ... PERSISTENT FOR ALL.",
        rq.schema, rq.table);
  }
  // A standby refuses ANALYZE: it replays the primary's statistics.
  return PyUnicode_FromFormat(
      "PostgreSQL keeps no statistics of column %R: run ANALYZE on %U.%U (on "
      "a standby: on its primary, whose statistics it has).",
      column, rq.schema, rq.table);
}

// Statistics whose largest value is below MAX: one pass counts the rows
// past it and the table's, and the distribution gives those rows the
// range from there to MAX, spread evenly, as appended keys and times are.
// 1 with *counted set, 0 where the count failed, -1 with an error set.
int count_past_statistics(Request& rq, const Range& range, Distribution* dist,
                          Plan* p, double* counted) {
  const int64_t seen = static_cast<int64_t>(dist->bounds.back());
  Ref past = from_axis(seen + 1, range.min_value);
  if (!past) return -1;
  Ref seen_value = from_axis(seen, range.min_value);
  if (!seen_value) return -1;
  std::vector<Ref> cut;
  cut.push_back(std::move(past));
  Ref row = rq.optional_row(
      count_statement(rq.dialect, rq.schema, rq.table, range.column, cut));
  if (!row) return PyErr_Occurred() ? -1 : 0;
  Ref all = pt::item_at(row.get(), 0);
  Ref below = all ? pt::item_at(row.get(), 1) : Ref();
  if (!below) {
    rq.wrap_failure();
    return -1;
  }
  const double total = PyFloat_AsDouble(all.get());
  const double before =
      total == -1 && PyErr_Occurred() ? -1 : PyFloat_AsDouble(below.get());
  if (before == -1 && PyErr_Occurred()) {
    rq.wrap_failure();
    return -1;
  }
  if (!(total > 0) || !(before >= 0) || before > total) return 0;
  dist->append_tail(static_cast<double>(range.hi), (total - before) / total);
  *counted = total;
  Ref past_rows = Ref::steal(PyLong_FromDouble(total - before));
  if (!past_rows) return -1;
  if (note(p, PyUnicode_FromFormat(
                  "The statistics of column %R end at %R, below its MAX: the "
                  "%S rows past them were counted and planned; refresh them "
                  "with ANALYZE TABLE ... PERSISTENT FOR ALL.",
                  range.column, seen_value.get(), past_rows.get())) < 0) {
    return -1;
  }
  return 1;
}

// The share of the table's rows that statistics taken when it had
// `analyzed` rows may miss now that it has `rows` (0 where either count is
// not known: no evidence either way).  (On PostgreSQL the count is scaled
// to the pages the table has now, so rows deleted and others inserted
// since show as well: the space of the deleted ones is reused only after a
// VACUUM.)
double missed_share(double rows, double analyzed) noexcept {
  if (!(rows > 0) || !(analyzed > 0)) return 0;
  return std::fabs(rows - analyzed) / rows;
}

// InnoDB's row count (TABLE_ROWS) is an estimate from sampled pages, off
// by a few percent on a table that has not changed: a difference within
// that is no evidence of rows the statistics miss, but a note says so.
constexpr double kInnoDbRowsError = 0.05;

AxisKind axis_of_kind(Kind kind) noexcept {
  return kind == Kind::kDate        ? AxisKind::kDays
         : kind == Kind::kTimestamp ? AxisKind::kMicros
                                    : AxisKind::kInteger;
}

// A statistics row, read once.
struct Statistics {
  bool parsed = false;
  bool usable = false;  // dist describes the column
  Distribution dist;
  double cardinality = -1;  // MariaDB's count of the rows they saw
};

// Reads the statistics row into *st, the values on a line of `axis`;
// statistics the planner cannot read are as good as none.  0, or -1 with
// an error set that is no Exception.
int parse_statistics(Dialect d, PyObject* row, AxisKind axis, Statistics* st) {
  st->parsed = true;
  const int got =
      d == Dialect::kMySQL
          ? mariadb_distribution(row, axis, &st->dist, &st->cardinality)
          : pg_distribution(row, &st->dist);
  if (got < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    st->dist = Distribution();
  }
  st->usable = got > 0;
  return 0;
}

// The ends of the column's distribution as values of like's form, where
// the statistics still describe the table well enough to stand in for MIN
// and MAX in a split into `parts` partitions: the rows they miss could all
// lie past their ends, where the first or last partition reads them, so
// at most a quarter of one partition's (or, on MariaDB, within the error
// of InnoDB's count, *unsure then set to the share).  An end that no
// Python value holds (a date before year 1 or after 9999, which the
// driver could not load either) cannot stand in: MIN and MAX are read
// then, of the values it can load, as where no statistics stand in.  1
// with *lo and *hi set, 0 where they cannot stand in, -1 with an error
// set (any Exception wrapped as the plan's failure).
int statistics_ends(const Request& rq, const Statistics& st, PyObject* like,
                    const Size& size, double rows, int64_t parts, Ref* lo,
                    Ref* hi, double* unsure) {
  const Dialect dialect = rq.dialect;
  double low = 0, high = 0;
  if (!st.usable || !st.dist.extent(&low, &high) || !(low < high)) return 0;
  // MariaDB's statistics count the rows they saw; PostgreSQL's catalog
  // keeps the count of the last ANALYZE (or VACUUM).
  const bool mariadb = dialect == Dialect::kMySQL;
  const double missed =
      missed_share(rows, mariadb ? st.cardinality : size.analyzed);
  if (missed > 0.25 / static_cast<double>(parts)) {
    if (!mariadb || missed > kInnoDbRowsError) return 0;
    *unsure = missed;
  }
  // (Statistics of integers near the ends of 64 bits hold them as the
  // nearest doubles.)
  auto on_line = [](double v) noexcept -> int64_t {
    if (!(v < 0x1p63)) return INT64_MAX;
    if (v < -0x1p63) return INT64_MIN;
    return std::llround(v);
  };
  *lo = from_axis(on_line(low), like);
  if (*lo) *hi = from_axis(on_line(high), like);
  if (*hi) return 1;
  lo->reset();
  if (PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return 0;
  }
  rq.wrap_failure();
  return -1;
}

// A block plan: ranges of ctid, balanced by pages (blocks.h), asked for by
// column="ctid" or made inside a snapshot where no column can be split.
PyObject* plan_blocks(PyObject* module, Request& rq, const Options& o,
                      bool asked, Plan* p) {
  const PlanNames& pn = plan_names();
  p->column.name = Ref::borrow(pn.ctid);
  p->column.type = Ref::borrow(pn.tid);
  p->column.kind = Kind::kNone;
  p->column.rule = asked ? pn.given : pn.block_ranges;
  p->kind = pn.block;
  p->unique = false;
  // Sized by every table the ranges read (the table's own size alone
  // would leave out those that inherit from it).
  BlockTables tables;
  if (read_block_tables(rq, &tables) < 0) return nullptr;
  if (tables.rows >= 0) {
    p->estimated_rows = Ref::steal(PyLong_FromDouble(std::round(tables.rows)));
    if (!p->estimated_rows) return nullptr;
  }
  const int64_t parts = partitions_for(o, tables.rows, tables.bytes);
  if (parts == 1) return finish(module, *p);
  Split split;
  if (split_blocks(rq, tables, parts, &split) < 0) return nullptr;
  if (split.partitions == 1) return finish(module, *p);
  p->method = pn.predicates;
  p->num_partitions = split.partitions;
  p->predicates = std::move(split.predicates);
  p->estimated_skew = split.skew;
  if (note(p, PyUnicode_FromString(
                  p->session == nullptr ? "Read by block ranges (ctid): every "
                                          "row once only while no row "
                                          "moves to another block (UPDATE, "
                                          "VACUUM FULL, CLUSTER); inside "
                                          "read_snapshot() none does."
                  : asked ? "Read by block ranges (ctid) in the read snapshot, "
                            "where no "
                            "row moves."
                          : "No column can be split: read by block ranges "
                            "(ctid) in the "
                            "read snapshot, where no row moves.")) < 0) {
    return nullptr;
  }
  if (const long long heirs = tables.read - 1; heirs > 0) {
    if (note(p, heirs == 1
                    ? PyUnicode_FromFormat(
                          "Block ranges of %U.%U read those of the table that "
                          "inherits from it too: sized, cut and estimated by "
                          "the pages and rows of both.",
                          rq.schema, rq.table)
                    : PyUnicode_FromFormat(
                          "Block ranges of %U.%U read those of the %lld "
                          "tables that inherit from it too: sized, cut and "
                          "estimated by the pages and rows of all %lld.",
                          rq.schema, rq.table, heirs, heirs + 1)) < 0) {
      return nullptr;
    }
  }
  return finish(module, *p);
}

PyObject* plan(PyObject* module, PyObject* args, PyObject* kwargs) {
  const PlanNames& pn = plan_names();
  Request rq{PyModule_GetDict(module), nullptr, nullptr, nullptr};
  Options o;
  if (parse(args, kwargs, &rq, &o) < 0) return nullptr;
  Ref adapter_type = pt::adapter_type_of(rq.adapter);
  if (!adapter_type) {
    rq.wrap_failure();
    return nullptr;
  }
  const int known = dialect_of(adapter_type.get(), &rq.dialect);
  if (known < 0) return nullptr;
  if (known > 0) {
    return rq.refuse(PyUnicode_FromFormat(
        "Read planning not supported for adapter type %R", adapter_type.get()));
  }

  Plan p;
  p.method = pn.single;
  // Held: the snapshot argument must outlive the statements, which run
  // Python code.
  Ref snapshot;
  if (o.snapshot != Py_None) {
    if (snapshot_check(module, o.snapshot, rq) < 0) return nullptr;
    snapshot = Ref::borrow(o.snapshot);
    p.session = snapshot_session_statement(snapshot.get());
  }
  if (rq.check_names() < 0) return nullptr;
  p.table = Sql(rq.dialect).table(rq.schema, rq.table).build();
  // column="ctid" on PostgreSQL asks for block ranges (blocks.h).
  int blocks = 0;
  if (rq.dialect == Dialect::kPostgres && o.column != Py_None) {
    blocks = equals(o.column, pn.ctid);
    if (blocks < 0) return nullptr;
  }
  if (blocks && o.window.active()) {
    return rq.refuse(PyUnicode_FromString(
        "since and until need a column of values, not block ranges (ctid)"));
  }
  if (!p.table || choose(rq, blocks ? Py_None : o.column, &p) < 0) {
    return nullptr;
  }
  // In a PostgreSQL snapshot the table is locked before anything reads it
  // (after the columns, which tell a missing table in the planner's words).
  if (snapshot && rq.dialect == Dialect::kPostgres &&
      snapshot_share(snapshot.get(), rq, p.table.get()) < 0) {
    return nullptr;
  }
  if (blocks || (!p.column.name && snapshot &&
                 rq.dialect == Dialect::kPostgres && !o.window.active())) {
    return plan_blocks(module, rq, o, blocks != 0, &p);
  }
  const Window& window = o.window;
  if (window.active()) {
    if (!p.column.name) {
      return rq.refuse(PyUnicode_FromFormat(
          "since and until need a partition column: %U.%U has none that "
          "can be split",
          rq.schema, rq.table));
    }
    if (check_window_values(rq, p.column, window, nullptr) < 0) return nullptr;
    p.window_only = window_condition(rq.dialect, p.column.name.get(), window);
    if (!p.window_only) return nullptr;
  }

  // Under MySQL's LOCK TABLES the session reads only the locked tables (and
  // information_schema): the statistics in mysql.* are read before the lock.
  // A later plan in the same lock cannot read them at all.
  Ref early_statistics;
  bool statistics_read = false, locked_out = false;
  if (snapshot && snapshot_locks(snapshot.get())) {
    locked_out = snapshot_holds_lock(snapshot.get());
    if (PyObject* c = p.column.name.get(); c && !locked_out) {
      early_statistics = rq.optional_row(
          statistics_statement(rq.dialect, rq.schema, rq.table, c, Py_None));
      if (!early_statistics && PyErr_Occurred()) return nullptr;
      statistics_read = true;
    }
    if (snapshot_lock(snapshot.get(), rq) < 0) return nullptr;
  }

  Size size;
  if (read_size(rq, &size) < 0) return nullptr;
  double rows = size.rows;
  const double bytes = size.bytes;
  auto set_rows = [&](double v) noexcept {
    rows = v;
    p.estimated_rows = Ref::steal(PyLong_FromDouble(std::round(v)));
    return static_cast<bool>(p.estimated_rows);
  };
  if (rows >= 0 && !set_rows(rows)) return nullptr;
  int64_t parts = partitions_for(o, rows, bytes);
  PyObject* column = p.column.name.get();
  if (column == nullptr && parts > 1 && rq.dialect == Dialect::kPostgres) {
    if (note(&p, PyUnicode_FromString(
                     "No column can be split: one partition.  Inside "
                     "read_snapshot() the table is read by block ranges, or "
                     "pass column=\"ctid\" where no row moves while it is "
                     "read.")) < 0) {
      return nullptr;
    }
  }
  if (column == nullptr || parts == 1) return finish(module, p);

  // 4. The bounds: MIN and MAX where an index answers them.  On a column
  // no index serves they would scan the table: the ends of its statistics
  // stand in for them where those still describe the table (the first and
  // last conditions are open, so rows past the ends are read all the same).
  Ref min_value, max_value;
  Statistics st;
  double unsure = 0;  // the share of rows the statistics may miss
  const double guessed_rows = bytes > 0 ? bytes / kAssumedRowBytes : -1;
  Distribution tiled;  // of the one pass taken in place of MIN and MAX
  double tiled_rows = -1;
  bool tiled_ok = false;
  Pass pass = Pass::kNotYet;
  if ((rq.dialect == Dialect::kPostgres || rq.dialect == Dialect::kMySQL) &&
      p.index == IndexRank::kNone && !window.active() && !locked_out) {
    Ref like = axis_origin(axis_of_kind(p.column.kind), p.column.aware);
    if (!like) return nullptr;
    if (!statistics_read) {
      early_statistics = rq.optional_row(statistics_statement(
          rq.dialect, rq.schema, rq.table, column, like.get()));
      if (!early_statistics && PyErr_Occurred()) return nullptr;
      statistics_read = true;
    }
    if (early_statistics &&
        (parse_statistics(rq.dialect, early_statistics.get(),
                          axis_of_kind(p.column.kind), &st) < 0 ||
         statistics_ends(rq, st, like.get(), size, rows, parts, &min_value,
                         &max_value, &unsure) < 0)) {
      return nullptr;
    }
    if (max_value && unsure > 0) {
      Ref percent = Ref::steal(PyLong_FromDouble(std::ceil(unsure * 100)));
      if (!percent ||
          note(&p, PyUnicode_FromFormat(
                       "TABLE_ROWS of %U.%U, InnoDB's estimate, is about %S%% "
                       "off the row count of its statistics: rows added "
                       "since past the largest value of column %R are read "
                       "by the last partition; if the table has grown, run "
                       "ANALYZE TABLE ... PERSISTENT FOR ALL.",
                       rq.schema, rq.table, percent.get(), column)) < 0) {
        return nullptr;
      }
    }
    // No statistics at all: one pass over the column gives the cuts and
    // the ends at once (where it tells nothing, MIN and MAX are read).
    if (!st.usable) {
      Range probe{column, like.get(),  axis_of_kind(p.column.kind), 0, 0, false,
                  false,  guessed_rows};
      const int got =
          tiles_and_ends(rq, &probe, parts, rows > 0 ? rows : guessed_rows,
                         &tiled, &tiled_rows);
      if (got < 0) return nullptr;
      pass = Pass::kTaken;
      if (got > 0) {
        tiled_ok = true;
        min_value = from_axis(probe.lo, like.get());
        if (!min_value) return nullptr;
        max_value = from_axis(probe.hi, like.get());
        if (!max_value) return nullptr;
      }
    }
  }
  if (!max_value) {
    Ref bounds_sql = bounds_statement(rq.dialect, rq.schema, rq.table, column,
                                      p.column.kind != Kind::kInteger,
                                      window.since, window.until);
    if (!bounds_sql) return nullptr;
    Ref bounds = rq.first_row(Ref::borrow(bounds_sql.get()));
    if (!bounds) {
      if (!PyErr_Occurred()) return finish(module, p);
      const int unloadable = values_unloadable(rq, bounds_sql.get(), &p);
      return unloadable > 0 ? finish(module, p) : nullptr;
    }
    min_value = pt::item_at(bounds.get(), 0);
    max_value = min_value ? pt::item_at(bounds.get(), 1) : Ref();
    if (!max_value) {
      rq.wrap_failure();
      return nullptr;
    }
  }
  Range range{column, min_value.get(), AxisKind::kInteger, 0, 0,
              false,  false,           guessed_rows};
  AxisKind max_axis;
  int placed = min_value.get() == Py_None || max_value.get() == Py_None
                   ? 0  // no rows, or only NULLs
                   : to_axis(min_value.get(), &range.axis, &range.lo);
  if (placed > 0) placed = to_axis(max_value.get(), &max_axis, &range.hi);
  if (placed < 0) {
    rq.wrap_failure();
    return nullptr;
  }
  if (window.active() && placed > 0 &&
      check_window_values(rq, p.column, window, min_value.get()) < 0) {
    return nullptr;
  }
  if (placed == 0 || range.axis != max_axis || range.hi <= range.lo) {
    return finish(module, p);  // one value, or none the planner can place
  }
  range.on_key = p.unique;
  range.indexed = p.index != IndexRank::kNone;

  // 5. The distribution, when the database keeps one.
  Distribution dist;
  bool have_dist = false;
  Ref row;
  bool stats_asked = true;
  if (statistics_read) {
    row = std::move(early_statistics);
  } else if (locked_out) {
    if (note(&p, PyUnicode_FromFormat(
                     "The statistics of %U.%U in mysql.* cannot be read under "
                     "the read snapshot's LOCK TABLES: only the snapshot's "
                     "first plan of the table reads them.",
                     rq.schema, rq.table)) < 0) {
      return nullptr;
    }
    stats_asked = false;
  } else {
    Ref stats_sql = statistics_statement(rq.dialect, rq.schema, rq.table,
                                         column, min_value.get());
    stats_asked = static_cast<bool>(stats_sql);
    if (!stats_asked && PyErr_Occurred()) return nullptr;
    row = rq.optional_row(std::move(stats_sql));
  }
  if (!row && PyErr_Occurred()) return nullptr;
  if (stats_asked && !row && note(&p, no_statistics_note(rq, p, column)) < 0) {
    return nullptr;
  }
  if (row) {
    if (!st.parsed &&
        parse_statistics(rq.dialect, row.get(), range.axis, &st) < 0) {
      return nullptr;
    }
    dist = std::move(st.dist);
    const double cardinality = st.cardinality;
    have_dist = st.usable;
    // Rows added since the statistics were taken, when the column's MAX is
    // past everything they saw: appended at the end, as keys and times are.
    if (have_dist && size.analyzed > 0 && rows > size.analyzed) {
      dist.append_tail(static_cast<double>(range.hi),
                       (rows - size.analyzed) / rows);
    }
    // Statistics of rows that are gone tell nothing of the rows there are
    // (MIN and MAX of a window are not the column's: not checked there).
    if (have_dist && !window.active() && !dist.covers(range.lo, range.hi)) {
      have_dist = false;
    }
    // Exact as of the last ANALYZE; InnoDB's count is a sample's estimate,
    // off by up to about 2x: the better one unless the two disagree by
    // more than that (statistics older than the data).
    if (cardinality >= 0 &&
        (rows < 0 || (cardinality <= 2 * rows && rows <= 2 * cardinality))) {
      if (!set_rows(cardinality)) return nullptr;
      parts = partitions_for(o, rows, bytes);
      if (parts == 1) return finish(module, p);
    }
    // MariaDB never refreshes them: rows appended since lie past their
    // largest value, and one pass counts them (and the table).
    if (have_dist && rq.dialect == Dialect::kMySQL && !dist.bounds.empty() &&
        dist.bounds.back() < static_cast<double>(range.hi)) {
      double counted = -1;
      const int stale = count_past_statistics(rq, range, &dist, &p, &counted);
      if (stale < 0) return nullptr;
      if (stale > 0 && !set_rows(counted)) return nullptr;
    }
  }

  // 6. The split.
  Split split;
  if (window.active()) {
    // The rows inside the window: the statistics' share of them, else (a
    // key the server walks) a count along its index, else unknown (the
    // table's).
    double inside = rows, counted = -1;
    const bool walkable =
        rq.dialect == Dialect::kPostgres || rq.dialect == Dialect::kMySQL;
    if (have_dist && rows >= 0) {
      inside = rows * window_share(dist, range.lo, range.hi);
    } else if (p.unique && walkable) {
      Ref row = rq.first_row(window_count_statement(
          rq.dialect, rq.schema, rq.table, p.window_only.get()));
      if (!row) return PyErr_Occurred() ? nullptr : finish(module, p);
      Ref cell = pt::item_at(row.get(), 0);
      counted = cell ? PyFloat_AsDouble(cell.get()) : -1;
      if (!cell || (counted == -1 && PyErr_Occurred())) {
        rq.wrap_failure();
        return nullptr;
      }
      inside = counted;
    }
    if (inside != rows && !set_rows(inside)) return nullptr;
    parts = partitions_for(o, rows, rows >= 0 ? -1 : bytes);
    if (parts == 1) return finish(module, p);
    if (split_window(rq, range, have_dist ? &dist : nullptr, counted, parts,
                     window, &split) < 0) {
      return nullptr;
    }
  } else if (split_range(rq, range,
                         have_dist  ? &dist
                         : tiled_ok ? &tiled
                                    : nullptr,
                         rows, parts, &split, pass) < 0) {
    return nullptr;
  }
  if (tiled_ok && split.counted < 0) split.counted = tiled_rows;
  for (Ref& n : split.notes) p.notes.push_back(std::move(n));
  if (split.counted >= 0 && !set_rows(split.counted)) return nullptr;
  if (split.partitions < parts &&
      note(&p, PyUnicode_FromFormat(
                   "%lld partitions instead of %lld: no more cuts fall "
                   "between the values of column %R.",
                   static_cast<long long>(split.partitions),
                   static_cast<long long>(parts), column)) < 0) {
    return nullptr;
  }
  if (split.partitions == 1) return finish(module, p);
  p.method = split.stride ? pn.stride : pn.predicates;
  p.num_partitions = split.partitions;
  p.predicates = std::move(split.predicates);
  p.estimated_skew = split.skew;
  p.lower_bound = std::move(min_value);
  p.upper_bound = std::move(max_value);
  return finish(module, p);
}

}  // namespace

const char plan_read_doc[] =
    "plan_read(adapter, schema, table, *, column=None, num_partitions=None,\n"
    "          rows_per_partition=1000000, max_partitions=256, snapshot=None,\n"
    "          since=None, until=None)\n"
    "--\n"
    "\n"
    "Plan a parallel Spark read of schema.table through the adapter.\n"
    "\n"
    "The names are plain names, quoted here for the adapter's dialect.\n"
    "The column is `column` when given, else the leading column of the\n"
    "primary key, of a unique index or of any other index, then an integer\n"
    "id or *_id column, a date or timestamp column, or an integer column,\n"
    "in that order.  The partition count is\n"
    "num_partitions, or the estimated rows over rows_per_partition (at\n"
    "most max_partitions).  Partitions are balanced with the database's\n"
    "column statistics: equal strides when they are even enough, else\n"
    "conditions cut at the distribution's quantiles.  since and until limit\n"
    "the read to since <= column < until (either end open; values of the\n"
    "column's kind): such a plan is always conditions, none reading\n"
    "outside the window or NULLs.\n"
    "\n"
    "Returns:\n"
    "    A ReadPlan; plan.jdbc_kwargs(properties) are the keyword\n"
    "    arguments of spark.read.jdbc(url, plan.table, ...).  plan.notes\n"
    "    says where the plan falls short of what was asked or the\n"
    "    statistics of the table (unreadable, stale, too coarse), and what\n"
    "    to grant or run.  Given an open read_snapshot() taken on the same\n"
    "    adapter, the statements run in it and plan.session_statement joins\n"
    "    each partition to it.\n"
    "\n"
    "Raises:\n"
    "    VynRuntimeError: the column or table is not found, the column\n"
    "        cannot be partitioned, or a statement failed (its error is the\n"
    "        __cause__).\n";

PyObject* plan_read(PyObject* module, PyObject* args,
                    PyObject* kwargs) noexcept {
  try {
    return plan(module, args, kwargs);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

}  // namespace vyn::read_plan
