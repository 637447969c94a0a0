// planner.cpp: plan_read, which plans a parallel Spark read of one table.
//
// The statements, in order (statements.cpp has their text):
//   1. the column listing;  2. the primary key;  3. the size estimate;
//   4. MIN and MAX of the column;  5. the column's statistics;
//   6. at most num_partitions - 1 steps along a key, where nothing else
//      tells how its values spread.
// A step the dialect lacks is skipped; a small or empty table stops after
// step 3 or 4.  Errors of the adapter are reported as VynRuntimeError with
// the original as cause, except while reading statistics, which are
// optional (MariaDB's tables need a privilege).
#include <cmath>
#include <new>
#include <vector>

#include "compute/partitioning/adapter_calls.h"
#include "compute/partitioning/partitioning.h"
#include "compute/pyutil.h"
#include "compute/read_plan/axis.h"
#include "compute/read_plan/balance.h"
#include "compute/read_plan/module.h"
#include "compute/read_plan/plan_names.h"
#include "compute/read_plan/plan_object.h"
#include "compute/read_plan/statements.h"
#include "compute/read_plan/statistics.h"
#include "compute/state.h"

namespace vyn::read_plan {
namespace {

namespace pt = partitioning;

// A stride share up to this many times the mean is even enough.
constexpr double kEvenEnough = 1.25;
// Bytes per row assumed when the catalog knows a table's size only.
constexpr double kAssumedRowBytes = 64;

enum class Kind { kNone, kInteger, kDate, kTimestamp };

// ---- errors
// --------------------------------------------------------------------

[[gnu::cold, gnu::noinline]] PyObject* raise_plan_error(PyObject* globals,
                                                        PyObject* message) {
  if (message == nullptr) return nullptr;
  Ref held = Ref::steal(message);
  Ref error_class = lookup_global(globals, names().VynRuntimeError);
  if (!error_class) return nullptr;
  return raise_with_message(error_class.get(), held.get());
}

struct Request {
  PyObject* globals;  // borrowed; the module's namespace
  PyObject* adapter;  // borrowed, as are the names
  PyObject* schema;
  PyObject* table;
  Dialect dialect = Dialect::kPostgres;
  int statements = 0;

  // The pending Exception as the cause of VynRuntimeError("Failed to plan
  // the read of schema.table: <e>"); anything else is left as it is.
  [[gnu::cold, gnu::noinline]] void wrap_failure() const noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref e_type = Ref::steal(type), e = Ref::steal(value),
        tb = Ref::steal(traceback);
    if (tb) PyException_SetTraceback(e.get(), tb.get());
    Ref error_class = lookup_global(globals, names().VynRuntimeError);
    Ref text = error_class ? Ref::steal(PyObject_Str(e.get())) : Ref();
    Ref message = text ? Ref::steal(PyUnicode_FromFormat(
                             "Failed to plan the read of %U.%U: %U", schema,
                             table, text.get()))
                       : Ref();
    PyObject* arg = message.get();
    Ref wrapper = message ? Ref::steal(PyObject_Vectorcall(error_class.get(),
                                                           &arg, 1, nullptr))
                          : Ref();
    if (wrapper && !PyExceptionInstance_Check(wrapper.get())) {
      wrapper.reset();
      PyErr_SetString(PyExc_TypeError,
                      "exceptions must derive from BaseException");
    }
    if (!wrapper) {
      _PyErr_ChainExceptions(e_type.release(), e.release(), tb.release());
      return;
    }
    PyException_SetCause(wrapper.get(), Py_NewRef(e.get()));
    PyException_SetContext(wrapper.get(), e.release());
    PyObject* wrapper_type = Py_NewRef(Py_TYPE(wrapper.get()));
    PyErr_Restore(wrapper_type, wrapper.release(), nullptr);
  }

  // The rows of a statement's result as a list or tuple; null with the
  // error set (an adapter's error wrapped).
  Ref rows(Ref sql) noexcept {
    if (!sql) return {};
    ++statements;
    Ref answer = pt::execute_fetch(adapter, sql.get());
    Ref response, result;
    if (!answer || unpack_pair(answer.get(), &response, &result) < 0) {
      wrap_failure();
      return {};
    }
    Ref rows = Ref::steal(PyObject_GetAttr(result.get(), names().rows));
    Ref fast = rows ? Ref::steal(PySequence_Fast(
                          rows.get(), "the result's rows must be a sequence"))
                    : Ref();
    if (!fast) wrap_failure();
    return fast;
  }

