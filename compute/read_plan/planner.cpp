// planner.cpp: plan_read, which plans a parallel Spark read of one table
// as a series of stages over one plan state (plan_state.h).
//
// The stages, in order, and the statements each sends (statements.cpp has
// their text):
//   0. relation: what the table is (pg_class.relkind and the server's
//      counts of dead and changed rows; information_schema.TABLES), and of
//      a view the server's plan (EXPLAIN), which tells a simple one, read
//      through its table (stage_relation.cpp); a simple view's column is
//      checked by one more EXPLAIN after step 1;
//   1. columns and keys: the column listing; the indexes (elsewhere the
//      primary key) (stage_columns.cpp);
//   2. block ranges, where asked for or where a PostgreSQL snapshot has no
//      column to split: the pages of the tables read; in a snapshot, where
//      key ranges on the chosen column would read more than one scan, the
//      pages and the column's correlation (stage_blocks.cpp);
//   3. the window (since, until), and under MySQL's read lock the
//      statistics, read before the lock (here);
//   4. size: the size estimate, or with `where` a count of the rows it
//      selects (stage_size.cpp); where others inherit from the table, the
//      tree of them: a table partitioned by range or list is planned
//      partition by partition, each by these stages (stage_children.cpp;
//      in step 2 for block ranges);
//   5. bounds: MIN and MAX of the column where an index answers them
//      (where the driver cannot load them, the same statement once more,
//      its values left unloaded).  On a column no index serves, whose MIN
//      and MAX would scan the table, the column's statistics first: their
//      ends stand in for MIN and MAX while they still describe the table;
//      without any, the NTILE pass of 7 gives the ends too; else (stale
//      statistics, or a pass that told nothing) MIN and MAX after all
//      (stage_bounds.cpp);
//   5b. keys (text, uuid, decimal; integers past 64 bits): MIN and MAX
//      along the index, then the statistics' bounds (PostgreSQL) or one
//      pass taking the first row of each tile; done (stage_keys.cpp);
//   6. distribution: the column's statistics (unless read in 5), and on
//      MariaDB, where they end below MAX, one pass counting the rows past
//      them (stage_distribution.cpp);
//   7. split: one NTILE pass over the column where no statistics can be
//      used or they cannot resolve the cuts asked for; where that fails on
//      a key, one counting pass and at most num_partitions - 1 steps along
//      it (stage_split.cpp, split.cpp).
// In 5, 5b and 7, where the column's own cuts fall short and it leads a
// unique index of more columns: that index's columns, then one pass along
// the whole key, which gives the cuts instead (stage_keys.cpp).
// A step the dialect lacks is skipped; a table planned as one partition
// stops after step 4, an empty one after step 5.  At most num_partitions
// + 7 statements in all, and one more on MySQL where a name is quoted only
// under a UTF-8 client character set (Request::quotable), two more in a
// PostgreSQL snapshot (step 2); besides, step 0's (one, two of a view,
// three of a simple one) and, where the catalog's size is not the read's,
// one sample of the pages or one count in step 4.
#include <algorithm>
#include <cmath>
#include <new>

#include "compute/catalog/adapter_calls.h"
#include "compute/compat.h"
#include "compute/pyutil.h"
#include "compute/read_plan/module.h"
#include "compute/read_plan/plan_names.h"
#include "compute/read_plan/plan_object.h"
#include "compute/read_plan/plan_state.h"
#include "compute/read_plan/snapshot.h"
#include "compute/read_plan/statements.h"
#include "compute/state.h"

namespace vyn::read_plan {
namespace {

namespace pt = catalog;

// ---- arguments
// ---------------------------------------------------------------

[[gnu::cold, gnu::noinline]] int bad_argument(const char* name,
                                              const char* expected,
                                              PyObject* value) noexcept {
  PyErr_Format(PyExc_TypeError,
               "plan_read() argument '%s' must be %s, not %.200s", name,
               expected, Py_TYPE(value)->tp_name);
  return -1;
}

// A positive int argument (or None, as 0, when none_ok) into *out.
int count_argument(const char* name, PyObject* value, bool none_ok,
                   int64_t* out) noexcept {
  if (value == nullptr) return 0;
  if (none_ok && value == Py_None) {
    *out = 0;
    return 0;
  }
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    return bad_argument(name, none_ok ? "int or None" : "int", value);
  }
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) return -1;
  if (v < 1) {
    PyErr_Format(PyExc_ValueError,
                 "plan_read() argument '%s' must be at least 1, not %lld", name,
                 v);
    return -1;
  }
  *out = v;
  return 0;
}

