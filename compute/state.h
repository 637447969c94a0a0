// state.h: what lives for the life of the module, reached through state().
//
// The module is created once per process (see jdbc_utils.cpp), so this
// state is process-wide: the interned names, the function type and the
// builtins namespace used as the fallback of global lookups.
#pragma once

#include "compute/names.h"

namespace vyn {

struct ModuleState {
  Names names;
  PyObject* function_type = nullptr;    // owned; the type of the 17 functions
  PyObject* builtins = nullptr;         // owned; the builtins module's dict
  PyObject* execute_kwnames = nullptr;  // owned; ("auto_begin", "fetch")
  // owned; ", ".join(JDBC_DRIVER_MAPPING) for the dict version below
  PyObject* joined_keys = nullptr;
  uint64_t joined_keys_version = 0;
};

ModuleState& state() noexcept;
inline const Names& names() noexcept { return state().names; }

// Makes what the shared code reads from the state: the names, the builtins
// namespace and the execute keywords.  Idempotent; -1 with an error set.
int shared_state_init() noexcept;

// Looks a module-level name up as Python code does: the module namespace
// first, then builtins.  A missing name raises NameError.
Ref lookup_global(PyObject* globals, PyObject* name) noexcept;

// Stores a module-level name; -1 with an error set on failure.
int store_global(PyObject* globals, PyObject* name, PyObject* value) noexcept;

}  // namespace vyn
