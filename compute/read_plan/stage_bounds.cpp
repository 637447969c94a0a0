// stage_bounds.cpp: the bounds stage: MIN and MAX of the column where an
// index answers them; on a column no index serves, whose MIN and MAX would
// scan the table, the ends of its statistics while they still describe the
// table, else the ends of one NTILE pass, else MIN and MAX after all.
#include <cmath>

#include "compute/catalog/adapter_calls.h"
#include "compute/compat.h"
#include "compute/read_plan/passes.h"
#include "compute/read_plan/plan_state.h"
#include "compute/read_plan/statements.h"
#include "compute/read_plan/statistics.h"

namespace vyn::read_plan {
namespace {

namespace pt = catalog;

// After the bounds statement of a date or timestamp column failed: 1 when
// the same statement runs with its values left unloaded, so that the
// failure was the driver's, which cannot load such values (psycopg reads
// dates and times of the ISO DateStyle only); the plan then reads the
// table as one partition, and a note says why.  0 with the failure
// restored, -1 with another error.
int values_unloadable(Request& rq, PyObject* bounds_sql, Plan* p) noexcept {
  if (!facts(rq.dialect).counts_along_index ||
      p->column.kind == Kind::kInteger ||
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

}  // namespace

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

namespace {

// InnoDB's row count (TABLE_ROWS) is an estimate from sampled pages, off
// by a few percent on a table that has not changed: a difference within
// that is no evidence of rows the statistics miss, but a note says so.
constexpr double kInnoDbRowsError = 0.05;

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
  double low = 0, high = 0;
  if (!st.usable || !st.dist.extent(&low, &high) || !(low < high)) return 0;
  // MariaDB's statistics count the rows they saw; PostgreSQL's catalog
  // keeps the count of the last ANALYZE (or VACUUM).
  const bool mariadb = facts(rq.dialect).statistics == Kept::kColumnStats;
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

}  // namespace

Step bounds(PlanState& s) {
  Request& rq = s.rq;
  Plan& p = s.p;
  if (p.column.kind == Kind::kKey) return Step::kGoOn;  // key_ranges' own
  const Window& window = s.o.window;
  PyObject* column = p.column.name.get();
  // MIN and MAX where an index answers them.  On a column
  // no index serves they would scan the table: the ends of its statistics
  // stand in for them where those still describe the table (the first and
  // last conditions are open, so rows past the ends are read all the same).
  Ref& min_value = s.min_value;
  Ref& max_value = s.max_value;
  double unsure = 0;  // the share of rows the statistics may miss
  const double guessed_rows = s.guessed_rows();
  if (facts(rq.dialect).statistics != Kept::kNone &&
      facts(rq.dialect).counts_along_index && p.index == IndexRank::kNone &&
      !window.active() && !rq.where && !s.locked_out) {
    Ref like = axis_origin(axis_of_kind(p.column.kind), p.column.aware);
    if (!like) return Step::kError;
    if (!s.statistics_read) {
      const Request::Catalog at = rq.catalog_of(column);
      s.early_statistics = rq.optional_row(statistics_statement(
          rq.dialect, at.schema, at.table, at.column, like.get()));
      if (!s.early_statistics && PyErr_Occurred()) return Step::kError;
      s.statistics_read = true;
    }
    if (s.early_statistics &&
        (parse_statistics(rq.dialect, s.early_statistics.get(),
                          axis_of_kind(p.column.kind), &s.st) < 0 ||
         statistics_ends(rq, s.st, like.get(), s.size, s.rows, s.parts,
                         &min_value, &max_value, &unsure) < 0)) {
      return Step::kError;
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
        return Step::kError;
      }
    }
    // No statistics at all: one pass over the column gives the cuts and
    // the ends at once (where it tells nothing, MIN and MAX are read).
    if (!s.st.usable) {
      Range probe{column, like.get(),  axis_of_kind(p.column.kind), 0, 0, false,
                  false,  guessed_rows};
      const int got = tiles_and_ends(rq, &probe, s.parts,
                                     s.rows > 0 ? s.rows : guessed_rows,
                                     &s.tiled, &s.tiled_rows);
      if (got < 0) return Step::kError;
      s.pass = Pass::kTaken;
      if (got > 0) {
        s.tiled_ok = true;
        min_value = from_axis(probe.lo, like.get());
        if (!min_value) return Step::kError;
        max_value = from_axis(probe.hi, like.get());
        if (!max_value) return Step::kError;
      }
    }
  }
  if (!max_value) {
    Ref bounds_sql =
        bounds_statement(rq.dialect, rq.schema, rq.table, column,
                         p.column.kind != Kind::kInteger, window.since,
                         window.until, rq.where.get());
    if (!bounds_sql) return Step::kError;
    Ref bounds = rq.first_row(Ref::borrow(bounds_sql.get()));
    if (!bounds) {
      if (!PyErr_Occurred()) return Step::kDone;
      const int unloadable = values_unloadable(rq, bounds_sql.get(), &p);
      return unloadable > 0 ? Step::kDone : Step::kError;
    }
    min_value = pt::item_at(bounds.get(), 0);
    max_value = min_value ? pt::item_at(bounds.get(), 1) : Ref();
    if (!max_value) {
      rq.wrap_failure();
      return Step::kError;
    }
  }
  s.range = Range{column, min_value.get(), AxisKind::kInteger, 0, 0,
                  false,  false,           guessed_rows};
  AxisKind max_axis;
  int placed = min_value.get() == Py_None || max_value.get() == Py_None
                   ? 0  // no rows, or only NULLs
                   : to_axis(min_value.get(), &s.range.axis, &s.range.lo);
  if (placed > 0) placed = to_axis(max_value.get(), &max_axis, &s.range.hi);
  if (placed < 0) {
    rq.wrap_failure();
    return Step::kError;
  }
  // Integers past 64 bits (MySQL's BIGINT UNSIGNED) are cut as keys.
  if (placed == 0 && PyLong_Check(min_value.get()) &&
      PyLong_Check(max_value.get())) {
    s.beyond_axis = true;
    return Step::kGoOn;
  }
  if (window.active() && placed > 0 &&
      check_window_values(rq, p.column, window, min_value.get()) < 0) {
    return Step::kError;
  }
  if (placed == 0 || s.range.axis != max_axis || s.range.hi <= s.range.lo) {
    // One value, or none the planner can place; one value of a longer
    // key's leading column still cuts on that key.
    const bool one = placed > 0 && s.range.axis == max_axis;
    const Step t = one ? tuple_ranges(s, 1, -1) : Step::kGoOn;
    return t == Step::kError ? t : Step::kDone;
  }
  s.range.on_key = p.unique;
  s.range.indexed = p.index != IndexRank::kNone;
  return Step::kGoOn;
}

}  // namespace vyn::read_plan