int name_argument(const char* name, PyObject* value, bool none_ok) noexcept {
  if (none_ok && value == Py_None) return 0;
  if (!PyUnicode_Check(value)) {
    return bad_argument(name, none_ok ? "str or None" : "str", value);
  }
  if (PyUnicode_GET_LENGTH(value) == 0) {
    PyErr_Format(PyExc_ValueError,
                 "plan_read() argument '%s' must not be empty", name);
    return -1;
  }
  return 0;
}

int parse(PyObject* args, PyObject* kwargs, Request* rq, Options* o) noexcept {
  static const char* keywords[] = {
      "adapter",        "schema",         "table",
      "column",         "num_partitions", "rows_per_partition",
      "max_partitions", "snapshot",       "since",
      "until",          "where",          nullptr};
  PyObject *wanted = Py_None, *per_partition = nullptr, *most = nullptr;
  PyObject *since = Py_None, *until = Py_None;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "OOO|$OOOOOOOO:plan_read", const_cast<char**>(keywords),
          &rq->adapter, &rq->schema, &rq->table, &o->column, &wanted,
          &per_partition, &most, &o->snapshot, &since, &until, &o->where)) {
    return -1;
  }
  o->window.since = since == Py_None ? nullptr : since;
  o->window.until = until == Py_None ? nullptr : until;
  if (name_argument("schema", rq->schema, false) < 0 ||
      name_argument("table", rq->table, false) < 0 ||
      name_argument("column", o->column, true) < 0 ||
      name_argument("where", o->where, true) < 0 ||
      count_argument("num_partitions", wanted, true, &o->wanted) < 0 ||
      count_argument("rows_per_partition", per_partition, false,
                     &o->per_partition) < 0 ||
      count_argument("max_partitions", most, false, &o->most) < 0 ||
      check_window_arguments(o->window) < 0) {
    return -1;
  }
  return 0;
}

// ---- the plan
// ----------------------------------------------------------------

// Every condition of a read with `where` takes it too; a plan of one
// partition is the one condition `where`.  0 or -1.
int add_where(const Request& rq, Plan& p) noexcept {
  const PlanNames& pn = plan_names();
  if (p.method == pn.single) {
    p.method = pn.predicates;
    p.num_partitions = 1;
    p.estimated_skew = -1;
    p.predicates = Ref::steal(PyTuple_Pack(1, rq.where.get()));
    return p.predicates ? 0 : -1;
  }
  // The splits of such a read are all conditions (window.h).
  const Py_ssize_t n = PyTuple_GET_SIZE(p.predicates.get());
  Ref all = Ref::steal(PyTuple_New(n));
  if (!all) return -1;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref c = and_where(rq.dialect, PyTuple_GET_ITEM(p.predicates.get(), i),
                      rq.where.get());
    if (!c) return -1;
    PyTuple_SET_ITEM(all.get(), i, c.release());
  }
  p.predicates = std::move(all);
  return 0;
}

