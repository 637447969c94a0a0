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
#include <iterator>
#include <vector>

#include "compute/catalog/adapter_calls.h"
#include "compute/read_plan/passes.h"
#include "compute/read_plan/plan_names.h"
#include "compute/read_plan/plan_state.h"
#include "compute/read_plan/split.h"
#include "compute/read_plan/statements.h"

namespace vyn::read_plan {
namespace {

namespace pt = catalog;

// A whole key's pass samples kTupleSampledPerPartition rows a partition,
// at least kTupleSampledAtLeast: a partition's rows then vary by about
// 1/sqrt(256) = 6%, the largest of 256 at most 1.3 times the mean, and
// the sort stays small (65,536 rows at 256 partitions, whatever the
// table's size) against the one read of the table.
constexpr double kTupleSampledPerPartition = 256;
constexpr double kTupleSampledAtLeast = 16384;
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

// The share of the rows a pass samples for `parts` partitions (1: all).
double sampled_fraction(const PlanState& s, bool whole = false) noexcept {
  const double estimated = s.rows > 0 ? s.rows : s.guessed_rows();
  const double parts = static_cast<double>(s.parts);
  const double wanted =
      whole ? std::max(kTupleSampledAtLeast, kTupleSampledPerPartition * parts)
            : sampled_rows(s.parts);
  return estimated > 2 * wanted ? wanted / estimated : 1;
}

// One pass (the statement: key_tiles_statement's, or over `width` columns
// tuple_tiles_statement's): the first row of each tile, its rank giving
// the rows before its value (a tuple of the columns' where width > 1).  A
// value that starts several tiles (a heavy one) is one cut.  1 with *out
// set, 0 where the statement failed, -1.
int pass_cuts(PlanState& s, Ref statement, Py_ssize_t width, double fraction,
              KeyCuts* out) {
  Request& rq = s.rq;
  Ref rows = rq.optional_rows(std::move(statement));
  if (!rows) return PyErr_Occurred() ? -1 : 0;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.get());
  double seen = 0, previous_rank = 1;
  std::vector<double> sizes;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PySequence_Fast_GET_SIZE(rows.get()) != n) return 0;  // changed
    Ref row = Ref::borrow(PySequence_Fast_GET_ITEM(rows.get(), i));
    Ref v = width > 1 ? Ref::steal(PyTuple_New(width)) : Ref();
    bool null = false;
    for (Py_ssize_t c = 0; c < width; ++c) {
      if (width > 1 && !v) break;
      Ref cell = pt::item_at(row.get(), c);
      if (!cell) {
        v.reset();
        break;
      }
      null = null || cell.get() == Py_None;
      if (width == 1) {
        v = std::move(cell);
      } else {
        PyTuple_SET_ITEM(v.get(), c, cell.release());
      }
    }
    double rank = 0;
    if (!v || count_of(row.get(), width, &rank) < 0 ||
        count_of(row.get(), width + 1, &seen) < 0) {
      rq.wrap_failure();
      return -1;
    }
    if (null || rank <= previous_rank) continue;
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

// One condition per range of the cuts: below the first, each range
// between two, and from the last on; one(lower, upper) writes each (null
// for an open end).
template <typename One>
Ref ranges_of(const std::vector<Ref>& cuts, One one) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(cuts.size());
  Ref out = Ref::steal(PyTuple_New(n + 1));
  if (!out) return {};
  for (Py_ssize_t i = 0; i <= n; ++i) {
    PyObject* lower = i > 0 ? cuts[static_cast<size_t>(i - 1)].get() : nullptr;
    PyObject* upper = i < n ? cuts[static_cast<size_t>(i)].get() : nullptr;
    Ref text = one(lower, upper);
    if (!text) return {};
    PyTuple_SET_ITEM(out.get(), i, text.release());
  }
  return out;
}

