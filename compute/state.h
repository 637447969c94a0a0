// state.h: what lives for the life of the module, reached through state().
//
// The module is created once per process (see jdbc_utils.cpp), so this
// state is process-wide: the interned names, the function type and the
// builtins namespace used as the fallback of global lookups.
#pragma once

#include "compute/names.h"

namespace vyn {

namespace jdbc_config {
struct LoadedBuilders;
}

// The values of module-level names last found in the module namespace
// (see lookup_global); all borrowed from that namespace.
struct GlobalsCache {
  static constexpr size_t kSize = 64;
  struct Entry {
    PyObject* name = nullptr;
    PyObject* value = nullptr;
  };
  PyObject* globals = nullptr;
  uint64_t version = 0;
  Entry entries[kSize];
};

struct ModuleState {
  Names names;
  PyObject* function_type = nullptr;    // owned; the type of the 17 functions
  PyObject* builtins = nullptr;         // owned; the builtins module's dict
  PyObject* execute_kwnames = nullptr;  // owned; ("auto_begin", "fetch")
  // owned; ", ".join(JDBC_DRIVER_MAPPING) for the dict version below
  PyObject* joined_keys = nullptr;
  uint64_t joined_keys_version = 0;
  // The last route type found in the driver table (dispatcher.cpp): the
  // table (borrowed, only compared), its version tag and the type (one of
  // the interned route types).
  PyObject* supported_table = nullptr;
  uint64_t supported_version = 0;
  PyObject* supported_type = nullptr;
  // owned; the last "not supported" message, its adapter type and keys
  PyObject* unsupported_type = nullptr;
  PyObject* unsupported_keys = nullptr;
  PyObject* unsupported_message = nullptr;
  // What the builders' tables need at run time, made once at load
  // (jdbc_config/builder.cpp); static storage.
  jdbc_config::LoadedBuilders* builders = nullptr;
  GlobalsCache globals_cache;
};

// Constant-initialised: no guard at run time.
inline ModuleState& state() noexcept {
  static ModuleState instance;
  return instance;
}
inline const Names& names() noexcept { return state().names; }

// Makes what the shared code reads from the state: the names, the builtins
// namespace and the execute keywords.  Idempotent; -1 with an error set.
int shared_state_init() noexcept;

Ref lookup_global_slow(PyObject* globals, PyObject* name) noexcept;

// Looks a module-level name up as Python code does: the module namespace
// (an exact dict) first, then builtins.  A missing name raises NameError.
// (See lookup_global_slow for the values kept.)
inline Ref lookup_global(PyObject* globals, PyObject* name) noexcept {
  const GlobalsCache& cache = state().globals_cache;
  if (cache.globals == globals &&
      cache.version ==
          reinterpret_cast<PyDictObject*>(globals)->ma_version_tag) {
    const auto hash =
        static_cast<size_t>(reinterpret_cast<PyASCIIObject*>(name)->hash);
    const GlobalsCache::Entry& entry =
        cache.entries[hash % GlobalsCache::kSize];
    if (entry.name == name) return Ref::borrow(entry.value);
  }
  return lookup_global_slow(globals, name);
}

// Stores a module-level name; -1 with an error set on failure.
int store_global(PyObject* globals, PyObject* name, PyObject* value) noexcept;

}  // namespace vyn
