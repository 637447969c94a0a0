// stage_distribution.cpp: the distribution stage: the column's statistics
// (unless the bounds stage read them), checked against the table they are
// to describe, and on MariaDB, where they end below MAX, one pass counting
// the rows past them.
#include "compute/catalog/adapter_calls.h"
#include "compute/read_plan/plan_state.h"
#include "compute/read_plan/statements.h"
#include "compute/read_plan/statistics.h"

namespace vyn::read_plan {
namespace {

namespace pt = catalog;

// The note for a column the statistics statement found nothing for: what
// to run, where that can help (a new str, or null with an error set).
PyObject* no_statistics_note(const Request& rq, const Plan& p,
                             PyObject* column) {
  const Request::Catalog at = rq.catalog_of(column);
  if (p.column.computed) {
    // ANALYZE gathers nothing for a virtual column: no advice to run it.
    return PyUnicode_FromFormat(
        "PostgreSQL keeps no statistics of virtual generated column %R "
        "(ANALYZE does not gather them): a stored column plans at less cost.",
        column);
  }
  if (facts(rq.dialect).statistics == Kept::kColumnStats) {
    return PyUnicode_FromFormat(
        "No statistics of %U.%U could be read: on MariaDB, GRANT SELECT ON "
        "mysql.table_stats and mysql.column_stats to this user and run "
        "ANALYZE TABLE ... PERSISTENT FOR ALL.",
        at.schema, at.table);
  }
  // A standby refuses ANALYZE: it replays the primary's statistics.
  return PyUnicode_FromFormat(
      "PostgreSQL keeps no statistics of column %R: run ANALYZE on %U.%U (on "
      "a standby: on its primary, whose statistics it has).",
      column, at.schema, at.table);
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

}  // namespace

// The distribution, when the database keeps one.
Step distribution(PlanState& s) {
  Request& rq = s.rq;
  Plan& p = s.p;
  const Window& window = s.o.window;
  PyObject* column = p.column.name.get();
  const Range& range = s.range;
  const Size& size = s.size;
  Statistics& st = s.st;
  double& rows = s.rows;
  Distribution& dist = s.dist;
  bool& have_dist = s.have_dist;
  // Statistics describe the whole table, not the rows `where` selects.
  if (rq.where) return Step::kGoOn;
  Ref row;
  bool stats_asked = true;
  if (s.statistics_read) {
    row = std::move(s.early_statistics);
  } else if (s.locked_out) {
    if (note(&p, PyUnicode_FromFormat(
                     "The statistics of %U.%U in mysql.* cannot be read under "
                     "the read snapshot's LOCK TABLES: only the snapshot's "
                     "first plan of the table reads them.",
                     rq.schema, rq.table)) < 0) {
      return Step::kError;
    }
    stats_asked = false;
  } else {
    const Request::Catalog at = rq.catalog_of(column);
    Ref stats_sql = statistics_statement(rq.dialect, at.schema, at.table,
                                         at.column, s.min_value.get());
    stats_asked = static_cast<bool>(stats_sql);
    if (!stats_asked && PyErr_Occurred()) return Step::kError;
    row = rq.optional_row(std::move(stats_sql));
  }
  if (!row && PyErr_Occurred()) return Step::kError;
  // A view keeps no statistics: none to advise where it has no table's.
  const bool own = !rq.view() || rq.catalog_of(column).table != rq.table;
  if (stats_asked && !row && own &&
      note(&p, no_statistics_note(rq, p, column)) < 0) {
    return Step::kError;
  }
  if (row) {
    if (!st.parsed &&
        parse_statistics(rq.dialect, row.get(), range.axis, &st) < 0) {
      return Step::kError;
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
    // more than that (statistics older than the data).  A versioned
    // table's rows were counted, and its statistics count its history.
    if (cardinality >= 0 && rq.relation != Request::Relation::kVersioned &&
        (rows < 0 || (cardinality <= 2 * rows && rows <= 2 * cardinality))) {
      if (!s.set_rows(cardinality)) return Step::kError;
      s.parts = partitions_for(s.o, rows, size.bytes);
      if (s.parts == 1) return Step::kDone;
    }
    // MariaDB never refreshes them: rows appended since lie past their
    // largest value, and one pass counts them (and the table).
    if (have_dist && facts(rq.dialect).statistics == Kept::kColumnStats &&
        !dist.bounds.empty() &&
        dist.bounds.back() < static_cast<double>(range.hi)) {
      double counted = -1;
      const int stale = count_past_statistics(rq, range, &dist, &p, &counted);
      if (stale < 0) return Step::kError;
      if (stale > 0 && !s.set_rows(counted)) return Step::kError;
    }
  }

  return Step::kGoOn;
}

}  // namespace vyn::read_plan
