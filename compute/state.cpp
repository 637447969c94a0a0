// state.cpp: the process-wide module state and module-level name lookups.
#include "compute/state.h"

namespace vyn {

// Fills the process-wide state, names first because the keyword tuple packs two of them; the null
// checks keep a repeated call from overwriting owned references.
int shared_state_init() noexcept {
  ModuleState& st = state();
  if (names_init(st.names) < 0) return -1;
  if (st.builtins == nullptr) {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) return -1;
    // PyModule_GetDict returns a borrowed dict, so the state takes its own reference.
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

Ref lookup_builtin(PyObject* name) noexcept {
  PyObject* value;
  // 0 means absent with no error set; -1 already carries its own error, which NameError must not
  // replace. Both leave value null.
  if (PyDict_GetItemRef(state().builtins, name, &value) == 0) name_error(name);
  return Ref::steal(value);
}

// The dict takes its own references to name and value; the caller still owns the ones it had.
int store_global(PyObject* globals, PyObject* name, PyObject* value) noexcept {
  return PyDict_SetItem(globals, name, value);
}

}  // namespace vyn
