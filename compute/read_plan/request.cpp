// request.cpp: statements through the adapter, and the planner's errors.
#include "compute/read_plan/request.h"

#include "compute/errors.h"
#include "compute/partitioning/adapter_calls.h"
#include "compute/pyutil.h"
#include "compute/state.h"

namespace vyn::read_plan {

Ref Request::fetch(Ref sql) noexcept {
  if (!sql) return {};
  Ref answer = partitioning::execute_fetch(adapter, sql.get());
  Ref response, result;
  if (!answer || unpack_pair(answer.get(), &response, &result) < 0) return {};
  Ref rows = Ref::steal(PyObject_GetAttr(result.get(), names().rows));
  if (!rows) return {};
  return Ref::steal(
      PySequence_Fast(rows.get(), "the result's rows must be a sequence"));
}

Ref Request::rows(Ref sql) noexcept {
  const bool built = static_cast<bool>(sql);
  Ref all = fetch(std::move(sql));
  if (!all && built) wrap_failure();
  return all;
}

Ref Request::first_row(Ref sql) noexcept {
  Ref all = rows(std::move(sql));
  if (!all || PySequence_Fast_GET_SIZE(all.get()) == 0) return {};
  return Ref::borrow(PySequence_Fast_GET_ITEM(all.get(), 0));
}

Ref Request::optional_row(Ref sql) noexcept {
  if (!sql) return {};
  Ref all = fetch(std::move(sql));
  if (!all) {
    if (PyErr_ExceptionMatches(PyExc_Exception)) PyErr_Clear();
    return {};
  }
  if (PySequence_Fast_GET_SIZE(all.get()) == 0) return {};
  return Ref::borrow(PySequence_Fast_GET_ITEM(all.get(), 0));
}

PyObject* Request::refuse(PyObject* message) const noexcept {
  return raise_error(globals, message);
}

void Request::wrap_failure() const noexcept {
  raise_from_cause(globals, "Failed to plan the read of %U.%U: ", schema,
                   table);
}

}  // namespace vyn::read_plan
