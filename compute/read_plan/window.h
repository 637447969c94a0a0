// window.h: windowed reads, since <= column < until (either end open):
// the checks of the window's values, and its split into conditions.
//
// A window plan is always conditions ("predicates"): Spark's strides
// leave their first and last partitions open-ended, which would read
// rows outside the window.  The first condition starts at since and the
// last ends at until (where given); none takes NULLs, which lie in no
// window.  A read with `where` (the caller's condition) is split here too,
// with or without a window; without one, the first condition takes the
// NULLs.
#pragma once

#include <cstdint>

#include "compute/read_plan/choice.h"
#include "compute/read_plan/request.h"
#include "compute/read_plan/split.h"

namespace vyn::read_plan {

struct Window {
  PyObject* since = nullptr;  // borrowed (plan_read's arguments); null: open
  PyObject* until = nullptr;
  bool active() const noexcept { return since != nullptr || until != nullptr; }
};

// Checks the arguments themselves: each an int, a datetime.date or a
// datetime.datetime (or None), both of one kind and form, since before
// until.  0, or -1 with TypeError or ValueError set.
int check_window_arguments(const Window& w) noexcept;

// Checks that the values are of the column's kind (and, once MIN is
// known, `like`, of its form: an aware datetime for a column that loads
// aware ones, else a naive one).  0, or -1 with VynRuntimeError set.
int check_window_values(const Request& rq, const Column& c, const Window& w,
                        PyObject* like) noexcept;

// The one condition of the whole window (a plan of one partition).
Ref window_condition(Dialect d, PyObject* column, const Window& w) noexcept;

// The share of all rows that the distribution puts in [lo, hi].
double window_share(const Distribution& dist, int64_t lo, int64_t hi) noexcept;

// Splits the range [MIN, MAX] found inside the window into about `parts`
// conditions: equal widths while their estimated balance (with dist) is
// within 1.25x of the mean, else the window's quantiles.  Without dist, a
// key whose `counted` rows (>= 0: counted) are spread thinner than 1.25
// rows per value is walked along its index inside the window, as
// split_range walks a whole key.  0, or -1 with an error set;
// std::bad_alloc may escape.
int split_window(Request& rq, const Range& r, const Distribution* dist,
                 double counted, int64_t parts, const Window& w, Split* out);

}  // namespace vyn::read_plan