  // The first row, or null: with an error set, or without one when there
  // is no row.
  Ref first_row(Ref sql) noexcept {
    Ref all = rows(std::move(sql));
    if (!all || PySequence_Fast_GET_SIZE(all.get()) == 0) return {};
    return Ref::borrow(PySequence_Fast_GET_ITEM(all.get(), 0));
  }

  // As first_row, for statements whose failure only leaves the plan
  // without what they would have told.
  Ref optional_row(Ref sql) noexcept {
    if (!sql) return {};
    Ref row = first_row(std::move(sql));
    if (!row && PyErr_Occurred()) {
      PyObject* cause = nullptr;
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
      // Only a wrapped Exception is dropped.
      if (v) cause = PyException_GetCause(v.get());
      Ref held = Ref::steal(cause);
      if (!held) PyErr_Restore(t.release(), v.release(), b.release());
    }
    return row;
  }
};

// ---- column choice
// -------------------------------------------------------------

int contains(PyObject* text, PyObject* marker) noexcept {
  return PyUnicode_Contains(text, marker);
}

// The kind of values a type holds, by its name; -1 with an error set.
int kind_of(PyObject* type, Kind* kind) noexcept {
  *kind = Kind::kNone;
  if (!PyUnicode_Check(type)) return 0;
  const PlanNames& pn = plan_names();
  Ref up = upper(type);
  if (!up) return -1;
  for (PyObject* marker : {pn.marker_INTERVAL, pn.marker_POINT, pn.marker_RANGE,
                           pn.marker_ARRAY, pn.marker_GENERIC}) {
    const int found = contains(up.get(), marker);
    if (found != 0) return found < 0 ? -1 : 0;
  }
  PyObject* arg = type;
  Ref temporal = Ref::steal(pt::is_timestamp_type(nullptr, &arg));
  if (!temporal) return -1;
  if (temporal.get() == Py_True) {
    const int ts = contains(up.get(), names().marker_TIMESTAMP);
    const int dt = ts == 0 ? contains(up.get(), names().marker_DATETIME) : 0;
    if (ts < 0 || dt < 0) return -1;
    *kind = (ts || dt) ? Kind::kTimestamp : Kind::kDate;
    return 0;
  }
  Ref integer = Ref::steal(pt::is_integer_type(nullptr, &arg));
  if (!integer) return -1;
  if (integer.get() == Py_True) *kind = Kind::kInteger;
  return 0;
}

// name.lower() == "id" or name.lower().endswith("_id"): 1, 0 or -1.
int identifier_name(PyObject* name) noexcept {
  if (!PyUnicode_Check(name)) return 0;
  Ref lowered = lower(name);
  if (!lowered) return -1;
  if (!PyUnicode_Check(lowered.get())) return 0;
  const int id = PyUnicode_Compare(lowered.get(), names().id);
  if (id == -1 && PyErr_Occurred()) return -1;
  if (id == 0) return 1;
  return static_cast<int>(PyUnicode_Tailmatch(
      lowered.get(), names().underscore_id, 0, PY_SSIZE_T_MAX, 1));
}

struct Choice {
  PyObject* name = nullptr;  // borrowed from the listing
  PyObject* type = nullptr;  // borrowed from the listing
  Kind kind = Kind::kNone;
  PyObject* rule = nullptr;  // interned
};

struct Column {
  PyObject* name;  // borrowed from the listing
  PyObject* type;
  Kind kind;
};

// The listing's (name, type) rows; -1 with an error set.
int read_listing(PyObject* rows, std::vector<Column>* out) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = PySequence_Fast_GET_ITEM(rows, i);
    Ref name = pt::item_at(row, 0);
    Ref type = name ? pt::item_at(row, 1) : Ref();
    if (!type) return -1;
    Column c{PySequence_Fast_GET_ITEM(rows, i), nullptr, Kind::kNone};
    // Borrowed from the row, which the listing keeps alive.
    c.name = name.get();
    c.type = type.get();
    if (kind_of(c.type, &c.kind) < 0) return -1;
    out->push_back(c);
  }
  return 0;
}

// ---- arguments
// -------------------------------------------------------------------

