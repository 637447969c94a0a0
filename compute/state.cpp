// state.cpp: the process-wide module state and module-level name lookups.
#include "compute/state.h"

namespace vyn {

ModuleState& state() noexcept {
  static ModuleState instance;
  return instance;
}

int shared_state_init() noexcept {
  ModuleState& st = state();
  if (names_init(st.names) < 0) return -1;
  if (st.builtins == nullptr) {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return -1;
    st.builtins = Py_NewRef(PyModule_GetDict(builtins.get()));
  }
  if (st.execute_kwnames == nullptr) {
    st.execute_kwnames = PyTuple_Pack(2, st.names.auto_begin, st.names.fetch);
    if (st.execute_kwnames == nullptr) return -1;
  }
  return 0;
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
