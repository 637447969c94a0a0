// state.cpp: the process-wide module state and module-level name lookups.
#include "compute/state.h"

namespace vyn {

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

Ref lookup_global_slow(PyObject* globals, PyObject* name) noexcept {
  // A value found is kept (borrowed) while the namespace keeps its version
  // tag: every change of a dict gives it a new tag from one process-wide
  // counter, so an unchanged tag means the name still holds that value.
  GlobalsCache& cache = state().globals_cache;
  const uint64_t version =
      reinterpret_cast<PyDictObject*>(globals)->ma_version_tag;
  if (cache.globals != globals || cache.version != version) {
    cache = GlobalsCache{globals, version, {}};
  }
  // Open addressing by the name's hash (an interned str has it cached),
  // four probes.
  Py_hash_t cached = reinterpret_cast<PyASCIIObject*>(name)->hash;
  if (cached == -1) cached = PyObject_Hash(name);
  const auto hash = static_cast<size_t>(cached);
  GlobalsCache::Entry* free_entry = nullptr;
  for (size_t probe = 0; probe < 4; ++probe) {
    GlobalsCache::Entry& entry =
        cache.entries[(hash + probe) % GlobalsCache::kSize];
    if (entry.name == name) return Ref::borrow(entry.value);
    if (entry.name == nullptr && free_entry == nullptr) free_entry = &entry;
  }
  PyObject* value = PyDict_GetItemWithError(globals, name);
  if (value != nullptr) {
    if (free_entry != nullptr) *free_entry = {name, value};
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
