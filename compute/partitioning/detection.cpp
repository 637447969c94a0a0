// detection.cpp: auto_detect_partition_column, which chooses the column on
// which a parallel read of one table is split.
//
// The four rules of compute/catalog/column_rules.h, strictly in order, each
// walking the columns from the first; the primary key is taken whatever its
// type. The helpers are looked up in the module namespace at each use, so that
// a replaced module attribute is honoured.  Anything that fails with an
// Exception ends the detection with None.
#include "compute/catalog/adapter_calls.h"
#include "compute/catalog/column_rules.h"
#include "compute/catalog/type_classification.h"
#include "compute/function.h"
#include "compute/partitioning/partitioning.h"
#include "compute/pyutil.h"
#include "compute/state.h"

namespace vyn::partitioning {

using catalog::call;
using catalog::catch_exception;
using catalog::identifier_name;
using catalog::integer_type;
using catalog::is_integer_type;
using catalog::is_timestamp_type;
using catalog::Ranking;
using catalog::Rule;
using catalog::timestamp_type;

namespace {

using Name = PyObject* Names::*;

// Runs visit(col_name, col_type) over `for col_name, col_type in columns`
// until it answers non-zero: 1 (a hit), -1 (an error); 0 when exhausted.
// An exact list is walked by index with its length read at each step, as
// its iterator does, since a helper may change it.
template <typename Visit>
int each_column(PyObject* columns, Visit visit) noexcept {
  Ref col_name, col_type;
  if (PyList_CheckExact(columns) || PyTuple_CheckExact(columns)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(columns); ++i) {
      Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(columns, i));
      if (unpack_pair(item.get(), &col_name, &col_type) < 0) return -1;
      item.reset();
      if (const int r = visit(col_name.get(), col_type.get())) return r;
    }
    return 0;
  }
  Ref it = Ref::steal(PyObject_GetIter(columns));
  if (!it) return -1;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (unpack_pair(item.get(), &col_name, &col_type) < 0) return -1;
    item.reset();
    if (const int r = visit(col_name.get(), col_type.get())) return r;
  }
  return PyErr_Occurred() ? -1 : 0;
}

// bool(<module-level helper>(col_type)): 1, 0 or -1.
int classified_as(PyObject* globals, Name helper, PyObject* col_type) noexcept {
  Ref fn = lookup_global(globals, names().*helper);
  if (!fn) return -1;
  Ref verdict = call(fn.get(), &col_type, 1);
  if (!verdict) return -1;
  return truth(verdict.get());
}

// The answer of a rule: the column name when it is exactly a str, else
// None.
PyObject* chosen(PyObject* col_name) noexcept {
  return Py_NewRef(PyUnicode_CheckExact(col_name) ? col_name : Py_None);
}

// `helper(*args)` for a module-level helper name; its implementation
// directly when the name holds the module's own function.
Ref call_helper(PyObject* globals, PyObject* name, Impl own,
                PyObject* const* args, size_t nargs) noexcept {
  Ref fn = lookup_global(globals, name);
  if (!fn) return {};
  if (own_impl(fn.get()) == own) return Ref::steal(own(globals, args));
  return call(fn.get(), args, nargs);
}

// Rules 2 to 4 over a column list, as Python walks it: each rule a walk
// from the first column, the helpers looked up at each use.
PyObject* detect_in_list(PyObject* globals, PyObject* columns) noexcept {
  for (Rule rule :
       {Rule::kIdentifierName, Rule::kDateTimestamp, Rule::kInteger}) {
    Ref hit;
    const int found = each_column(columns, [&](PyObject* col_name,
                                               PyObject* col_type) noexcept {
      int accepted;
      if (rule == Rule::kIdentifierName) {
        // The type is classified only for a matching name.
        accepted = identifier_name(col_name);
        if (accepted > 0) {
          accepted = classified_as(globals, &Names::is_integer_type, col_type);
        }
      } else {
        accepted = classified_as(globals,
                                 rule == Rule::kDateTimestamp
                                     ? &Names::is_timestamp_type
                                     : &Names::is_integer_type,
                                 col_type);
      }
      if (accepted > 0) hit = Ref::borrow(col_name);
      return accepted;
    });
    if (found < 0) return nullptr;
    if (found) return chosen(hit.get());
  }
  Py_RETURN_NONE;
}

