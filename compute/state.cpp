// state.cpp: the process-wide module state and module-level name lookups.
#include "compute/state.h"

namespace vyn {

ModuleState& state() noexcept {
  static ModuleState instance;
  return instance;
}

[[gnu::cold, gnu::noinline]] static void name_error(PyObject* name) noexcept {
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
}

Ref lookup_global(PyObject* globals, PyObject* name) noexcept {
  PyObject* value = PyDict_GetItemWithError(globals, name);
  if (value == nullptr && !PyErr_Occurred()) {
    value = PyDict_GetItemWithError(state().builtins, name);
    if (value == nullptr && !PyErr_Occurred()) name_error(name);
  }
  return Ref::borrow(value);
}

int store_global(PyObject* globals, PyObject* name, PyObject* value) noexcept {
  return PyDict_SetItem(globals, name, value);
}

}  // namespace vyn
