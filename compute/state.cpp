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
  // A value found is kept (borrowed) while the namespace keeps its version
  // tag: every change of a dict gives it a new tag from one process-wide
  // counter, so an unchanged tag means the name still holds that value.
  GlobalsCache& cache = state().globals_cache;
  const uint64_t version =
      reinterpret_cast<PyDictObject*>(globals)->ma_version_tag;
  if (cache.globals != globals || cache.version != version) {
    cache = GlobalsCache{globals, version, {}};
  }
  GlobalsCache::Entry& entry =
      cache.entries[(reinterpret_cast<uintptr_t>(name) >> 4) %
                    GlobalsCache::kSize];
  if (entry.name == name) return Ref::borrow(entry.value);
  PyObject* value = PyDict_GetItemWithError(globals, name);
  if (value != nullptr) {
    entry = {name, value};
  } else if (!PyErr_Occurred()) {
    value = PyDict_GetItemWithError(state().builtins, name);
    if (value == nullptr && !PyErr_Occurred()) name_error(name);
  }
  return Ref::borrow(value);
}

int store_global(PyObject* globals, PyObject* name, PyObject* value) noexcept {
  return PyDict_SetItem(globals, name, value);
}

}  // namespace vyn
