// stage_keys.cpp: the key stage: a column whose values the number line
// cannot hold (text, uuid, decimal; integers past 64 bits) is cut by values
// the server itself returned, in the server's own order: the bounds of its
// statistics (PostgreSQL, where they are fresh and fine enough), else one
// pass over the column that takes the first row of each of `parts` tiles.
// The conditions compare the column with those values as literals, so the
// server decides in the column's collation: ranges [c_i, c_i+1) hold every
// row exactly once whatever that collation calls equal.
#include <algorithm>
#include <cmath>
#include <vector>

#include "compute/catalog/adapter_calls.h"
#include "compute/read_plan/plan_names.h"
#include "compute/read_plan/plan_state.h"
#include "compute/read_plan/split.h"
#include "compute/read_plan/statements.h"

namespace vyn::read_plan {
namespace {

namespace pt = catalog;

// Rows sampled per partition for the pass, where the table is larger: a
// cut's place is then known to about 2% of a partition.
constexpr double kSampledPerPartition = 2048;
// Histogram buckets per partition the statistics need to give the cuts.
constexpr double kBucketsPerPartition = 4;

struct KeyCuts {
  std::vector<Ref> values;  // in the column's order, all different
  double skew = -1;
  double counted = -1;  // the rows the pass saw (all of them), or -1
};

double largest_over_mean(const std::vector<double>& sizes) noexcept {
  double sum = 0, most = 0;
  for (double v : sizes) {
    sum += v;
    most = std::max(most, v);
  }
  return sum > 0 ? most * static_cast<double>(sizes.size()) / sum : -1;
}

// PostgreSQL's histogram bounds, where the statistics keep no most common
// values (which the bounds leave out), describe the rows the table has
// now, and have kBucketsPerPartition buckets a partition.  1 with *out
// set, 0 for none usable (*why set where there are statistics), -1.
int statistics_cuts(PlanState& s, KeyCuts* out, const char** why) {
  Request& rq = s.rq;
  const Request::Catalog at = rq.catalog_of(s.p.column.name.get());
  Ref row = rq.optional_row(
      key_statistics_statement(rq.dialect, at.schema, at.table, at.column));
  if (!row) return PyErr_Occurred() ? -1 : 0;
  Ref bounds = pt::item_at(row.get(), 0);
  Ref plain = bounds ? pt::item_at(row.get(), 1) : Ref();
  if (!plain) {
    rq.wrap_failure();
    return -1;
  }
  if (bounds.get() == Py_None || !PyList_Check(bounds.get())) return 0;
  const double parts = static_cast<double>(s.parts);
  const Py_ssize_t n = PyList_GET_SIZE(bounds.get());
  if (missed_share(s.rows, s.size.analyzed) > 0.25 / parts) {
    *why = "The statistics are stale";
  } else if (plain.get() != Py_True) {
    *why = "The statistics leave out the most common values";
  } else if (static_cast<double>(n - 1) < kBucketsPerPartition * parts) {
    *why = "The statistics keep too few bounds for these partitions";
  }
  if (*why != nullptr) return 0;
  // Each cut at the bound nearest its share; buckets hold equal rows.
  std::vector<double> sizes;
  Py_ssize_t previous = 0;
  for (int64_t i = 1; i <= s.parts; ++i) {
    const Py_ssize_t at = static_cast<Py_ssize_t>(std::llround(
        static_cast<double>(i) * static_cast<double>(n - 1) / parts));
    if (at <= previous) continue;
    sizes.push_back(static_cast<double>(at - previous));
    previous = at;
    if (i == s.parts) break;
    PyObject* v = PyList_GET_ITEM(bounds.get(), at);
    if (!PyUnicode_Check(v)) return 0;
    if (!out->values.empty() && same_name(out->values.back().get(), v)) {
      continue;
    }
    out->values.push_back(Ref::borrow(v));
  }
  out->skew = largest_over_mean(sizes);
  return 1;
}

// A cell of a pass row as a count; -1 with an error set.
int count_of(PyObject* row, Py_ssize_t i, double* out) noexcept {
  Ref cell = pt::item_at(row, i);
  if (!cell) return -1;
  *out = PyFloat_AsDouble(cell.get());
  return *out == -1 && PyErr_Occurred() ? -1 : 0;
}

// One pass: the first row of each tile, its rank giving the rows before
// its value.  A value that starts several tiles (a heavy one) is one cut.
// 1 with *out set, 0 where the statement failed, -1.
int pass_cuts(PlanState& s, KeyCuts* out) {
  Request& rq = s.rq;
  const double estimated = s.rows > 0 ? s.rows : s.guessed_rows();
  const double wanted = kSampledPerPartition * static_cast<double>(s.parts);
  const double fraction = estimated > 2 * wanted ? wanted / estimated : 1;
  Ref rows = rq.optional_rows(
      key_tiles_statement(rq.dialect, rq.schema, rq.table,
                          s.p.column.name.get(), s.parts, fraction));
  if (!rows) return PyErr_Occurred() ? -1 : 0;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.get());
  double seen = 0, previous_rank = 1;
  std::vector<double> sizes;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PySequence_Fast_GET_SIZE(rows.get()) != n) return 0;  // changed
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(rows.get(), i));
    Ref v = pt::item_at(row.get(), 0);
    double rank = 0;
    if (!v || count_of(row.get(), 1, &rank) < 0 ||
        count_of(row.get(), 2, &seen) < 0) {
      rq.wrap_failure();
      return -1;
    }
    if (v.get() == Py_None || rank <= previous_rank) continue;
    sizes.push_back(rank - previous_rank);
    previous_rank = rank;
    out->values.push_back(std::move(v));
  }
  if (seen > 0) {
    sizes.push_back(seen + 1 - previous_rank);
    out->skew = largest_over_mean(sizes);
    if (fraction >= 1) out->counted = seen;
  }
  return 1;
}

