// request.cpp: statements through the adapter, and the planner's errors.
#include "compute/read_plan/request.h"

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
  Ref held = Ref::steal(message);
  if (!held) return nullptr;
  Ref error_class = lookup_global(globals, names().VynRuntimeError);
  if (!error_class) return nullptr;
  return raise_with_message(error_class.get(), held.get());
}

// The wrapper gets e as its cause and its context, as `raise ... from e`
// in an except block gives; an error raised while the wrapper is built is
// chained to e the same way.
[[gnu::cold, gnu::noinline]] void Request::wrap_failure() const noexcept {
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
  Ref wrapper =
      message
          ? Ref::steal(PyObject_Vectorcall(error_class.get(), &arg, 1, nullptr))
          : Ref();
  if (wrapper && !PyExceptionInstance_Check(wrapper.get())) {
    wrapper.reset();
    PyErr_SetString(PyExc_TypeError,
                    "exceptions must derive from BaseException");
  }
  if (!wrapper) {
    chain_context(e.release());
    return;
  }
  PyException_SetCause(wrapper.get(), Py_NewRef(e.get()));
  PyException_SetContext(wrapper.get(), e.release());
  PyObject* wrapper_type = Py_NewRef(Py_TYPE(wrapper.get()));
  PyErr_Restore(wrapper_type, wrapper.release(), nullptr);
}

}  // namespace vyn::read_plan