// Rules 2 to 4 in one pass over the catalog rows, when that gives what the
// column list and the module's own helpers would: every row an exact tuple
// or list of at least two items whose first two are exact strs.  Nothing
// in the pass runs Python code, so the first hit of each rule, over all
// rows, decides.  Returns the answer, or null with *fits false when the
// rows do not qualify (nothing has been done then), or with an error set.
PyObject* detect_in_rows(PyObject* rows, bool* fits) noexcept {
  *fits = false;
  if (!PyTuple_CheckExact(rows) && !PyList_CheckExact(rows)) return nullptr;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(rows);
  PyObject* const* items = PySequence_Fast_ITEMS(rows);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* row = items[i];
    if ((!PyTuple_CheckExact(row) && !PyList_CheckExact(row)) ||
        PySequence_Fast_GET_SIZE(row) < 2 ||
        !PyUnicode_CheckExact(PySequence_Fast_GET_ITEM(row, 0)) ||
        !PyUnicode_CheckExact(PySequence_Fast_GET_ITEM(row, 1))) {
      return nullptr;
    }
  }
  *fits = true;
  Ranking ranking;
  for (Py_ssize_t i = 0; i < count && ranking.open(Rule::kIdentifierName);
       ++i) {
    PyObject* col_name = PySequence_Fast_GET_ITEM(items[i], 0);
    PyObject* col_type = PySequence_Fast_GET_ITEM(items[i], 1);
    const int named = identifier_name(col_name);
    if (named < 0) return nullptr;
    int integer = 0;
    if (named || ranking.open(Rule::kInteger)) {
      if ((integer = integer_type(col_type)) < 0) return nullptr;
    }
    if (integer) {
      ranking.accept(Rule::kInteger, i);
      if (named) ranking.accept(Rule::kIdentifierName, i);
    }
    if (ranking.open(Rule::kDateTimestamp) &&
        !ranking.beaten(Rule::kDateTimestamp)) {
      const int time = timestamp_type(col_type);
      if (time < 0) return nullptr;
      if (time) ranking.accept(Rule::kDateTimestamp, i);
    }
  }
  Py_ssize_t winner;
  Rule rule;
  if (!ranking.best(&winner, &rule)) Py_RETURN_NONE;
  return Py_NewRef(PySequence_Fast_GET_ITEM(items[winner], 0));
}

// The chosen column, None, or null with the error that the guard judges.
PyObject* detect(PyObject* globals, PyObject* const* args) noexcept {
  const Names& n = names();

  // Rule 1.
  Ref pk_column = call_helper(globals, n.get_primary_key_column,
                              get_primary_key_column, args, 3);
  if (!pk_column) return nullptr;
  const int has_key = truth(pk_column.get());
  if (has_key < 0) return nullptr;
  if (has_key) return chosen(pk_column.get());
  pk_column.reset();

  Ref columns_fn = lookup_global(globals, n.get_table_columns);
  if (!columns_fn) return nullptr;
  if (own_impl(columns_fn.get()) != get_table_columns) {
    Ref columns = call(columns_fn.get(), args, 3);
    if (!columns) return nullptr;
    columns_fn.reset();
    return detect_in_list(globals, columns.get());
  }
  columns_fn.reset();

  // The module's own listing: its rows are read as it would read them; an
  // error there leaves no column, and so None, as its [] would.
  Ref columns;
  Ref rows = table_column_rows(args[0], args[1], args[2], &columns);
  if (!rows) return nullptr;
  if (!columns) {
    Ref integer_fn = lookup_global(globals, n.is_integer_type);
    if (!integer_fn) return nullptr;
    Ref time_fn = lookup_global(globals, n.is_timestamp_type);
    if (!time_fn) return nullptr;
    if (own_impl(integer_fn.get()) == is_integer_type &&
        own_impl(time_fn.get()) == is_timestamp_type) {
      bool fits = false;
      PyObject* answer = detect_in_rows(rows.get(), &fits);
      if (answer != nullptr || fits) return answer;
    }
    columns = Ref::steal(columns_from_rows(rows.get()));
    if (!columns) return nullptr;
  }
  return detect_in_list(globals, columns.get());
}

}  // namespace

const char auto_detect_partition_column_doc[] =
    "Auto-detect the best column for partitioning parallel JDBC reads.\n"
    "\n"
    "Priority:\n"
    "    1. Primary key (single-column primary keys only)\n"
    "    2. Columns named 'id' or ending with '_id' (integer types)\n"
    "    3. Timestamp/date columns\n"
    "    4. Integer columns\n"
    "\n"
    "Within a priority the first column in table order wins.\n"
    "\n"
    "Args:\n"
    "    adapter: The database adapter (its type() and execute()).\n"
    "    schema: The schema name.\n"
    "    table: The table name.\n"
    "\n"
    "Returns:\n"
    "    A column name suitable for partitioning, or None if none is found\n"
    "    (also when the table metadata cannot be read).\n"
    "\n"
    "Example:\n"
    "    >>> auto_detect_partition_column(adapter, 'public', 'orders')\n"
    "    'order_id'\n";

PyObject* auto_detect_partition_column(PyObject* globals,
                                       PyObject* const* args) noexcept {
  PyObject* column = detect(globals, args);
  if (column == nullptr && catch_exception()) Py_RETURN_NONE;
  return column;
}

}  // namespace vyn::partitioning