// The conditions of the cuts: NULLs and below the first, each range
// between two, and from the last on.
Ref key_conditions(Dialect d, const Column& c, const std::vector<Ref>& cuts) {
  const KeyForm form = c.kind == Kind::kKey ? c.key : KeyForm::kNumber;
  PyObject* column = c.name.get();
  const Py_ssize_t n = static_cast<Py_ssize_t>(cuts.size());
  Ref out = Ref::steal(PyTuple_New(n + 1));
  if (!out) return {};
  for (Py_ssize_t i = 0; i <= n; ++i) {
    PyObject* lower = i > 0 ? cuts[static_cast<size_t>(i - 1)].get() : nullptr;
    PyObject* upper = i < n ? cuts[static_cast<size_t>(i)].get() : nullptr;
    Ref text = condition(d, column, lower, upper, true, &form);
    if (!text) return {};
    PyTuple_SET_ITEM(out.get(), i, text.release());
  }
  return out;
}

}  // namespace

int unindexed_note(PlanState& s) {
  const Plan& p = s.p;
  if (p.index != IndexRank::kNone || p.num_partitions < 2) return 0;
  // A view's own note says what each partition costs.
  if (s.rq.relation == Request::Relation::kView) return 0;
  if (s.rq.relation == Request::Relation::kSimpleView) {
    return note(
        &s.p,
        PyUnicode_FromFormat(
            "Column %R of view %U.%U is no indexed column of the table it "
            "reads: each of the %lld partitions scans all of that table for "
            "its range, %lld times the work of one scan; an index on that "
            "table's column would let each read its range only.",
            p.column.name.get(), s.rq.schema, s.rq.table,
            static_cast<long long>(p.num_partitions),
            static_cast<long long>(p.num_partitions)));
  }
  return note(
      &s.p,
      PyUnicode_FromFormat(
          "Column %R has no index: each of the %lld partitions scans "
          "all of %U.%U for its range, %lld times the work of one "
          "scan; an index on it would let each read its range only.",
          p.column.name.get(), static_cast<long long>(p.num_partitions),
          s.rq.schema, s.rq.table, static_cast<long long>(p.num_partitions)));
}

Step key_ranges(PlanState& s) {
  Request& rq = s.rq;
  Plan& p = s.p;
  if (p.column.kind != Kind::kKey && !s.beyond_axis) return Step::kGoOn;
  PyObject* column = p.column.name.get();
  if (s.o.window.active()) {  // (a kKey column is refused before)
    rq.refuse(PyUnicode_FromFormat(
        "since and until cannot be planned on column %R of %U.%U: its "
        "values lie past 64 bits",
        column, rq.schema, rq.table));
    return Step::kError;
  }
  if (!s.beyond_axis) {
    Ref ends = rq.first_row(
        key_ends_statement(rq.dialect, rq.schema, rq.table, column));
    if (!ends) return PyErr_Occurred() ? Step::kError : Step::kDone;
    s.min_value = pt::item_at(ends.get(), 0);
    s.max_value = s.min_value ? pt::item_at(ends.get(), 1) : Ref();
    if (!s.max_value) {
      rq.wrap_failure();
      return Step::kError;
    }
    if (s.min_value.get() == Py_None) return Step::kDone;  // no values
  }
  KeyCuts cuts;
  const char* why = nullptr;
  int got = statistics_cuts(s, &cuts, &why);
  if (got == 0) {
    cuts = KeyCuts();
    got = pass_cuts(s, &cuts);
    if (got > 0 && why != nullptr) {
      Ref reason = Ref::steal(PyUnicode_FromString(why));
      if (!reason || note(&p, pass_note(reason.get(), column)) < 0) {
        return Step::kError;
      }
    }
  }
  if (got < 0) return Step::kError;
  if (cuts.counted >= 0 && !s.set_rows(cuts.counted)) return Step::kError;
  const int64_t made = static_cast<int64_t>(cuts.values.size()) + 1;
  if (made < s.parts && note(&p, fewer_note(made, s.parts, column)) < 0) {
    return Step::kError;
  }
  p.kind = plan_names().key;
  if (made == 1) return Step::kDone;
  p.predicates = key_conditions(rq.dialect, p.column, cuts.values);
  if (!p.predicates) {
    rq.wrap_failure();
    return Step::kError;
  }
  p.method = plan_names().predicates;
  p.num_partitions = made;
  p.estimated_skew = cuts.skew;
  p.lower_bound = std::move(s.min_value);
  p.upper_bound = std::move(s.max_value);
  return unindexed_note(s) < 0 ? Step::kError : Step::kDone;
}

}  // namespace vyn::read_plan
