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
constexpr double kStrideLoss = 1.05;
// Why a pass ran where the column has no statistics the planner can use.
constexpr char kNoStatistics[] = "No statistics could be used";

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

// A number cell of a counting statement (None: 0); -1 with an error set.
int count_cell(PyObject* row, Py_ssize_t i, double* out) noexcept {
  Ref cell = partitioning::item_at(row, i);
  if (!cell) return -1;
  *out = cell.get() == Py_None ? 0 : PyFloat_AsDouble(cell.get());
  if (*out == -1 && PyErr_Occurred()) return -1;
  if (!std::isfinite(*out) || *out < 0) *out = 0;
  return 0;
}

// The table's rows and those of each range that the cut values make, from
// one pass (count_statement): 1 with *total and *ranges set, 0 where the
// statement failed or gave nothing, -1 with an error set.
int count_ranges(Request& rq, const Range& r, const std::vector<Ref>& cuts,
                 double* total, std::vector<double>* ranges) {
  Ref row = rq.optional_row(
      count_statement(rq.dialect, rq.schema, rq.table, r.column, cuts));
  if (!row) return PyErr_Occurred() ? -1 : 0;
  if (count_cell(row.get(), 0, total) < 0) {
    rq.wrap_failure();
    return -1;
  }
  ranges->clear();
  double previous = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    double below;
    if (count_cell(row.get(), static_cast<Py_ssize_t>(i) + 1, &below) < 0) {
      rq.wrap_failure();
      return -1;
    }
    below = std::clamp(below, previous, *total);
    ranges->push_back(below - previous);
    previous = below;
  }
  ranges->push_back(*total - previous);
  return *total > 0 ? 1 : 0;
}

double largest_over_mean(const std::vector<double>& ranges, double total) {
  if (ranges.empty() || !(total > 0)) return -1;
  const double largest = *std::max_element(ranges.begin(), ranges.end());
  return largest * static_cast<double>(ranges.size()) / total;
}

// Tiles per partition asked for: each cut's place is then known to an
// eighth of a partition.
constexpr int64_t kTilesPerPartition = 8;
// Sampled rows per tile, where the table is larger: a partition's share is
// then known to about 2% (8 tiles of 256 rows), and the pass sorts
// num_partitions * 2,048 rows, not the table.
constexpr double kRowsPerTile = 256;

// The column's distribution from one pass (tiles_statement): tiles of
// equal rows in the column's order, each known by its smallest value.  A
// value that starts several tiles in a row fills all but the last of them
// (a heavy value, with their rows); the rest of each tile's rows spread
// from its smallest value to the next tile's; all-NULL tiles are NULLs.
// A table estimated at many more rows than the tiles need is sampled.
// 1 with *d and *total (the rows, -1 for a sample) set, 0 where the
// statement failed or told nothing, -1 with an error set.
int tile_distribution(Request& rq, Range* range, int64_t parts,
                      double estimated, Distribution* d, double* total) {
  const Range& r = *range;
  const int64_t count = parts * kTilesPerPartition;
  const double wanted = static_cast<double>(count) * kRowsPerTile;
  const double fraction = estimated > 2 * wanted ? wanted / estimated : 1;
  Ref rows = rq.optional_rows(
      tiles_statement(rq.dialect, rq.schema, rq.table, r.column, count,
                      r.axis != AxisKind::kInteger, fraction, !r.ends_known));
  if (!rows) return PyErr_Occurred() ? -1 : 0;
  std::vector<std::pair<int64_t, double>> tiles;  // (smallest value, rows)
  double nulls = 0;
  int64_t largest = INT64_MIN;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PySequence_Fast_GET_SIZE(rows.get()) != n) return 0;  // changed
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(rows.get(), i));
    Ref v = partitioning::item_at(row.get(), 0);
    double count;
    if (!v || count_cell(row.get(), 1, &count) < 0) {
      rq.wrap_failure();
      return -1;
    }
    AxisKind axis;
    int64_t at = 0;
    const int placed = v.get() == Py_None ? 0 : to_axis(v.get(), &axis, &at);
    if (placed < 0) return -1;
    if (placed == 0 || axis != r.axis) {
      nulls += count;
      continue;
    }
    if (!tiles.empty() && at < tiles.back().first) {
      return 0;  // not in order: nothing to go by
    }
    tiles.emplace_back(at, count);
    if (!r.ends_known) {
      Ref top = partitioning::item_at(row.get(), 2);
      if (!top) {
        rq.wrap_failure();
        return -1;
      }
      AxisKind top_axis;
      int64_t high = 0;
      const int got = to_axis(top.get(), &top_axis, &high);
      if (got < 0) return -1;
      if (got == 0 || top_axis != r.axis || high < at) return 0;
      largest = std::max(largest, high);
    }
  }
  if (tiles.empty()) return 0;
  if (!r.ends_known) {
    if (tiles.front().first >= largest) return 0;  // one value
    range->lo = tiles.front().first;
    range->hi = largest;
    range->ends_known = true;
  }
  for (auto& t : tiles) t.first = std::clamp(t.first, r.lo, r.hi);
  double sampled = nulls;
  for (const auto& t : tiles) sampled += t.second;
  if (!(sampled > 0)) return 0;
  // The shares of a sample are those of the table; its rows are not.
  *total = fraction < 1 ? -1 : sampled;
  *d = Distribution();
  d->null_share = nulls / sampled;
  double spread = 0;  // rows between the bounds so far
  std::vector<double> below;
  for (size_t i = 0; i < tiles.size(); ++i) {
    const auto [at, count] = tiles[i];
    const bool repeated = i + 1 < tiles.size() && tiles[i + 1].first == at;
    if (repeated) {
      if (!d->values.empty() && d->values.back().first == at) {
        d->values.back().second += count / sampled;
      } else {
        d->values.emplace_back(static_cast<double>(at), count / sampled);
      }
      continue;
    }
    if (d->bounds.empty() || static_cast<double>(at) > d->bounds.back()) {
      d->bounds.push_back(static_cast<double>(at));
      below.push_back(spread);
    }
    spread += count;
    d->points.push_back(at);
  }
  if (static_cast<double>(r.hi) > d->bounds.back()) {
    d->bounds.push_back(static_cast<double>(r.hi));
    below.push_back(spread);
  } else {
    below.back() = spread;
  }
  d->points.push_back(r.hi);
  d->histogram_share = spread / sampled;
  for (double b : below) d->cumulative.push_back(spread > 0 ? b / spread : 0);
  if (d->bounds.size() < 2) {
    d->bounds.clear();
    d->cumulative.clear();
  }
  d->resolution = static_cast<double>(n);
  d->settle();
  return 1;
}

