// stage_split.cpp: the split stage: the partition count for a window's
// rows, the cuts (split.cpp, window.cpp), and the plan's method, bounds
// and conditions from them.
#include "compute/partitioning/adapter_calls.h"
#include "compute/read_plan/plan_names.h"
#include "compute/read_plan/plan_state.h"

namespace vyn::read_plan {

namespace pt = partitioning;

Step split(PlanState& s) {
  Request& rq = s.rq;
  Plan& p = s.p;
  const Window& window = s.o.window;
  PyObject* column = p.column.name.get();
  const PlanNames& pn = plan_names();
  const Range& range = s.range;
  const Distribution& dist = s.dist;
  const bool have_dist = s.have_dist;
  double& rows = s.rows;
  int64_t& parts = s.parts;
  Split split;
  if (window.active()) {
    // The rows inside the window: the statistics' share of them, else (a
    // key the server walks) a count along its index, else unknown (the
    // table's).
    double inside = rows, counted = -1;
    const bool walkable = facts(rq.dialect).counts_along_index;
    if (have_dist && rows >= 0) {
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
    if (split_window(rq, range, have_dist ? &dist : nullptr, counted, parts,
                     window, &split) < 0) {
      return Step::kError;
    }
  } else if (split_range(rq, range,
                         have_dist    ? &dist
                         : s.tiled_ok ? &s.tiled
                                      : nullptr,
                         rows, parts, &split, s.pass) < 0) {
    return Step::kError;
  }
  if (s.tiled_ok && split.counted < 0) split.counted = s.tiled_rows;
  for (Ref& n : split.notes) p.notes.push_back(std::move(n));
  if (split.counted >= 0 && !s.set_rows(split.counted)) return Step::kError;
  if (split.partitions < parts &&
      note(&p, PyUnicode_FromFormat(
                   "%lld partitions instead of %lld: no more cuts fall "
                   "between the values of column %R.",
                   static_cast<long long>(split.partitions),
                   static_cast<long long>(parts), column)) < 0) {
    return Step::kError;
  }
  if (split.partitions == 1) return Step::kDone;
  p.method = split.stride ? pn.stride : pn.predicates;
  p.num_partitions = split.partitions;
  p.predicates = std::move(split.predicates);
  p.estimated_skew = split.skew;
  p.lower_bound = std::move(s.min_value);
  p.upper_bound = std::move(s.max_value);
  return Step::kDone;
}

}  // namespace vyn::read_plan
