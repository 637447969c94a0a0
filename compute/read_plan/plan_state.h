// plan_state.h: what one plan_read call knows as its stages run (the
// arguments, the plan taking shape, the table's size, the notes), and the
// stages that fill it in, in order (planner.cpp runs them).
#pragma once

#include <cstdint>
#include <vector>

#include "compute/read_plan/balance.h"
#include "compute/read_plan/choice.h"
#include "compute/read_plan/request.h"
#include "compute/read_plan/split.h"
#include "compute/read_plan/statistics.h"
#include "compute/read_plan/window.h"

namespace vyn::read_plan {

// Bytes per row assumed when the catalog knows a table's size only.
constexpr double kAssumedRowBytes = 64;

// The arguments of plan_read.
struct Options {
  PyObject* column = Py_None;  // borrowed
  int64_t wanted = 0;          // num_partitions; 0 for None
  int64_t per_partition = 1'000'000;
  int64_t most = 256;
  PyObject* snapshot = Py_None;  // borrowed
  Window window;                 // borrowed values
  PyObject* where = Py_None;     // borrowed; the caller's SQL condition
};

// The plan as it takes shape; what it holds when a stage answers done (or
// the last has run) is the ReadPlan.
struct Plan {
  Ref table;
  Column column;                       // name null: none
  IndexRank index = IndexRank::kNone;  // the best index the column leads
  bool unique = false;         // an index keyed by the column alone is unique
  PyObject* method = nullptr;  // interned
  Ref lower_bound, upper_bound;
  int64_t num_partitions = 1;
  Ref predicates;
  Ref estimated_rows;
  double estimated_skew = -1;   // < 0: None
  std::vector<Ref> notes;       // of str, for ReadPlan.notes
  PyObject* session = nullptr;  // borrowed from the snapshot; null: none
  Ref window_only;  // a windowed read's one condition, for one partition
  PyObject* kind = nullptr;  // interned; set: the kind, whatever the column's
  Ref custom_schema;  // Spark's customSchema for the columns that need one
  std::vector<Ref> load_notes;  // of str: one per column in custom_schema
};

struct Size {
  double rows = -1, bytes = -1;  // < 0: unknown
  double analyzed = -1;          // rows when the statistics were taken
  bool heirs = false;            // other tables inherit from it (PostgreSQL)
};

struct PlanState {
  Request rq;
  Options o;
  Plan p;
  Ref snapshot;  // held: it must outlive the statements, which run Python
  bool blocks = false;          // column="ctid": block ranges asked for
  bool part = false;            // a partition of a table planned by them
  bool conditions = false;      // conditions even where strides would do
  std::vector<Column> columns;  // the table's, as the listing gives them
  Size size;
  double rows = -1;  // the estimate so far (< 0: unknown)
  int64_t parts = 1;
  // The statistics, where read before the bounds or the lock.
  Ref early_statistics;
  bool statistics_read = false;
  bool locked_out = false;  // a later plan in MySQL's lock: none readable
  Statistics st;
  // The bounds: MIN and MAX, or what stands in for them.
  Ref min_value, max_value;
  Distribution tiled;  // of the one pass taken in place of MIN and MAX
  double tiled_rows = -1;
  bool tiled_ok = false;
  Pass pass = Pass::kNotYet;
  Range range{};
  bool beyond_axis = false;  // integer MIN or MAX past 64 bits: a key split
  // What the server counts beside the catalog's estimate
  // (stage_relation.cpp); < 0: unknown.
  double dead_rows = -1, changed_rows = -1;  // PostgreSQL's
  double view_rows = -1;  // the server's estimate of a view's rows
  // The distribution the split goes by.
  Distribution dist;
  bool have_dist = false;

