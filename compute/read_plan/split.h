// split.h: how a plan splits a column's range: Spark's equal strides,
// equal-width conditions, or conditions cut at the distribution's
// quantiles or at equal row steps along a key's index.  The cuts are pure
// functions of what the stages' statements returned; the passes that send
// them are in passes.h.
#pragma once

#include <cstdint>
#include <vector>

#include "compute/read_plan/axis.h"
#include "compute/read_plan/balance.h"
#include "compute/read_plan/dialect.h"

namespace vyn::read_plan {

struct Range {
  PyObject* column;     // borrowed, as are the values
  PyObject* min_value;  // MIN(column), its form that of every cut
  AxisKind axis;
  int64_t lo, hi;          // MIN and MAX on the number line, lo < hi
  bool on_key;             // the column's values are unique (a one-column key)
  bool indexed;            // an index serves range conditions on the column
  double guessed_rows;     // rows to size a sample by, where no estimate is
  bool ends_known = true;  // lo and hi are MIN and MAX (else: to be found)
  bool conditions_only = false;  // never Spark's strides
};

// Where the split's distribution comes from: the statistics (or none, and
// one pass over the column may be taken), or one pass taken already, which
// told (dist) or failed (no dist).
enum class Pass { kNotYet, kTaken };

struct Split {
  bool stride = false;  // Spark's strides over [MIN, MAX]
  int64_t partitions = 1;
  Ref predicates;       // for conditions: a tuple of SQL; else null
  double skew = -1;     // estimated largest partition over the mean; < 0: none
  double counted = -1;  // the table's rows, where the split counted them
  std::vector<Ref> notes;  // sentences for ReadPlan.notes
};

// A split whose largest estimated share is within this of the mean is even
// enough.
constexpr double kEvenEnough = 1.25;

// Why a pass ran where the column has no statistics the planner can use.
constexpr char kNoStatistics[] = "No statistics could be used";

// The even split into `parts`: Spark's strides where Spark quotes the
// column and they split the range well enough, else equal widths.
struct EvenSplit {
  std::vector<int64_t> cuts;
  bool stride = false;
};
EvenSplit even_split(Dialect d, const Range& r, int64_t parts);

// The cut points on the number line, and their estimated skew (< 0: not
// known); even: they are the even split's.
struct Cuts {
  std::vector<int64_t> at;
  double skew = -1;
  bool even = true;
};

// The even split where the distribution finds it even enough, else the
// cuts at its quantiles.
Cuts cuts_by(const Distribution& d, const Range& r, int64_t parts,
             const EvenSplit& even);

// Whether the statistics' cuts are as good as one pass over the column
// would make them: the even split, or all the cuts asked for, even enough
// (NULLs are one partition's whatever the cuts), and buckets finer than
// the partitions.
bool statistics_resolve(const Distribution& d, const Cuts& c, int64_t parts);

// The note on a pass taken where the statistics could not give the cuts,
// for the reason given (a new str, or null with an error set).
PyObject* pass_note(PyObject* reason, PyObject* column);

// The note on a split into fewer partitions than asked, where no more cuts
// fall between the column's values (a new str, or null with an error set).
PyObject* fewer_note(int64_t made, int64_t asked, PyObject* column);

// The split of a key without a distribution, from one pass counting the
// rows of the even ranges (counted > 0: *total rows, in `ranges`) or none
// (counted 0), the table's estimated `rows` otherwise: the even split kept,
// with its skew, or a walk along the key in steps of *step rows (> 0).
// Cannot fail.
Cuts key_cuts(const Range& r, int64_t parts, const EvenSplit& even, double rows,
              bool counted, double total, const std::vector<double>& ranges,
              int64_t* step);

// The skew of a walk in steps of `step` rows that found `found` cuts in a
// table of `rows` rows.
double walked_skew(int64_t step, size_t found, double rows) noexcept;

// *out from the cuts (or the cut values a walk found, when not empty):
// Spark's strides, conditions, or one partition; with the note on the
// NULLs where the distribution used (may be null) gives them more than a
// partition's share.  0, or -1 with an error set.
int split_of(Dialect d, const Range& r, int64_t parts, const EvenSplit& even,
             Cuts cuts, std::vector<Ref> walked, const Distribution* used,
             Split* out);

}  // namespace vyn::read_plan
