// passes.cpp: the passes over a column that tell the split where its rows
// fall, each sending its statements (statements.cpp) and reading what
// they return.
#include "compute/read_plan/passes.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "compute/catalog/adapter_calls.h"
#include "compute/read_plan/statements.h"

namespace vyn::read_plan {
namespace {

// A number cell of a counting statement (None: 0); -1 with an error set.
int count_cell(PyObject* row, Py_ssize_t i, double* out) noexcept {
  Ref cell = catalog::item_at(row, i);
  if (!cell) return -1;
  *out = cell.get() == Py_None ? 0 : PyFloat_AsDouble(cell.get());
  if (*out == -1 && PyErr_Occurred()) return -1;
  if (!std::isfinite(*out) || *out < 0) *out = 0;
  return 0;
}

// Tiles per partition asked for: each cut's place is then known to an
// eighth of a partition.
constexpr int64_t kTilesPerPartition = 8;
// Sampled rows a partition, where the table is larger, and in all: at
// 256 partitions a sort of 524,288 rows made MariaDB examine 9 times the
// rows of a count(*) (its handler reads; about 8 a sorted row) and took
// PostgreSQL 3.6 times a count(*).
constexpr double kRowsPerPartition = 2048;
constexpr double kFewestPerPartition = 512;
constexpr double kMostSampled = 65536;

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
  const double wanted = sampled_rows(parts);
  const double fraction = estimated > 2 * wanted ? wanted / estimated : 1;
  Ref rows = rq.optional_rows(tiles_statement(
      rq.dialect, rq.schema, rq.table, r.column, count,
      r.axis != AxisKind::kInteger, fraction, !r.ends_known, rq.where.get()));
  if (!rows) return PyErr_Occurred() ? -1 : 0;
  std::vector<std::pair<int64_t, double>> tiles;  // (smallest value, rows)
  double nulls = 0;
  int64_t largest = INT64_MIN;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PySequence_Fast_GET_SIZE(rows.get()) != n) return 0;  // changed
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(rows.get(), i));
    Ref v = catalog::item_at(row.get(), 0);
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
      Ref top = catalog::item_at(row.get(), 2);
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

}  // namespace

double sampled_rows(int64_t parts) noexcept {
  const double n = static_cast<double>(parts);
  return n *
         std::clamp(kMostSampled / n, kFewestPerPartition, kRowsPerPartition);
}

int tiles(Request& rq, const Range& r, int64_t parts, double estimated,
          Distribution* d, double* total) {
  Range probe = r;
  return tile_distribution(rq, &probe, parts, estimated, d, total);
}

int tiles_and_ends(Request& rq, Range* r, int64_t parts, double estimated,
                   Distribution* d, double* total) {
  r->ends_known = false;
  return tile_distribution(rq, r, parts, estimated, d, total);
}

int count_ranges(Request& rq, const Range& r, const std::vector<Ref>& cuts,
                 double* total, std::vector<double>* ranges) {
  Ref row = rq.optional_row(count_statement(rq.dialect, rq.schema, rq.table,
                                            r.column, cuts, rq.where.get()));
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

int walk(Request& rq, const Range& r, int64_t parts, int64_t step,
         std::vector<Ref>* values, bool within) {
  Ref from = Ref::borrow(r.min_value);
  int64_t previous = r.lo;
  for (int64_t i = 1; i < parts; ++i) {
    Ref row =
        rq.first_row(walk_statement(rq.dialect, rq.schema, rq.table, r.column,
                                    from.get(), step, rq.where.get()));
    if (!row) return PyErr_Occurred() ? -1 : 0;  // past the last row
    Ref v = catalog::item_at(row.get(), 0);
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

}  // namespace vyn::read_plan