  // rows = v, and the plan's estimate with it; false with an error set.
  bool set_rows(double v) noexcept;
  double guessed_rows() const noexcept {
    return size.bytes > 0 ? size.bytes / kAssumedRowBytes : -1;
  }
};

// What a stage answers: go on to the next, the plan is done as it stands,
// or an error is set.
enum class Step { kGoOn, kDone, kError };

// Adds a note (a new str; null: an error is set).  0 or -1.
int note(Plan* p, PyObject* text);

// The partition count: num_partitions (never more than the estimated
// rows), else one per rows_per_partition rows, at most max_partitions;
// unknown rows count as bytes / kAssumedRowBytes, or as a small table.
int64_t partitions_for(const Options& o, double rows, double bytes) noexcept;

AxisKind axis_of_kind(Kind kind) noexcept;

// The rows `where` (and the window) selects, counted into s.size.rows:
// the catalog's size is the whole table's.  0 or -1.
int count_inside(PlanState& s) noexcept;
// The share of the rows that statistics of `analyzed` rows miss (0 where
// either is unknown).
double missed_share(double rows, double analyzed) noexcept;

// A plan of several partitions on a column no index serves says what that
// costs: each partition scans the table.  0 or -1.
int unindexed_note(PlanState& s);

// The stages, in the order plan_read runs them.  Each reads what those
// before it left in the state, sends the statements it needs and answers.

// What the table is: a view (simple or not), a system-versioned table
// (stage_relation.cpp).
Step relation(PlanState& s);
// A simple view's indexes are its table's, on the columns the view shows
// as they are (the listing's names): *indexes of the table, renamed.  0.
int view_indexes(Request& rq, const std::vector<Column>& columns,
                 std::vector<Index>* indexes);
// A simple view's column is indexed where the server's plan of its first
// row in the column's order reads an index (stage_relation.cpp).
Step through_view(PlanState& s);
// The size where the catalog's is not the read's: a view's estimate, the
// live rows of a table with many dead ones, a versioned table's current
// rows; with notes.  0 or -1.
int correct_size(PlanState& s);
// A view that is not simple gets few partitions, with a note.  0 or -1.
int view_partitions(PlanState& s);

// The columns and the indexes, and the column the plan splits on
// (stage_columns.cpp).
Step columns_and_keys(PlanState& s);
// Block ranges (ctid), where asked for or where a snapshot has no column
// to split (stage_blocks.cpp).
Step block_ranges(PlanState& s);
// The note on what a block plan reads (asked: column="ctid").  0 or -1.
int block_note(Plan* p, bool asked);
// The size estimate, and the partition count it gives (stage_size.cpp).
Step size(PlanState& s);
// After the size, where others inherit from the table: a table partitioned
// by range or list planned partition by partition, each by plan_part;
// else the size of them all (stage_children.cpp).
Step children(PlanState& s);
// As children(), from the rows of tree_statement (blocks.h), for a block
// plan (blocks: which goes on by itself where no condition confines).
Step children_of(PlanState& s, PyObject* tree_rows, bool blocks);
// The plan of one partition `table` of the table `whole` plans, in `parts`
// partitions (column: whole's, or None), as conditions; leaf: a table of
// no partitions of its own; inside (or null): the partition's condition,
// where its plan reads the whole table inside it (MariaDB's partitions are
// no tables).  0, or -1 with an error set.
int plan_part(const PlanState& whole, PyObject* schema, PyObject* table,
              int64_t parts, bool leaf, PyObject* column, PyObject* inside,
              PlanState* out);
// MIN and MAX, or the statistics' ends or one pass standing in for them
// (stage_bounds.cpp).
Step bounds(PlanState& s);
// A key (kKey, or integers past 64 bits) split by cuts the server returns
// (stage_keys.cpp); done once it has run.
Step key_ranges(PlanState& s);
// Where the plan's column (chosen, not given) leads a unique index of more
// columns and its own cuts made `made` partitions of those asked, the
// largest `skew` times the mean (< 0: unknown), too few or too uneven: the
// whole key cut on its tuple by one pass along it, where that cuts finer
// or more evenly (stage_keys.cpp).  kGoOn where it does not (the plan as
// it was), else kDone or kError.
Step tuple_ranges(PlanState& s, int64_t made, double skew);
// The column's distribution, from its statistics (stage_distribution.cpp).
Step distribution(PlanState& s);
// The cuts, and the plan's method and conditions (stage_split.cpp).
Step split(PlanState& s);

}  // namespace vyn::read_plan
