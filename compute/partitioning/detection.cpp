// detection.cpp: auto_detect_partition_column, which chooses the column on
// which a parallel read of one table is split.
//
// Four rules, strictly in order, each walking the columns from the first:
//   1. the single-column primary key, whatever its type;
//   2. a column named id or *_id (any letter case) of integer type;
//   3. a timestamp or date column;
//   4. an integer column.
// The helpers are looked up in the module namespace at each use, so that a
// replaced module attribute is honoured.  Anything that fails with an
// Exception ends the detection with None.
#include "compute/function.h"
#include "compute/partitioning/adapter_calls.h"
#include "compute/partitioning/partitioning.h"
#include "compute/pyutil.h"
#include "compute/state.h"

namespace vyn::partitioning {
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

unsigned char ascii_lower(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// col_name.lower() == "id" or col_name.lower().endswith("_id"): 1, 0, -1.
int has_identifier_name(PyObject* col_name) noexcept {
  const Names& n = names();
  if (PyUnicode_CheckExact(col_name) && PyUnicode_IS_ASCII(col_name)) {
    // ASCII lower-casing maps character by character: no copy needed.
    const auto* s = static_cast<const unsigned char*>(PyUnicode_DATA(col_name));
    const Py_ssize_t len = PyUnicode_GET_LENGTH(col_name);
    if (len < 2 || ascii_lower(s[len - 2]) != 'i' ||
        ascii_lower(s[len - 1]) != 'd') {
      return 0;
    }
    return len == 2 || s[len - 3] == '_';
  }
  Ref lowered = lower(col_name);
  if (!lowered) return -1;
  if (PyUnicode_CheckExact(lowered.get())) {
    if (str_equal(lowered.get(), n.id)) return 1;
    return static_cast<int>(PyUnicode_Tailmatch(lowered.get(), n.underscore_id,
                                                0, PY_SSIZE_T_MAX, 1));
  }
  // Whatever lower() gave: its own == and endswith.
  const int is_id = PyObject_RichCompareBool(lowered.get(), n.id, Py_EQ);
  if (is_id != 0) return is_id;
  PyObject* args[] = {lowered.get(), n.underscore_id};
  Ref ends = Ref::steal(PyObject_VectorcallMethod(
      n.endswith, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!ends) return -1;
  return truth(ends.get());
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
  Ref hit;
  auto remember = [&hit](PyObject* col_name) noexcept {
    hit = Ref::borrow(col_name);
    return 1;
  };

  // Rule 2: the type is classified only for a matching name.
  int found = each_column(
      columns, [&](PyObject* col_name, PyObject* col_type) noexcept {
        const int named = has_identifier_name(col_name);
        if (named <= 0) return named;
        const int integer =
            classified_as(globals, &Names::is_integer_type, col_type);
        if (integer <= 0) return integer;
        return remember(col_name);
      });
  if (found < 0) return nullptr;
  if (found) return chosen(hit.get());

  // Rules 3 and 4.
  for (Name helper : {&Names::is_timestamp_type, &Names::is_integer_type}) {
    found = each_column(
        columns, [&](PyObject* col_name, PyObject* col_type) noexcept {
          const int match = classified_as(globals, helper, col_type);
          if (match <= 0) return match;
          return remember(col_name);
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
  PyObject* by_name = nullptr;  // rule 2, 3 and 4 hits, borrowed from rows
  PyObject* by_time = nullptr;
  PyObject* by_integer = nullptr;
  for (Py_ssize_t i = 0; i < count && by_name == nullptr; ++i) {
    PyObject* col_name = PySequence_Fast_GET_ITEM(items[i], 0);
    PyObject* col_type = PySequence_Fast_GET_ITEM(items[i], 1);
    const int named = has_identifier_name(col_name);
    if (named < 0) return nullptr;
    int integer = 0;
    if (named || by_integer == nullptr) {
      if ((integer = integer_type(col_type)) < 0) return nullptr;
    }
    if (integer) {
      if (by_integer == nullptr) by_integer = col_name;
      if (named) by_name = col_name;
    }
    if (by_time == nullptr && by_name == nullptr) {
      const int time = timestamp_type(col_type);
      if (time < 0) return nullptr;
      if (time) by_time = col_name;
    }
  }
  PyObject* winner = by_name ? by_name : by_time ? by_time : by_integer;
  return Py_NewRef(winner ? winner : Py_None);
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