[[gnu::cold, gnu::noinline]] int bad_argument(const char* name,
                                              const char* expected,
                                              PyObject* value) noexcept {
  PyErr_Format(PyExc_TypeError,
               "plan_read() argument '%s' must be %s, not %.200s", name,
               expected, Py_TYPE(value)->tp_name);
  return -1;
}

// A positive int argument into *out; `none_ok` lets None mean 0.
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

// ---- the plan
// --------------------------------------------------------------------

struct Plan {
  Ref table, column, column_type;
  PyObject* kind = nullptr;  // interned, or null for None
  PyObject* rule = nullptr;
  PyObject* method = nullptr;
  Ref lower_bound, upper_bound;
  int64_t num_partitions = 1;
  Ref predicates;
  Ref estimated_rows;
  double estimated_skew = -1;  // < 0: None
};

Ref finish(PyObject* module, const Plan& p) noexcept {
  Ref partitions = Ref::steal(PyLong_FromLongLong(p.num_partitions));
  if (!partitions) return {};
  Ref skew;
  if (p.estimated_skew >= 0) {
    skew = Ref::steal(
        PyFloat_FromDouble(std::round(p.estimated_skew * 1000) / 1000));
    if (!skew) return {};
  }
  PyObject* fields[kPlanFields] = {};
  fields[kTable] = p.table.get();
  fields[kColumn] = p.column.get();
  fields[kColumnType] = p.column_type.get();
  fields[kKind] = p.kind;
  fields[kRule] = p.rule;
  fields[kMethod] = p.method;
  fields[kLowerBound] = p.lower_bound.get();
  fields[kUpperBound] = p.upper_bound.get();
  fields[kNumPartitions] = partitions.get();
  fields[kPredicates] = p.predicates.get();
  fields[kEstimatedRows] = p.estimated_rows.get();
  fields[kEstimatedSkew] = skew.get();
  return plan_new(module_state(module)->plan_type, fields);
}

int64_t partitions_for(double rows, int64_t per_partition, int64_t most) {
  const double wanted = std::ceil(rows / static_cast<double>(per_partition));
  if (!(wanted >= 1)) return 1;
  return wanted >= static_cast<double>(most) ? most
                                             : static_cast<int64_t>(wanted);
}

// Cut points of a timestamp split a range of minutes or more on whole
// seconds, which reads better and costs nothing in balance.
void tidy_cuts(std::vector<int64_t>* cuts, AxisKind axis, int64_t lo,
               int64_t hi, int64_t n) {
  constexpr int64_t kSecond = 1'000'000;
  if (axis != AxisKind::kMicros || (hi - lo) / n < 60 * kSecond) return;
  std::vector<int64_t> tidy;
  for (int64_t c : *cuts) {
    const int64_t r = c - ((c % kSecond) + kSecond) % kSecond;
    if (r > lo && (tidy.empty() || r > tidy.back())) tidy.push_back(r);
  }
  *cuts = std::move(tidy);
}

// The conditions for the cut points (Python values, ascending).
Ref conditions(Dialect d, PyObject* column, const std::vector<Ref>& cuts) {
  Ref list = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(cuts.size()) + 1));
  if (!list) return {};
  for (size_t i = 0; i <= cuts.size(); ++i) {
    PyObject* lower = i > 0 ? cuts[i - 1].get() : nullptr;
    PyObject* upper = i < cuts.size() ? cuts[i].get() : nullptr;
    Ref c = condition(d, column, lower, upper);
    if (!c) return {};
    PyTuple_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), c.release());
  }
  return list;
}