PyObject* finish(PyObject* module, const Request& rq, Plan& p) noexcept {
  const PlanNames& pn = plan_names();
  // A windowed read in one partition still reads the window only.
  if (p.window_only && p.method == pn.single) {
    p.method = pn.predicates;
    p.num_partitions = 1;
    p.estimated_skew = -1;
    p.predicates = Ref::steal(PyTuple_Pack(1, p.window_only.get()));
    if (!p.predicates) return nullptr;
  }
  if (rq.where && add_where(rq, p) < 0) return nullptr;
  Ref partitions = Ref::steal(PyLong_FromLongLong(p.num_partitions));
  if (!partitions) return nullptr;
  Ref skew;
  // Rows come whole: of r rows in n partitions, one reads ceil(r / n) at
  // least, which a distribution's shares (a tiny table's) can miss.
  if (p.estimated_skew >= 0 && p.estimated_rows && p.num_partitions > 1) {
    const double rows = PyLong_AsDouble(p.estimated_rows.get());
    if (rows == -1 && PyErr_Occurred()) return nullptr;
    const double mean = rows / static_cast<double>(p.num_partitions);
    if (rows >= 1) {
      p.estimated_skew = std::max(p.estimated_skew, std::ceil(mean) / mean);
    }
  }
  if (p.estimated_skew >= 0) {
    skew = Ref::steal(
        PyFloat_FromDouble(std::round(p.estimated_skew * 1000) / 1000));
    if (!skew) return nullptr;
  }
  const Kind kind = p.column.kind;
  PyObject* fields[kPlanFields] = {};
  fields[kTable] = p.table.get();
  fields[kColumn] = p.column.name.get();
  fields[kColumnType] = p.column.type.get();
  fields[kKind] = p.kind != nullptr        ? p.kind
                  : kind == Kind::kInteger ? pn.integer
                  : kind == Kind::kDate    ? pn.date
                  : kind == Kind::kKey     ? pn.key
                  : kind == Kind::kNone    ? nullptr
                                           : pn.timestamp;
  fields[kRule] = p.column.rule;
  fields[kMethod] = p.method;
  fields[kLowerBound] = p.lower_bound.get();
  fields[kUpperBound] = p.upper_bound.get();
  fields[kNumPartitions] = partitions.get();
  fields[kPredicates] = p.predicates.get();
  fields[kEstimatedRows] = p.estimated_rows.get();
  fields[kEstimatedSkew] = skew.get();
  Ref notes;
  if (!p.notes.empty()) {
    notes = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(p.notes.size())));
    if (!notes) return nullptr;
    for (size_t i = 0; i < p.notes.size(); ++i) {
      PyTuple_SET_ITEM(notes.get(), static_cast<Py_ssize_t>(i),
                       Ref::borrow(p.notes[i].get()).release());
    }
  }
  fields[kNotes] = notes.get();
  fields[kSessionStatement] = p.session;
  fields[kCustomSchema] = p.custom_schema.get();
  return plan_new(module_state(module)->plan_type, fields).release();
}

// The arguments, the dialect, the snapshot and the names.  0 or -1.
int start(PyObject* module, PyObject* args, PyObject* kwargs, PlanState& s) {
  const PlanNames& pn = plan_names();
  Request& rq = s.rq;
  Options& o = s.o;
  Plan& p = s.p;
  if (parse(args, kwargs, &rq, &o) < 0) return -1;
  Ref adapter_type = pt::adapter_type_of(rq.adapter);
  if (!adapter_type) {
    rq.wrap_failure();
    return -1;
  }
  const int known = dialect_of(adapter_type.get(), &rq.dialect);
  if (known < 0) return -1;
  if (known > 0) {
    rq.refuse(PyUnicode_FromFormat(
        "Read planning not supported for adapter type %R", adapter_type.get()));
    return -1;
  }
  p.method = pn.single;
  if (o.snapshot != Py_None) {
    if (snapshot_check(module, o.snapshot, rq) < 0) return -1;
    s.snapshot = Ref::borrow(o.snapshot);
    p.session = snapshot_session_statement(s.snapshot.get());
  }
  if (rq.check_names() < 0) return -1;
  if (o.where != Py_None) {
    rq.where = where_clause(rq.dialect, o.where);
    if (!rq.where) return -1;
  }
  p.table = Sql(rq.dialect).table(rq.schema, rq.table).build();
  // column="ctid" on PostgreSQL asks for block ranges (blocks.h).
  if (facts(rq.dialect).block_ranges && o.column != Py_None) {
    const int blocks = equals(o.column, pn.ctid);
    if (blocks < 0) return -1;
    s.blocks = blocks != 0;
  }
  if (s.blocks && o.window.active()) {
    rq.refuse(PyUnicode_FromString(
        "since and until need a column of values, not block ranges (ctid)"));
    return -1;
  }
  return p.table ? 0 : -1;
}

