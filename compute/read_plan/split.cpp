// split.cpp: the choice between strides and conditions, and the cuts: pure
// functions of the range, the distribution and what the passes counted or
// walked (passes.cpp sends those statements).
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

#include "compute/read_plan/statements.h"

namespace vyn::read_plan {
namespace {

constexpr double kStrideLoss = 1.05;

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

double largest_over_mean(const std::vector<double>& ranges, double total) {
  if (ranges.empty() || !(total > 0)) return -1;
  const double largest = *std::max_element(ranges.begin(), ranges.end());
  return largest * static_cast<double>(ranges.size()) / total;
}

int add_note(std::vector<Ref>* notes, Ref note) {
  if (!note) return -1;
  notes->push_back(std::move(note));
  return 0;
}

}  // namespace

EvenSplit even_split(Dialect d, const Range& r, int64_t parts) {
  std::vector<int64_t> strides;
  if (r.axis == AxisKind::kInteger && spark_quotes_column(d, r.column) &&
      static_cast<__int128>(r.hi) - r.lo >= parts) {
    strides = spark_boundaries(r.lo, r.hi, parts);
  }
  // Spark's truncated stride leaves its first and last partitions wider,
  // by up to num_partitions / 2 values each: where that is more than
  // kStrideLoss of a partition (few values a partition), equal widths as
  // conditions split the range better.
  if (!strides.empty()) {
    const double width =
        (static_cast<double>(r.hi) - static_cast<double>(r.lo) + 1) /
        static_cast<double>(parts);
    const double first =
        static_cast<double>(strides.front()) - static_cast<double>(r.lo);
    const double last =
        static_cast<double>(r.hi) + 1 - static_cast<double>(strides.back());
    if (std::max(first, last) > kStrideLoss * width) strides.clear();
  }
  EvenSplit even;
  even.stride = !strides.empty();
  even.cuts = even.stride ? std::move(strides) : equal_cuts(r.lo, r.hi, parts);
  return even;
}

Cuts cuts_by(const Distribution& d, const Range& r, int64_t parts,
             const EvenSplit& even) {
  Cuts c;
  c.skew = estimated_skew(d, even.cuts);
  c.even = c.skew <= kEvenEnough;
  c.at = even.cuts;
  if (c.even) return c;
  c.at = quantile_cuts(d, r.lo, r.hi, parts);
  tidy_cuts(&c.at, r.axis, r.lo, r.hi, parts, &d);
  c.skew = estimated_skew(d, c.at);
  return c;
}

bool statistics_resolve(const Distribution& d, const Cuts& c, int64_t parts) {
  // Cuts finer than the statistics' buckets lie where they cannot tell
  // how the rows fall, and a split they leave uneven or short may be
  // theirs: one pass over the column tells.
  // NULLs are one partition's whatever the cuts: no pass does better.
  const double wanted = static_cast<double>(parts);
  const double nulls = d.null_share * wanted;
  return c.even || (static_cast<int64_t>(c.at.size()) + 1 == parts &&
                    c.skew <= std::max(kEvenEnough, 1.05 * nulls) &&
                    2 * wanted <= d.resolution);
}

PyObject* pass_note(PyObject* reason, PyObject* column) {
  return PyUnicode_FromFormat(
      "%U: the cuts of column %R were taken from one pass over it.", reason,
      column);
}

PyObject* fewer_note(int64_t made, int64_t asked, PyObject* column) {
  return PyUnicode_FromFormat(
      "%lld partitions instead of %lld: no more cuts fall between the values "
      "of column %R.",
      static_cast<long long>(made), static_cast<long long>(asked), column);
}

Cuts key_cuts(const Range& r, int64_t parts, const EvenSplit& even, double rows,
              bool counted, double total, const std::vector<double>& ranges,
              int64_t* step) {
  Cuts c;
  c.at = even.cuts;
  *step = 0;
  if (counted) {
    rows = total;
    c.skew = largest_over_mean(ranges, total);
  }
  const double sparse = (static_cast<double>(r.hi) - r.lo + 1) / rows;
  if (counted ? c.skew <= kEvenEnough
              : r.on_key && rows > 0 && r.axis == AxisKind::kInteger &&
                    sparse <= kEvenEnough) {
    if (!counted) c.skew = std::max(1.0, sparse);
  } else if (rows > 0) {
    c.even = false;
    c.at.clear();
    *step =
        std::max<int64_t>(1, std::llround(rows / static_cast<double>(parts)));
  } else {
    c.skew = -1;
  }
  return c;
}

double walked_skew(int64_t step, size_t found, double rows) noexcept {
  const double n = static_cast<double>(found);
  const double last = std::max(0.0, rows - n * step);
  return std::max<double>(step, last) * (n + 1) / rows;
}

int split_of(Dialect d, const Range& r, int64_t parts, const EvenSplit& even,
             Cuts cuts, std::vector<Ref> walked, const Distribution* used,
             Split* out) {
  out->skew = cuts.skew;
  // NULLs are no range: the first partition reads them all.
  if (used != nullptr &&
      used->null_share * static_cast<double>(parts) > kEvenEnough) {
    Ref share =
        Ref::steal(PyLong_FromDouble(std::round(used->null_share * 100)));
    if (!share ||
        add_note(&out->notes,
                 Ref::steal(PyUnicode_FromFormat(
                     "About %S%% of the rows have NULL in column %R: the "
                     "first partition reads them all.",
                     share.get(), r.column))) < 0) {
      return -1;
    }
  }
  if (cuts.even && even.stride && !r.conditions_only) {
    out->stride = true;
    out->partitions = parts;
    return 0;
  }
  if (cuts.even) tidy_cuts(&cuts.at, r.axis, r.lo, r.hi, parts, nullptr);
  std::vector<Ref> values = std::move(walked);
  if (values.empty()) {
    for (int64_t c : cuts.at) {
      Ref v = from_axis(c, r.min_value);
      if (!v) return -1;
      values.push_back(std::move(v));
    }
  }
  if (values.empty()) {
    out->skew = -1;  // one partition
    return 0;
  }
  out->predicates = conditions(d, r.column, values);
  if (!out->predicates) return -1;
  out->partitions = static_cast<int64_t>(values.size()) + 1;
  return 0;
}

}  // namespace vyn::read_plan