// The conditions of the cuts, NULLs with the first.
Ref key_conditions(Dialect d, const Column& c, const std::vector<Ref>& cuts) {
  const KeyForm form = c.kind == Kind::kKey ? c.key : KeyForm::kNumber;
  return ranges_of(cuts, [&](PyObject* lower, PyObject* upper) {
    return condition(d, c.name.get(), lower, upper, true, &form);
  });
}

// ---- keys of several columns

// The whole key the plan's column leads: the first unique index (the
// primary key first) of two or more columns, all usable
// (tuple_key_statement) and of kinds the planner writes.  1 with *key and
// *names (the columns' names, joined) set, 0 for none, -1.
int whole_key(PlanState& s, std::vector<TupleColumn>* key, Ref* names) {
  Request& rq = s.rq;
  Ref rows =
      rq.optional_rows(tuple_key_statement(rq.dialect, rq.schema, rq.table));
  if (!rows) return PyErr_Occurred() ? -1 : 0;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.get());
  Ref index;        // the index whose columns are being read
  bool ok = false;  // so far
  Ref listed = Ref::steal(PyList_New(0));
  if (!listed) return -1;
  auto taken = [&]() {
    return ok && key->size() >= 2 && key->size() <= kTupleColumns;
  };
  for (Py_ssize_t i = 0; i <= n; ++i) {
    if (PySequence_Fast_GET_SIZE(rows.get()) != n) return 0;  // changed
    Ref row =
        i < n ? Ref::borrow(PySequence_Fast_GET_ITEM(rows.get(), i)) : Ref();
    Ref name = row ? pt::item_at(row.get(), 0) : Ref();
    Ref column = name ? pt::item_at(row.get(), 1) : Ref();
    Ref usable = column ? pt::item_at(row.get(), 2) : Ref();
    if (row && !usable) {
      rq.wrap_failure();
      return -1;
    }
    const bool same = row && index && same_name(name.get(), index.get());
    if (!same) {  // a new index (or the end): the last one done
      if (taken()) {
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        *names = comma ? Ref::steal(PyUnicode_Join(comma.get(), listed.get()))
                       : Ref();
        return *names ? 1 : -1;
      }
      if (!row) return 0;
      key->clear();
      if (PyList_SetSlice(listed.get(), 0, PY_SSIZE_T_MAX, nullptr) < 0) {
        return -1;
      }
      index = std::move(name);
      // It must be led by the plan's column.
      ok = same_name(column.get(), s.p.column.name.get());
    }
    const int is_usable = PyObject_IsTrue(usable.get());
    if (is_usable < 0) {
      rq.wrap_failure();
      return -1;
    }
    const Column* found = nullptr;
    for (const Column& c : s.columns) {
      if (same_name(c.name.get(), column.get())) found = &c;
    }
    ok = ok && is_usable && found != nullptr && found->kind != Kind::kNone;
    if (!ok) continue;
    // (s.columns is not changed while the plan is made: the names and
    // forms stay theirs.)
    key->push_back({found->name.get(), found->kind == Kind::kKey,
                    found->kind == Kind::kKey ? &found->key : nullptr});
    if (PyList_Append(listed.get(), found->name.get()) < 0) return -1;
  }
  return 0;
}

// The conditions of a whole key's cuts (tuples).
Ref tuple_conditions(Dialect d, const std::vector<TupleColumn>& key,
                     const std::vector<Ref>& cuts) {
  return ranges_of(cuts, [&](PyObject* lower, PyObject* upper) {
    return tuple_condition(d, key, lower, upper);
  });
}