// The window: its one condition, for a plan of one partition.
Step window(PlanState& s) {
  Request& rq = s.rq;
  Plan& p = s.p;
  const Window& window = s.o.window;
  if (!window.active()) return Step::kGoOn;
  if (!p.column.name) {
    rq.refuse(PyUnicode_FromFormat(
        "since and until need a partition column: %U.%U has none that "
        "can be split",
        rq.schema, rq.table));
    return Step::kError;
  }
  if (p.column.kind == Kind::kKey) {
    rq.refuse(PyUnicode_FromFormat(
        "since and until need an integer, date or timestamp column: %R of "
        "%U.%U (%U) is not one",
        p.column.name.get(), rq.schema, rq.table, p.column.type.get()));
    return Step::kError;
  }
  if (check_window_values(rq, p.column, window, nullptr) < 0) {
    return Step::kError;
  }
  p.window_only = window_condition(rq.dialect, p.column.name.get(), window);
  return p.window_only ? Step::kGoOn : Step::kError;
}

// Under MySQL's LOCK TABLES the session reads only the locked tables (and
// information_schema): the statistics in mysql.* are read before the lock.
// A later plan in the same lock cannot read them at all.
Step lock(PlanState& s) {
  Request& rq = s.rq;
  if (!s.snapshot || !snapshot_locks(s.snapshot.get())) return Step::kGoOn;
  s.locked_out = snapshot_holds_lock(s.snapshot.get());
  // (Statistics tell nothing of the rows `where` selects.)
  if (PyObject* c = s.p.column.name.get(); c && !s.locked_out && !rq.where) {
    const Request::Catalog at = rq.catalog_of(c);
    s.early_statistics = rq.optional_row(statistics_statement(
        rq.dialect, at.schema, at.table, at.column, Py_None));
    if (!s.early_statistics && PyErr_Occurred()) return Step::kError;
    s.statistics_read = true;
  }
  return snapshot_lock(s.snapshot.get(), rq) < 0 ? Step::kError : Step::kGoOn;
}

constexpr Step (*kStages[])(PlanState&) = {
    relation, columns_and_keys, through_view, block_ranges, window, lock,
    size,     bounds,           key_ranges,   distribution, split,
};

// The stages in order, until one answers done.  0 or -1.
int run_stages(PlanState& s) {
  for (const auto stage : kStages) {
    const Step step = stage(s);
    if (step == Step::kError) return -1;
    if (step == Step::kDone) break;
  }
  return 0;
}

PyObject* plan(PyObject* module, PyObject* args, PyObject* kwargs) {
  PlanState s{};
  s.rq.globals = PyModule_GetDict(module);
  if (start(module, args, kwargs, s) < 0) return nullptr;
  if (run_stages(s) < 0) return nullptr;
  // The columns' load types last: the notes on the partitioning come first.
  for (Ref& n : s.p.load_notes) s.p.notes.push_back(std::move(n));
  return finish(module, s.rq, s.p);
}

}  // namespace

int plan_part(const PlanState& whole, PyObject* schema, PyObject* table,
              int64_t parts, bool leaf, PyObject* column, PyObject* inside,
              PlanState* out) {
  PlanState& s = *out;
  s.rq.globals = whole.rq.globals;
  s.rq.adapter = whole.rq.adapter;
  s.rq.schema = schema;
  s.rq.table = table;
  s.rq.dialect = whole.rq.dialect;
  s.rq.utf8_client = whole.rq.utf8_client;
  s.rq.where = inside ? where_clause(s.rq.dialect, inside)
                      : Ref::borrow(whole.rq.where.get());
  if (inside && !s.rq.where) return -1;
  s.o = whole.o;
  s.o.column = column;
  s.o.wanted = parts;
  s.snapshot = Ref::borrow(whole.snapshot.get());
  s.p.session = whole.p.session;
  s.p.method = plan_names().single;
  s.part = leaf;
  s.conditions = true;
  s.blocks = column == plan_names().ctid;
  s.p.table = Sql(s.rq.dialect).table(schema, table).build();
  if (!s.p.table) return -1;
  return run_stages(s);
}

