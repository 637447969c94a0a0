// request.cpp: statements through the adapter, and the planner's errors.
#include "compute/read_plan/request.h"

#include "compute/catalog/adapter_calls.h"
#include "compute/errors.h"
#include "compute/pyutil.h"
#include "compute/read_plan/choice.h"
#include "compute/read_plan/plan_names.h"
#include "compute/state.h"

namespace vyn::read_plan {

// Sends the planner's statements through the adapter along two paths that share fetch(): rows()
// and first_row() wrap a failure as the planner's own error, while optional_rows() and
// optional_row() drop an Exception and answer null. quotable() takes the optional path to learn
// the client character set and keeps the answer in utf8_client, and check_names() turns its no
// into a refusal. catalog_of() sends nothing and only picks names.
Ref Request::fetch(Ref sql) noexcept {
  if (!sql) return {};
  return catalog::fetch_rows(adapter, sql.get());
}

Ref Request::rows(Ref sql) noexcept {
  // Noted before the move empties sql: a statement that could not be built keeps its own error,
  // unwrapped.
  const bool built = static_cast<bool>(sql);
  Ref all = fetch(std::move(sql));
  if (!all && built) wrap_failure();
  return all;
}

Ref Request::first_row(Ref sql) noexcept {
  Ref all = rows(std::move(sql));
  if (!all || PySequence_Fast_GET_SIZE(all.get()) == 0) return {};
  // The row needs its own reference, as the list goes on return.
  return Ref::borrow(PySequence_Fast_GET_ITEM(all.get(), 0));
}

Ref Request::optional_rows(Ref sql) noexcept {
  if (!sql) return {};
  Ref all = fetch(std::move(sql));
  // A KeyboardInterrupt stays pending, so callers that get null must still check PyErr_Occurred().
  if (!all && PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
  return all;
}

Ref Request::optional_row(Ref sql) noexcept {
  Ref all = optional_rows(std::move(sql));
  if (!all || PySequence_Fast_GET_SIZE(all.get()) == 0) return {};
  return Ref::borrow(PySequence_Fast_GET_ITEM(all.get(), 0));
}

Request::Catalog Request::catalog_of(PyObject* column) const noexcept {
  if (!base_table) return {schema, table, column};
  if (column == nullptr) return {base_schema.get(), base_table.get(), nullptr};
  for (const auto& [of_view, of_table] : base_columns) {
    // (A view's names are set once its columns are read; an expression
    // names no column of the table, and keeps no statistics.)
    if (of_view && same_name(of_view.get(), column)) {
      // An expression column has no table counterpart, so the view's own names are answered.
      if (!of_table) break;
      return {base_schema.get(), base_table.get(), of_table.get()};
    }
  }
  return {schema, table, column};
}

PyObject* Request::refuse(PyObject* message) const noexcept {
  return raise_error(globals, message);
}

void Request::wrap_failure() const noexcept {
  raise_from_cause(globals, "Failed to plan the read of %U.%U: ", schema,
                   table);
}

int Request::quotable(PyObject* name) noexcept {
  if (!sql::breaks_out_of_multibyte(dialect, name)) return 1;
  if (utf8_client < 0) {
    // Set before the query, so that a failure or an empty answer counts as not UTF-8 and is not
    // asked again.
    utf8_client = 0;
    Ref row = optional_row(
        Sql(dialect).text("SELECT @@character_set_client").build());
    if (!row && PyErr_Occurred()) return -1;
    Ref cell = row ? catalog::item_at(row.get(), 0) : Ref();
    if (row && !cell) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
      PyErr_Clear();
    }
    // utf8mb4, and utf8mb3 under either of its names.
    if (cell && PyUnicode_Check(cell.get()) &&
        PyUnicode_Tailmatch(cell.get(), plan_names().charset_utf8, 0,
                            PY_SSIZE_T_MAX, -1) == 1) {
      utf8_client = 1;
    }
  }
  return utf8_client;
}

int Request::check_names() noexcept {
  const struct {
    const char* what;
    PyObject* name;
  } names[] = {{"schema", schema}, {"table", table}};
  for (const auto& n : names) {
    const int ok = quotable(n.name);
    if (ok < 0) return -1;
    if (!ok) {
      // A failed format passes null, which refuse() takes as an error already set.
      refuse(PyUnicode_FromFormat("Invalid %s name: %R", n.what, n.name));
      return -1;
    }
  }
  return 0;
}

}  // namespace vyn::read_plan
