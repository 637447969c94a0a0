// stage_split.cpp: the split stage: the passes over the column that the
// statistics leave to take (passes.h), the cuts from what they return
// (split.h, window.h), and the plan's method, bounds and conditions.
#include <algorithm>
#include <vector>

#include "compute/catalog/adapter_calls.h"
#include "compute/read_plan/passes.h"
#include "compute/read_plan/plan_names.h"
#include "compute/read_plan/plan_state.h"
#include "compute/read_plan/statements.h"

namespace vyn::read_plan {
namespace {

namespace pt = catalog;

int add_note(std::vector<Ref>* notes, Ref note) {
  if (!note) return -1;
  notes->push_back(std::move(note));
  return 0;
}

// Splits the range into about `parts` partitions (more than one).  dist is
// the column's distribution, or null where the database keeps none; rows
// the table's estimated rows (< 0: unknown).  Where the statistics cannot
// give the cuts, or there are none, one NTILE pass over the column (unless
// taken already: pass); on a key where that fails, one pass counting the
// rows of the even ranges, then steps along its index.  0, or -1 with an
// error set; std::bad_alloc may escape.  A split into one partition
// leaves out->partitions at 1.
int split_column(Request& rq, const Range& r, const Distribution* dist,
                 double rows, int64_t parts, Split* out, Pass pass) {
  const EvenSplit even = even_split(rq.dialect, r, parts);
  Cuts cuts;
  cuts.at = even.cuts;
  std::vector<Ref> walked;  // the cuts as column values, when walked
  const bool passes = facts(rq.dialect).counts_along_index;
  // The distribution of one pass over the column, where the statistics
  // cannot give the cuts; why, for the note.  1, 0 (no such pass), -1.
  Distribution tiled;
  const Distribution* used = dist;
  auto tile_pass = [&](PyObject* why) -> int {
    Ref reason = Ref::steal(why);
    if (!reason && PyErr_Occurred()) return -1;
    if (pass == Pass::kTaken) return 0;
    double total = -1;
    const int got =
        tiles(rq, r, parts, rows > 0 ? rows : r.guessed_rows, &tiled, &total);
    if (got <= 0) return got;
    cuts = cuts_by(tiled, r, parts, even);
    used = &tiled;
    out->counted = total;
    if (!reason) return 1;
    return add_note(&out->notes,
                    Ref::steal(pass_note(reason.get(), r.column))) < 0
               ? -1
               : 1;
  };
  int tiled_cuts = 0;
  if (dist != nullptr && pass == Pass::kTaken) {
    // The distribution of the pass taken already.
    cuts = cuts_by(*dist, r, parts, even);
    Ref reason = Ref::steal(PyUnicode_FromString(kNoStatistics));
    if (!reason || add_note(&out->notes, Ref::steal(pass_note(reason.get(),
                                                              r.column))) < 0) {
      return -1;
    }
  } else if (dist != nullptr) {
    cuts = cuts_by(*dist, r, parts, even);
    const double wanted = static_cast<double>(parts);
    // PostgreSQL keeps as many histogram buckets as the column's
    // statistics target (at most 10,000), which the note names.
    const long long target = std::min<long long>(10'000, 2 * parts);
    if (!statistics_resolve(*dist, cuts, parts) && passes &&
        tile_pass(facts(rq.dialect).statistics == Kept::kPgStats &&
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
  } else if (passes && (r.indexed || r.on_key) &&
             (tiled_cuts = tile_pass(nullptr)) != 0) {
    // A key without a histogram (MariaDB keeps none for a primary key):
    // one pass along it.
    if (tiled_cuts < 0) return -1;
  } else if (passes && (r.indexed || r.on_key)) {
    // Where the server has no NTILE (MySQL before 8), one pass counts the
    // rows of each even range: even ones are kept, with the skew they
    // have; else the walk, by the rows counted, so that no estimate's
    // error falls to the last partition.
    std::vector<Ref> even_values;
    for (int64_t c : even.cuts) {
      Ref v = from_axis(c, r.min_value);
      if (!v) return -1;
      even_values.push_back(std::move(v));
    }
    double total = -1;
    std::vector<double> ranges;
    const int counted = count_ranges(rq, r, even_values, &total, &ranges);
    if (counted < 0) return -1;
    if (counted > 0) out->counted = total;
    int64_t step = 0;
    cuts = key_cuts(r, parts, even, rows, counted > 0, total, ranges, &step);
    if (step > 0) {
      if (walk(rq, r, parts, step, &walked, false) < 0) return -1;
      cuts.skew = walked_skew(step, walked.size(), counted > 0 ? total : rows);
    }
  } else if (passes && tile_pass(PyUnicode_FromString(kNoStatistics)) < 0) {
    return -1;
  }
  return split_of(rq.dialect, r, parts, even, std::move(cuts),
                  std::move(walked), used, out);
}

}  // namespace

Step split(PlanState& s) {
  Request& rq = s.rq;
  Plan& p = s.p;
  const Window& window = s.o.window;
  PyObject* column = p.column.name.get();
  const PlanNames& pn = plan_names();
  s.range.conditions_only = s.conditions;
  const Range& range = s.range;
  const Distribution& dist = s.dist;
  const bool have_dist = s.have_dist;
  double& rows = s.rows;
  int64_t& parts = s.parts;
  Split split;
  // Statistics that list every value the column holds (no histogram
  // beside them), fewer than the partitions: no pass over the column can
  // cut finer, its longer key's tuple may.
  if (!window.active() && !rq.where && have_dist && dist.bounds.empty() &&
      !dist.values.empty() &&
      static_cast<int64_t>(dist.values.size()) < parts) {
    const Step t =
        tuple_ranges(s, static_cast<int64_t>(dist.values.size()), -1);
    if (t != Step::kGoOn) return t;
  }
  // So do MIN and MAX that leave room for fewer values than partitions
  // (the number line is whole numbers): the pass is skipped there too.
  const double room =
      static_cast<double>(range.hi) - static_cast<double>(range.lo) + 1;
  if (!window.active() && !rq.where && range.ends_known &&
      room < static_cast<double>(parts)) {
    const Step t = tuple_ranges(s, static_cast<int64_t>(room), -1);
    if (t != Step::kGoOn) return t;
  }
  if (window.active() || rq.where) {
    // The rows inside the window: the statistics' share of them, else (a
    // key the server walks) a count along its index, else unknown (the
    // table's).  With `where` they are counted already (the size stage),
    // and a column no index serves takes one pass inside it.
    double inside = rows, counted = -1;
    const bool walkable = facts(rq.dialect).counts_along_index;
    Distribution tiled;
    bool have_tiled = false;
    if (rq.where) {
      counted = rows;
      if (walkable && p.index == IndexRank::kNone) {
        // The pass reads the window's rows too, not all that `where`
        // selects (its tiles past the window's ends would pile up there).
        Ref where = Ref::borrow(rq.where.get());
        if (p.window_only) {
          rq.where = and_where(rq.dialect, p.window_only.get(), where.get());
          if (!rq.where) return Step::kError;
        }
        double total = -1;
        const int got = tiles(rq, range, parts, rows, &tiled, &total);
        rq.where = std::move(where);
        if (got < 0) return Step::kError;
        have_tiled = got > 0;
      }
    } else if (have_dist && rows >= 0) {
      inside = rows * window_share(dist, range.lo, range.hi);
    } else if (p.unique && walkable) {
      Ref row = rq.first_row(window_count_statement(
          rq.dialect, rq.schema, rq.table, p.window_only.get()));
      if (!row) return PyErr_Occurred() ? Step::kError : Step::kDone;
      Ref cell = pt::item_at(row.get(), 0);
      counted = cell ? PyFloat_AsDouble(cell.get()) : -1;
      if (!cell || (counted == -1 && PyErr_Occurred())) {
        rq.wrap_failure();
        return Step::kError;
      }
      inside = counted;
    }
    if (inside != rows && !s.set_rows(inside)) return Step::kError;
    parts = partitions_for(s.o, rows, rows >= 0 ? -1 : s.size.bytes);
    if (parts == 1) return Step::kDone;
    if (split_window(rq, range,
                     have_dist    ? &dist
                     : have_tiled ? &tiled
                                  : nullptr,
                     counted, parts, window, &split) < 0) {
      return Step::kError;
    }
  } else if (split_column(rq, range,
                          have_dist    ? &dist
                          : s.tiled_ok ? &s.tiled
                                       : nullptr,
                          rows, parts, &split, s.pass) < 0) {
    return Step::kError;
  }
  if (s.tiled_ok && split.counted < 0) split.counted = s.tiled_rows;
  if (!window.active() && !rq.where) {
    const Step t = tuple_ranges(s, split.partitions, split.skew);
    if (t != Step::kGoOn) return t;
  }
  for (Ref& n : split.notes) p.notes.push_back(std::move(n));
  if (split.counted >= 0 && !s.set_rows(split.counted)) return Step::kError;
  if (split.partitions < parts &&
      note(&p, fewer_note(split.partitions, parts, column)) < 0) {
    return Step::kError;
  }
  if (split.partitions == 1) return Step::kDone;
  p.method = split.stride ? pn.stride : pn.predicates;
  p.num_partitions = split.partitions;
  p.predicates = std::move(split.predicates);
  p.estimated_skew = split.skew;
  p.lower_bound = std::move(s.min_value);
  p.upper_bound = std::move(s.max_value);
  return unindexed_note(s) < 0 ? Step::kError : Step::kDone;
}

}  // namespace vyn::read_plan