int add_note(std::vector<Ref>* notes, Ref note) {
  if (!note) return -1;
  notes->push_back(std::move(note));
  return 0;
}

}  // namespace

// Steps of `step` rows along the key from r's MIN, one statement each,
// until the end of the table, or (within) until a step passes r.hi; the cut
// values go to *values.  0 or -1.
int walk(Request& rq, const Range& r, int64_t parts, int64_t step,
         std::vector<Ref>* values, bool within) {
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
    if (within && at > r.hi) return 0;
    values->push_back(Ref::borrow(v.get()));
    from = std::move(v);
    previous = at;
  }
  return 0;
}

int split_range(Request& rq, const Range& r, const Distribution* dist,
                double rows, int64_t parts, Split* out, Pass pass) {
  std::vector<int64_t> strides;
  if (r.axis == AxisKind::kInteger &&
      spark_quotes_column(rq.dialect, r.column) &&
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
  const bool stride_ok = !strides.empty();
  const std::vector<int64_t> even =
      stride_ok ? std::move(strides) : equal_cuts(r.lo, r.hi, parts);
  std::vector<int64_t> cuts = even;
  std::vector<Ref> values;  // the cuts as column values, when counted
  bool use_even = true;
  const bool walkable = facts(rq.dialect).counts_along_index;
  // The even split where the distribution finds it even enough, else the
  // cuts at its quantiles.
  auto cut_by = [&](const Distribution& d) {
    out->skew = estimated_skew(d, even);
    use_even = out->skew <= kEvenEnough;
    cuts = even;
    if (use_even) return;
    cuts = quantile_cuts(d, r.lo, r.hi, parts);
    tidy_cuts(&cuts, r.axis, r.lo, r.hi, parts, &d);
    out->skew = estimated_skew(d, cuts);
  };
  // The distribution of one pass over the column, where the statistics
  // cannot give the cuts; why, for the note.  1, 0 (no such pass), -1.
  Distribution tiled;
  const Distribution* used = dist;
  int tiles = 0;
  auto pass_note = [&](PyObject* reason) {
    return add_note(&out->notes, Ref::steal(PyUnicode_FromFormat(
                                     "%U: the cuts of column %R were taken "
                                     "from one pass over it.",
                                     reason, r.column)));
  };
  auto from_tiles = [&](PyObject* why) -> int {
    Ref reason = Ref::steal(why);
    if (!reason && PyErr_Occurred()) return -1;
    if (pass == Pass::kTaken) return 0;
    double total = -1;
    Range probe = r;
    const int got = tile_distribution(
        rq, &probe, parts, rows > 0 ? rows : r.guessed_rows, &tiled, &total);
    if (got <= 0) return got;
    cut_by(tiled);
    used = &tiled;
    out->counted = total;
    if (!reason) return 1;
    return pass_note(reason.get()) < 0 ? -1 : 1;
  };
  if (dist != nullptr && pass == Pass::kTaken) {
    // The distribution of the pass taken already.
    cut_by(*dist);
    Ref reason = Ref::steal(PyUnicode_FromString(kNoStatistics));
    if (!reason || pass_note(reason.get()) < 0) return -1;
  } else if (dist != nullptr) {
    cut_by(*dist);
    // Cuts finer than the statistics' buckets lie where they cannot tell
    // how the rows fall, and a split they leave uneven or short may be
    // theirs: one pass over the column tells.
    // NULLs are one partition's whatever the cuts: no pass does better.
    const double wanted = static_cast<double>(parts);
    const double nulls = dist->null_share * wanted;
    const bool resolved =
        use_even || (static_cast<int64_t>(cuts.size()) + 1 == parts &&
                     out->skew <= std::max(kEvenEnough, 1.05 * nulls) &&
                     2 * wanted <= dist->resolution);
    // PostgreSQL keeps as many histogram buckets as the column's
    // statistics target (at most 10,000), which the note names.
    const long long target = std::min<long long>(10'000, 2 * parts);
    if (!resolved && walkable &&
        from_tiles(facts(rq.dialect).statistics == Kept::kPgStats &&
                           2 * wanted > dist->resolution
                       ? PyUnicode_FromFormat(
                             "The statistics tell about %d ranges of rows "
                             "apart, too few for %lld even partitions (ALTER "
                             "TABLE ... ALTER COLUMN ... SET STATISTICS %lld, "
                             "then ANALYZE, keeps enough)",
                             static_cast<int>(dist->resolution),
                             static_cast<long long>(parts), target)
                       : PyUnicode_FromFormat(
                             "The statistics tell about %d ranges of rows "
                             "apart, too few for %lld even partitions",
                             static_cast<int>(dist->resolution),
                             static_cast<long long>(parts))) < 0) {
      return -1;
    }
  } else if (walkable && (r.indexed || r.on_key) &&
             (tiles = from_tiles(nullptr)) != 0) {
    // A key without a histogram (MariaDB keeps none for a primary key):
    // one pass along it.
    if (tiles < 0) return -1;
  } else if (walkable && (r.indexed || r.on_key)) {
    // Where the server has no NTILE (MySQL before 8), one pass counts the
    // rows of each even range: even ones are kept, with the skew they
    // have; else the walk, by the rows counted, so that no estimate's
    // error falls to the last partition.
    std::vector<Ref> even_values;
    for (int64_t c : even) {
      Ref v = from_axis(c, r.min_value);
      if (!v) return -1;
      even_values.push_back(std::move(v));
    }
    double total = -1;
    std::vector<double> ranges;
    const int counted = count_ranges(rq, r, even_values, &total, &ranges);
    if (counted < 0) return -1;
    if (counted > 0) {
      rows = total;
      out->counted = total;
      out->skew = largest_over_mean(ranges, total);
    }
    const double sparse = (static_cast<double>(r.hi) - r.lo + 1) / rows;
    if (counted > 0 ? out->skew <= kEvenEnough
                    : r.on_key && rows > 0 && r.axis == AxisKind::kInteger &&
                          sparse <= kEvenEnough) {
      if (counted == 0) out->skew = std::max(1.0, sparse);
    } else if (rows > 0) {
      use_even = false;
      cuts.clear();
      const int64_t step =
          std::max<int64_t>(1, std::llround(rows / static_cast<double>(parts)));
      if (walk(rq, r, parts, step, &values, false) < 0) return -1;
      const double found = static_cast<double>(values.size());
      const double last = std::max(0.0, rows - found * step);
      out->skew = std::max<double>(step, last) * (found + 1) / rows;
    } else {
      out->skew = -1;
    }
  } else if (walkable && from_tiles(PyUnicode_FromString(kNoStatistics)) < 0) {
    return -1;
  }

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

int tiles_and_ends(Request& rq, Range* r, int64_t parts, double estimated,
                   Distribution* d, double* total) {
  r->ends_known = false;
  return tile_distribution(rq, r, parts, estimated, d, total);
}

}  // namespace vyn::read_plan
