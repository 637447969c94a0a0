// adapter_calls.cpp: calls on the host's adapter and its result tables.
#include "compute/catalog/adapter_calls.h"

#include "compute/pyutil.h"
#include "compute/state.h"

namespace vyn::catalog {
namespace {

// The number of argument slots call() has; its callers must pass no more than this.
constexpr size_t kMaxCallArgs = 3;

}  // namespace

Ref adapter_type_of(PyObject* adapter) noexcept {
  // The offset flag lets the callee overwrite args[0] for the duration of the call, which here is
  // only this function's own copy of the pointer.
  Ref type = Ref::steal(PyObject_VectorcallMethod(
      names().type, &adapter, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!type) return {};
  return lower(type.get());
}

Ref execute_fetch(PyObject* adapter, PyObject* sql) noexcept {
  // The count passed below is 2, for self and sql; the last two are keyword values and must stay
  // in the order of execute_kwnames.
  PyObject* args[] = {adapter, sql, Py_False, Py_True};
  return Ref::steal(PyObject_VectorcallMethod(
      names().execute, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
      state().execute_kwnames));
}

Ref fetch_rows(PyObject* adapter, PyObject* sql) noexcept {
  Ref answer = execute_fetch(adapter, sql);
  Ref response, result;
  if (!answer || unpack_pair(answer.get(), &response, &result) < 0) return {};
  Ref rows = Ref::steal(PyObject_GetAttr(result.get(), names().rows));
  if (!rows) return {};
  return Ref::steal(
      PySequence_Fast(rows.get(), "the result's rows must be a sequence"));
}

Ref item_at(PyObject* obj, Py_ssize_t index) noexcept {
  // Exact types only, since a subclass may define its own __getitem__.
  if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
    if (index < PySequence_Fast_GET_SIZE(obj)) {
      return Ref::borrow(PySequence_Fast_GET_ITEM(obj, index));
    }
  }
  // Out of range, or another type: as obj[index] does, message included.
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  if (!key) return {};
  return Ref::steal(PyObject_GetItem(obj, key.get()));
}

Ref call(PyObject* callable, PyObject* const* args, size_t nargs) noexcept {
  // slots[0] stays free: the offset flag tells the callee it may put a bound method's self there
  // instead of copying the arguments.
  PyObject* slots[1 + kMaxCallArgs] = {};
  for (size_t i = 0; i < nargs && i < kMaxCallArgs; ++i) slots[1 + i] = args[i];
  return Ref::steal(PyObject_Vectorcall(
      callable, slots + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace vyn::catalog