PyObject* plan(PyObject* module, PyObject* args, PyObject* kwargs) {
  const PlanNames& pn = plan_names();
  static const char* keywords[] = {"adapter",        "schema",
                                   "table",          "column",
                                   "num_partitions", "rows_per_partition",
                                   "max_partitions", nullptr};
  PyObject *adapter, *schema, *table, *column_arg = Py_None,
                                      *partitions_arg = Py_None;
  PyObject *per_partition_arg = nullptr, *most_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "OOO|$OOOO:plan_read", const_cast<char**>(keywords),
          &adapter, &schema, &table, &column_arg, &partitions_arg,
          &per_partition_arg, &most_arg)) {
    return nullptr;
  }
  int64_t wanted = 0, per_partition = 1'000'000, most = 256;
  if (name_argument("schema", schema, false) < 0 ||
      name_argument("table", table, false) < 0 ||
      name_argument("column", column_arg, true) < 0 ||
      count_argument("num_partitions", partitions_arg, true, &wanted) < 0 ||
      count_argument("rows_per_partition", per_partition_arg, false,
                     &per_partition) < 0 ||
      count_argument("max_partitions", most_arg, false, &most) < 0) {
    return nullptr;
  }

  PyObject* globals = PyModule_GetDict(module);  // borrowed
  Request rq{globals, adapter, schema, table};
  Ref adapter_type = pt::adapter_type_of(adapter);
  if (!adapter_type) {
    rq.wrap_failure();
    return nullptr;
  }
  const int known = dialect_of(adapter_type.get(), &rq.dialect);
  if (known < 0) return nullptr;
  if (known > 0) {
    return raise_plan_error(
        globals,
        PyUnicode_FromFormat("Read planning not supported for adapter type %R",
                             adapter_type.get()));
  }
  const Dialect d = rq.dialect;

  Plan p;
  p.method = pn.single;
  p.table = Sql(d).table(schema, table).build();
  if (!p.table) return nullptr;

  // 1. The columns.
  Ref listing = rq.rows(columns_statement(d, schema, table));
  if (!listing) return nullptr;
  std::vector<Column> columns;
  if (read_listing(listing.get(), &columns) < 0) {
    rq.wrap_failure();
    return nullptr;
  }
  if (columns.empty()) {
    return raise_plan_error(
        globals, PyUnicode_FromFormat("Table %U.%U not found", schema, table));
  }

  // 2. The primary key, when it is a single column.
  PyObject* key = nullptr;  // borrowed from key_rows
  Ref key_rows;
  if (Ref sql = key_statement(d, schema, table)) {
    key_rows = rq.rows(std::move(sql));
    if (!key_rows) return nullptr;
    if (PySequence_Fast_GET_SIZE(key_rows.get()) == 1) {
      Ref k = pt::item_at(PySequence_Fast_GET_ITEM(key_rows.get(), 0), 0);
      if (!k) {
        rq.wrap_failure();
        return nullptr;
      }
      if (PyUnicode_Check(k.get())) key = k.get();  // the row keeps it
    }
  } else if (PyErr_Occurred()) {
    return nullptr;
  }

  Choice choice;
  auto is_named = [](PyObject* a, PyObject* b) noexcept {
    return PyUnicode_Check(a) && PyUnicode_Compare(a, b) == 0;
  };
  if (column_arg != Py_None) {
    for (const Column& c : columns) {
      if (is_named(c.name, column_arg)) {
        choice = {c.name, c.type, c.kind, pn.given};
        break;
      }
    }
    if (choice.name == nullptr) {
      return raise_plan_error(
          globals, PyUnicode_FromFormat("Column %R not found in %U.%U",
                                        column_arg, schema, table));
    }
    if (choice.kind == Kind::kNone) {
      return raise_plan_error(
          globals, PyUnicode_FromFormat(
                       "Column %R of %U.%U cannot be partitioned: type %R",
                       column_arg, schema, table, choice.type));
    }
  } else {
    // The rules in order; a column of a type that cannot be split is
    // passed over.
    for (const Column& c : columns) {
      if (key != nullptr && c.kind != Kind::kNone && is_named(c.name, key)) {
        choice = {c.name, c.type, c.kind, pn.primary_key};
      }
    }
    for (const Column& c : columns) {
      if (choice.name != nullptr) break;
      if (c.kind != Kind::kInteger) continue;
      const int named = identifier_name(c.name);
      if (named < 0) return nullptr;
      if (named) choice = {c.name, c.type, c.kind, pn.identifier_name};
    }
    for (const Column& c : columns) {
      if (choice.name != nullptr) break;
      if (c.kind == Kind::kDate || c.kind == Kind::kTimestamp) {
        choice = {c.name, c.type, c.kind, pn.date_timestamp};
      }
    }
    for (const Column& c : columns) {
      if (choice.name != nullptr) break;
      if (c.kind == Kind::kInteger) {
        choice = {c.name, c.type, c.kind, pn.integer};
      }
    }
  }
  const bool on_key =
      choice.name != nullptr && key != nullptr && is_named(choice.name, key);
  if (choice.name != nullptr) {
    p.column = Ref::borrow(choice.name);
    p.column_type = Ref::borrow(choice.type);
    p.rule = choice.rule;
    p.kind = choice.kind == Kind::kInteger ? pn.integer
             : choice.kind == Kind::kDate  ? pn.date
                                           : pn.timestamp;
  }

  // 3. The size.
  double rows = -1, bytes = -1;
  if (Ref sql = size_statement(d, schema, table)) {
    Ref row = rq.first_row(std::move(sql));
    if (!row && PyErr_Occurred()) return nullptr;
    if (row) {
      for (int i = 0; i < 2; ++i) {
        PyObject* item = nullptr;
        const Py_ssize_t size = PyObject_Length(row.get());
        if (size < 0) {
          rq.wrap_failure();
          return nullptr;
        }
        if (i >= size) break;
        Ref cell = pt::item_at(row.get(), i);
        if (!cell) {
          rq.wrap_failure();
          return nullptr;
        }
        item = cell.get();
        if (item == Py_None) continue;
        const double v = PyFloat_AsDouble(item);
        if (v == -1 && PyErr_Occurred()) {
          rq.wrap_failure();
          return nullptr;
        }
        (i == 0 ? rows : bytes) = v;
      }
    }
  } else if (PyErr_Occurred()) {
    return nullptr;
  }
  auto set_rows = [&](double v) -> bool {
    rows = v;
    p.estimated_rows = Ref::steal(PyLong_FromDouble(std::round(v)));
    return static_cast<bool>(p.estimated_rows);
  };
  if (rows >= 0 && !set_rows(rows)) return nullptr;
  // Never more partitions than rows.
  auto target = [&]() -> int64_t {
    if (wanted > 0) {
      return rows >= 1 && rows < static_cast<double>(wanted)
                 ? static_cast<int64_t>(std::ceil(rows))
                 : wanted;
    }
    if (rows >= 0) return partitions_for(rows, per_partition, most);
    if (bytes > 0) {
      return partitions_for(bytes / kAssumedRowBytes, per_partition, most);
    }
    return 1;
  };
  int64_t parts = target();
  if (choice.name == nullptr || parts == 1) return finish(module, p).release();

  // 4. The bounds.
  Ref bounds = rq.first_row(bounds_statement(d, schema, table, choice.name));
  if (!bounds) return PyErr_Occurred() ? nullptr : finish(module, p).release();
  Ref min_value = pt::item_at(bounds.get(), 0);
  Ref max_value = min_value ? pt::item_at(bounds.get(), 1) : Ref();
  if (!max_value) {
    rq.wrap_failure();
    return nullptr;
  }
  AxisKind axis, max_axis;
  int64_t lo, hi;
  if (min_value.get() == Py_None || max_value.get() == Py_None) {
    return finish(module, p).release();  // no rows, or only NULLs
  }
  const int placed = to_axis(min_value.get(), &axis, &lo);
  const int placed_max =
      placed > 0 ? to_axis(max_value.get(), &max_axis, &hi) : placed;
  if (placed < 0 || placed_max < 0) return nullptr;
  if (placed == 0 || placed_max == 0 || axis != max_axis || hi <= lo) {
    return finish(module, p).release();  // one value, or none we can place
  }

  // 5. The distribution.
  Distribution dist;
  bool have_dist = false;
  if (Ref row = rq.optional_row(statistics_statement(
          d, schema, table, choice.name, min_value.get()))) {
    double cardinality = -1;
    const int got =
        d == Dialect::kMySQL
            ? mariadb_distribution(row.get(), axis, &dist, &cardinality)
            : pg_distribution(row.get(), &dist);
    if (got < 0) {
      rq.wrap_failure();
      return nullptr;
    }
    have_dist = got > 0;
    // Exact when ANALYZE ran; InnoDB's own count is a sample's estimate,
    // off by up to about 2x, and the better one unless the two disagree
    // by more than that (statistics older than the data).
    if (cardinality >= 0 &&
        (rows < 0 || (cardinality <= 2 * rows && rows <= 2 * cardinality))) {
      if (!set_rows(cardinality)) return nullptr;
      parts = target();
      if (parts == 1) return finish(module, p).release();
    }
  } else if (PyErr_Occurred()) {
    return nullptr;
  }

  // The even split: Spark's strides where Spark can write them, else
  // equal-width conditions.
  const bool spark_stride = axis == AxisKind::kInteger &&
                            spark_quotes_column(d, choice.name) &&
                            hi / parts - lo / parts > 0 && hi - lo >= parts;
  const std::vector<int64_t> even = spark_stride
                                        ? spark_boundaries(lo, hi, parts)
                                        : equal_cuts(lo, hi, parts);
  std::vector<int64_t> cuts;
  std::vector<Ref> cut_values;  // the cuts as column values
  bool use_even = true;
  if (have_dist) {
    p.estimated_skew = estimated_skew(dist, even);
    if (p.estimated_skew > kEvenEnough) {
      use_even = false;
      cuts = quantile_cuts(dist, lo, hi, parts);
      tidy_cuts(&cuts, axis, lo, hi, parts);
      p.estimated_skew = estimated_skew(dist, cuts);
    }
  } else if (on_key && rows > 0 &&
             (d == Dialect::kPostgres || d == Dialect::kMySQL)) {
    // A unique key: no stride holds more than (hi - lo + 1) / rows times
    // the mean.  Beyond that, walk the key's index in equal row steps.
    const double sparse = (static_cast<double>(hi) - lo + 1) / rows;
    if (axis == AxisKind::kInteger && sparse <= kEvenEnough) {
      p.estimated_skew = sparse < 1 ? 1 : sparse;
    } else {
      use_even = false;
      const int64_t step = std::max<int64_t>(
          1, static_cast<int64_t>(std::llround(rows / parts)));
      Ref from = Ref::borrow(min_value.get());
      int64_t previous = lo;
      for (int64_t i = 1; i < parts; ++i) {
        Ref row = rq.first_row(
            walk_statement(d, schema, table, choice.name, from.get(), step));
        if (!row) {
          if (PyErr_Occurred()) return nullptr;
          break;  // past the last row
        }
        Ref v = pt::item_at(row.get(), 0);
        if (!v) {
          rq.wrap_failure();
          return nullptr;
        }
        AxisKind k;
        int64_t at;
        const int ok = to_axis(v.get(), &k, &at);
        if (ok < 0) return nullptr;
        if (ok == 0 || k != axis || at <= previous) break;
        cuts.push_back(at);
        cut_values.push_back(Ref::borrow(v.get()));
        from = std::move(v);
        previous = at;
      }
      const double found = static_cast<double>(cuts.size());
      const double last = std::max(0.0, rows - found * step);
      p.estimated_skew = std::max<double>(step, last) * (found + 1) / rows;
    }
  }

  if (use_even && spark_stride) {
    p.method = pn.stride;
    p.num_partitions = parts;
    p.lower_bound = std::move(min_value);
    p.upper_bound = std::move(max_value);
    return finish(module, p).release();
  }
  if (use_even) {
    cuts = even;
    tidy_cuts(&cuts, axis, lo, hi, parts);
  }
  if (cut_values.empty()) {
    for (int64_t c : cuts) {
      Ref v = from_axis(c, min_value.get());
      if (!v) return nullptr;
      cut_values.push_back(std::move(v));
    }
  }
  if (cut_values.empty()) return finish(module, p).release();
  p.predicates = conditions(d, choice.name, cut_values);
  if (!p.predicates) return nullptr;
  p.method = pn.predicates;
  p.num_partitions = static_cast<int64_t>(cut_values.size()) + 1;
  p.lower_bound = std::move(min_value);
  p.upper_bound = std::move(max_value);
  return finish(module, p).release();
}

}  // namespace

const char plan_read_doc[] =
    "plan_read(adapter, schema, table, *, column=None, num_partitions=None,\n"
    "          rows_per_partition=1000000, max_partitions=256)\n"
    "--\n"
    "\n"
    "Plan a parallel Spark read of schema.table through the adapter.\n"
    "\n"
    "The names are plain names, quoted here for the adapter's dialect.\n"
    "The column is `column` when given, else the single-column primary\n"
    "key, an integer id or *_id column, a date or timestamp column, or an\n"
    "integer column, in that order.  The partition count is\n"
    "num_partitions, or the estimated rows over rows_per_partition (at\n"
    "most max_partitions).  Partitions are balanced with the database's\n"
    "column statistics: equal strides when they are even enough, else\n"
    "conditions cut at the distribution's quantiles.\n"
    "\n"
    "Returns:\n"
    "    A ReadPlan; plan.jdbc_kwargs(properties) are the keyword\n"
    "    arguments of spark.read.jdbc(url, plan.table, ...).\n"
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
