// state.h: what lives for the life of the module, reached through state().
//
// The module is created once per process (see jdbc_utils.cpp), so this
// state is process-wide: the interned names, the function type and the
// builtins namespace used as the fallback of global lookups.
#pragma once

#include "compute/compat.h"
#include "compute/names.h"

namespace vyn {

namespace jdbc_config {
struct LoadedBuilders;
}

struct ModuleState {
  Names names;
  PyObject* function_type = nullptr;    // owned; the functions' type
  PyObject* builtins = nullptr;         // owned; the builtins module's dict
  PyObject* execute_kwnames = nullptr;  // owned; ("auto_begin", "fetch")
  // What the builders' tables need at run time, made once at load
  // (jdbc_config/builder_load.cpp); static storage.
  jdbc_config::LoadedBuilders* builders = nullptr;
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

[[gnu::cold]] Ref lookup_builtin(PyObject* name) noexcept;

// Looks a module-level name up as Python code does, at each use: the module
// namespace (an exact dict) first, then builtins.  A missing name raises
// NameError.
inline Ref lookup_global(PyObject* globals, PyObject* name) noexcept {
  PyObject* value;
  if (PyDict_GetItemRef(globals, name, &value) != 0) return Ref::steal(value);
  return lookup_builtin(name);
}

// Stores a module-level name; -1 with an error set on failure.
int store_global(PyObject* globals, PyObject* name, PyObject* value) noexcept;

}  // namespace vyn
