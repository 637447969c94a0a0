// split.cpp: the choice between strides and conditions, and the cuts.
//
// With a distribution, the even split (Spark's strides where Spark can
// write them, else equal widths) is kept while its largest estimated share
// is within kEvenEnough of the mean; past that, the cuts go to the
// quantiles.  Without one, a unique key is even enough when dense (no
// stride can hold more than (hi - lo + 1) / rows times the mean) and is
// walked along its index otherwise; any other column is split evenly, its
// balance unknown.
#include "compute/read_plan/split.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "compute/partitioning/adapter_calls.h"
#include "compute/read_plan/statements.h"

namespace vyn::read_plan {
namespace {

constexpr double kEvenEnough = 1.25;

// Cut points of a timestamp split of minutes or more fall on whole
// seconds: they read better and cost nothing in balance.  A cut goes down
// to its second, else up to the next one, where that moves none of the
// rows the statistics know of (d, may be null) to its other side, keeps it
// between its neighbours and out of a span; else it stays as it is, so
// that no cut is lost.
void tidy_cuts(std::vector<int64_t>* cuts, AxisKind axis, int64_t lo,
               int64_t hi, int64_t n, const Distribution* d) {
  constexpr int64_t kSecond = 1'000'000;
  if (axis != AxisKind::kMicros || (hi - lo) / n < 60 * kSecond) return;
  std::vector<int64_t>& c = *cuts;
  for (size_t i = 0; i < c.size(); ++i) {
    const int64_t at = c[i];
    const int64_t previous = i > 0 ? c[i - 1] : lo;
    const int64_t next = i + 1 < c.size() ? c[i + 1] : hi;
    auto fits = [&](int64_t x) noexcept {
      if (x <= previous || x > next || (x == next && i + 1 < c.size())) {
        return false;
      }
      if (d == nullptr) return true;
      if (d->span_around(x) != nullptr) return false;
      const int64_t a = std::min(x, at), b = std::max(x, at);
      return d->points.empty() || !d->holds_rows(a, b);
    };
    const int64_t down = at - ((at % kSecond) + kSecond) % kSecond;
    if (fits(down)) {
      c[i] = down;
    } else if (down != at && fits(down + kSecond)) {
      c[i] = down + kSecond;
    }
  }
}

// The conditions for ascending cut values.
Ref conditions(Dialect d, PyObject* column, const std::vector<Ref>& cuts) {
  Ref all = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(cuts.size()) + 1));
  if (!all) return {};
  for (size_t i = 0; i <= cuts.size(); ++i) {
    PyObject* lower = i > 0 ? cuts[i - 1].get() : nullptr;
    PyObject* upper = i < cuts.size() ? cuts[i].get() : nullptr;
    Ref c = condition(d, column, lower, upper);
    if (!c) return {};
    PyTuple_SET_ITEM(all.get(), static_cast<Py_ssize_t>(i), c.release());
  }
  return all;
}

// Steps of `step` rows along the key from MIN, one statement each, until
// the end of the table; the cut values go to *values.  0 or -1.
int walk(Request& rq, const Range& r, int64_t parts, int64_t step,
         std::vector<Ref>* values) {
  Ref from = Ref::borrow(r.min_value);
  int64_t previous = r.lo;
  for (int64_t i = 1; i < parts; ++i) {
    Ref row = rq.first_row(walk_statement(rq.dialect, rq.schema, rq.table,
                                          r.column, from.get(), step));
    if (!row) return PyErr_Occurred() ? -1 : 0;  // past the last row
    Ref v = partitioning::item_at(row.get(), 0);
    if (!v) {
      rq.wrap_failure();
      return -1;
    }
    AxisKind axis;
    int64_t at;
    const int placed = to_axis(v.get(), &axis, &at);
    if (placed < 0) return -1;
    if (placed == 0 || axis != r.axis || at <= previous) return 0;
    values->push_back(Ref::borrow(v.get()));
    from = std::move(v);
    previous = at;
  }
  return 0;
}

}  // namespace

int split_range(Request& rq, const Range& r, const Distribution* dist,
                double rows, int64_t parts, Split* out) {
  const bool stride_ok = r.axis == AxisKind::kInteger &&
                         spark_quotes_column(rq.dialect, r.column) &&
                         r.hi / parts - r.lo / parts > 0 &&
                         static_cast<__int128>(r.hi) - r.lo >= parts;
  const std::vector<int64_t> even = stride_ok
                                        ? spark_boundaries(r.lo, r.hi, parts)
                                        : equal_cuts(r.lo, r.hi, parts);
  std::vector<int64_t> cuts = even;
  std::vector<Ref> values;  // the cuts as column values, when walked
  bool use_even = true;
  const bool walkable =
      rq.dialect == Dialect::kPostgres || rq.dialect == Dialect::kMySQL;
  if (dist != nullptr) {
    out->skew = estimated_skew(*dist, even);
    if (out->skew > kEvenEnough) {
      use_even = false;
      cuts = quantile_cuts(*dist, r.lo, r.hi, parts);
      tidy_cuts(&cuts, r.axis, r.lo, r.hi, parts, dist);
      out->skew = estimated_skew(*dist, cuts);
    }
  } else if (r.on_key && rows > 0 && walkable) {
    const double sparse = (static_cast<double>(r.hi) - r.lo + 1) / rows;
    if (r.axis == AxisKind::kInteger && sparse <= kEvenEnough) {
      out->skew = std::max(1.0, sparse);
    } else {
      use_even = false;
      cuts.clear();
      const int64_t step =
          std::max<int64_t>(1, std::llround(rows / static_cast<double>(parts)));
      if (walk(rq, r, parts, step, &values) < 0) return -1;
      const double found = static_cast<double>(values.size());
      const double last = std::max(0.0, rows - found * step);
      out->skew = std::max<double>(step, last) * (found + 1) / rows;
    }
  }

  if (use_even && stride_ok) {
    out->stride = true;
    out->partitions = parts;
    return 0;
  }
  if (use_even) tidy_cuts(&cuts, r.axis, r.lo, r.hi, parts, nullptr);
  if (values.empty()) {
    for (int64_t c : cuts) {
      Ref v = from_axis(c, r.min_value);
      if (!v) return -1;
      values.push_back(std::move(v));
    }
  }
  if (values.empty()) {
    out->skew = -1;  // one partition
    return 0;
  }
  out->predicates = conditions(rq.dialect, r.column, values);
  if (!out->predicates) return -1;
  out->partitions = static_cast<int64_t>(values.size()) + 1;
  return 0;
}

}  // namespace vyn::read_plan