bool PlanState::set_rows(double v) noexcept {
  rows = v;
  p.estimated_rows = Ref::steal(PyLong_FromDouble(std::round(v)));
  return static_cast<bool>(p.estimated_rows);
}

// The partition count: num_partitions (never more than the estimated
// rows), else one per rows_per_partition rows, at most max_partitions;
// unknown rows count as bytes / kAssumedRowBytes, or as a small table.
int64_t partitions_for(const Options& o, double rows, double bytes) noexcept {
  if (o.wanted > 0) {
    return rows >= 1 && rows < static_cast<double>(o.wanted)
               ? static_cast<int64_t>(std::ceil(rows))
               : o.wanted;
  }
  const double known = rows >= 0   ? rows
                       : bytes > 0 ? bytes / kAssumedRowBytes
                                   : 0;
  const double wanted = std::ceil(known / static_cast<double>(o.per_partition));
  if (!(wanted >= 1)) return 1;
  return wanted >= static_cast<double>(o.most) ? o.most
                                               : static_cast<int64_t>(wanted);
}

int note(Plan* p, PyObject* text) {
  if (text == nullptr) return -1;
  p->notes.push_back(Ref::steal(text));
  return 0;
}

AxisKind axis_of_kind(Kind kind) noexcept {
  return kind == Kind::kDate        ? AxisKind::kDays
         : kind == Kind::kTimestamp ? AxisKind::kMicros
                                    : AxisKind::kInteger;
}

const char plan_read_doc[] =
    "plan_read(adapter, schema, table, *, column=None, num_partitions=None,\n"
    "          rows_per_partition=1000000, max_partitions=256, snapshot=None,\n"
    "          since=None, until=None, where=None)\n"
    "--\n"
    "\n"
    "Plan a parallel Spark read of schema.table through the adapter.\n"
    "\n"
    "The names are plain names, quoted here for the adapter's dialect.\n"
    "The column is `column` when given, else the leading column of the\n"
    "primary key, of a unique index or of any other index (integers, dates\n"
    "and timestamps first, then text, uuid and decimal keys), then an\n"
    "integer id or *_id column, a date or timestamp column, or an integer\n"
    "column, in that order.  The partition count is\n"
    "num_partitions, or the estimated rows over rows_per_partition (at\n"
    "most max_partitions).  Partitions are balanced with the database's\n"
    "column statistics: equal strides when they are even enough, else\n"
    "conditions cut at the distribution's quantiles.  since and until limit\n"
    "the read to since <= column < until (either end open; values of the\n"
    "column's kind): such a plan is always conditions, none reading\n"
    "outside the window or NULLs.  where is the caller's own SQL condition\n"
    "(not parsed; it runs with the adapter's rights): every statement over\n"
    "the table's rows and every partition condition takes it, AND (where),\n"
    "and such a plan is always conditions.\n"
    "\n"
    "Returns:\n"
    "    A ReadPlan; plan.jdbc_kwargs(properties) are the keyword\n"
    "    arguments of spark.read.jdbc(url, plan.table, ...).  plan.notes\n"
    "    says where the plan falls short of what was asked or the\n"
    "    statistics of the table (unreadable, stale, too coarse), and what\n"
    "    to grant or run.  plan.custom_schema names the columns Spark's own\n"
    "    type mapping would fail on or change, with the type that loads\n"
    "    them (jdbc_kwargs passes it as customSchema; a note per column says\n"
    "    why).  Given an open read_snapshot() taken on the same\n"
    "    adapter, the statements run in it and plan.session_statement joins\n"
    "    each partition to it.\n"
    "\n"
    "Raises:\n"
    "    VynRuntimeError: the column or table is not found, the column\n"
    "        cannot be partitioned, or a statement failed (its error is the\n"
    "        __cause__).\n";

PyObject* plan_read(PyObject* module, PyObject* args,
                    PyObject* kwargs) noexcept {
  try {
    return plan(module, args, kwargs);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

}  // namespace vyn::read_plan