// The plan of a key's cuts: `made` partitions, these conditions (null:
// an error is set), the largest `skew` times the mean; the column's MIN
// and MAX as its bounds.
Step take_cuts(PlanState& s, Ref predicates, int64_t made, double skew) {
  Plan& p = s.p;
  if (!predicates) {
    s.rq.wrap_failure();
    return Step::kError;
  }
  p.predicates = std::move(predicates);
  p.method = plan_names().predicates;
  p.num_partitions = made;
  p.estimated_skew = skew;
  p.lower_bound = std::move(s.min_value);
  p.upper_bound = std::move(s.max_value);
  return unindexed_note(s) < 0 ? Step::kError : Step::kDone;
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
  const size_t notes_before = p.notes.size();
  int got = statistics_cuts(s, &cuts, &why);
  if (got == 0) {
    cuts = KeyCuts();
    const double fraction = sampled_fraction(s);
    got = pass_cuts(s,
                    key_tiles_statement(rq.dialect, rq.schema, rq.table, column,
                                        s.parts, fraction),
                    1, fraction, &cuts);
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
  // Too few values, or too uneven, where the column leads a longer key:
  // that key's whole tuple (the notes on the column's own cuts go).
  std::vector<Ref> own_notes(
      std::make_move_iterator(p.notes.begin() + notes_before),
      std::make_move_iterator(p.notes.end()));
  p.notes.resize(notes_before);
  if (const Step t = tuple_ranges(s, made, cuts.skew); t != Step::kGoOn) {
    return t;
  }
  for (Ref& n : own_notes) p.notes.push_back(std::move(n));
  if (made < s.parts && note(&p, fewer_note(made, s.parts, column)) < 0) {
    return Step::kError;
  }
  p.kind = plan_names().key;
  if (made == 1) return Step::kDone;
  return take_cuts(s, key_conditions(rq.dialect, p.column, cuts.values), made,
                   cuts.skew);
}

Step tuple_ranges(PlanState& s, int64_t made, double skew) {
  Request& rq = s.rq;
  Plan& p = s.p;
  PyObject* column = p.column.name.get();
  if (p.unique || p.index == IndexRank::kNone || s.o.window.active() ||
      rq.where || p.column.rule == plan_names().given ||
      !facts(rq.dialect).counts_along_index ||
      (made >= s.parts && skew <= kEvenEnough)) {
    return Step::kGoOn;
  }
  std::vector<TupleColumn> key;
  Ref names;
  const int found = whole_key(s, &key, &names);
  if (found <= 0) return found < 0 ? Step::kError : Step::kGoOn;
  KeyCuts cuts;
  const double fraction = sampled_fraction(s, true);
  const int got =
      pass_cuts(s,
                tuple_tiles_statement(rq.dialect, rq.schema, rq.table, key,
                                      s.parts, fraction),
                static_cast<Py_ssize_t>(key.size()), fraction, &cuts);
  if (got <= 0) return got < 0 ? Step::kError : Step::kGoOn;
  const int64_t tuple_made = static_cast<int64_t>(cuts.values.size()) + 1;
  // Kept only where it cuts finer or more evenly than the column alone.
  if (tuple_made < made ||
      (tuple_made == made && !(cuts.skew >= 0 && cuts.skew < skew))) {
    return Step::kGoOn;
  }
  if (cuts.counted >= 0 && !s.set_rows(cuts.counted)) return Step::kError;
  Ref alone = Ref::steal(PyLong_FromLongLong(made));
  Ref largest = Ref::steal(PyFloat_FromDouble(std::round(skew * 100) / 100));
  Ref uneven = !largest ? Ref()
               : skew < 0
                   ? Ref::steal(PyUnicode_FromString(""))
                   : Ref::steal(PyUnicode_FromFormat(
                         ", the largest %R times the mean", largest.get()));
  if (!alone || !uneven ||
      note(&p, PyUnicode_FromFormat(
                   "Column %R alone gives %s%S partitions of %lld%U: the key "
                   "(%U) was cut on its whole tuple, by one pass along it.",
                   column, skew < 0 ? "at most " : "", alone.get(),
                   static_cast<long long>(s.parts), uneven.get(),
                   names.get())) < 0) {
    return Step::kError;
  }
  if (tuple_made < s.parts &&
      note(&p, fewer_note(tuple_made, s.parts, names.get())) < 0) {
    return Step::kError;
  }
  p.kind = plan_names().tuple;
  if (tuple_made == 1) return Step::kDone;
  return take_cuts(s, tuple_conditions(rq.dialect, key, cuts.values),
                   tuple_made, cuts.skew);
}

}  // namespace vyn::read_plan
