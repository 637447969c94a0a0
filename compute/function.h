// function.h: the function type of the module's functions.
//
// Each function is a FunctionDef (its name, parameters, annotations,
// docstring and implementation) bound to the module namespace.  Calls go
// through vectorcall, whose arguments are bound to the parameters in
// function.cpp; the implementation receives them in parameter order.
#pragma once

#include "compute/state.h"

namespace vyn {

constexpr int kMaxParams = 4;

struct Param {
  PyObject* Names::*name;  // interned parameter name
  const char* annotation;
  bool exact_str;  // refused unless exactly a str
};

// Implementation of a function: globals is the module namespace (borrowed),
// args the bound arguments in parameter order (borrowed).  Returns a new
// reference, or nullptr with an error set.
using Impl = PyObject* (*)(PyObject* globals, PyObject* const* args);

struct FunctionDef {
  const char* name;
  Impl impl;
  int nparams;
  Param params[kMaxParams];
  const char* returns;  // return annotation
  const char* doc;
};

struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FunctionDef* def;  // static storage
  PyObject* globals;       // owned; the module namespace
  PyObject* name;          // owned; __name__
  PyObject* qualname;      // owned; __qualname__
  PyObject* module;        // owned; __module__, may be null
  PyObject* doc;           // owned; __doc__
  PyObject* annotations;   // owned; __annotations__, may be null
  PyObject* dict;          // owned; __dict__, created on demand
  PyObject* weakreflist;
};

// The implementation behind obj when obj is one of the module's own
// functions, else null.  Code that finds the module's own function under a
// module-level name calls the implementation directly: the same effect as
// the call, for arguments that the binder would accept.
inline Impl own_impl(PyObject* obj) noexcept {
  if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(state().function_type)) {
    return nullptr;
  }
  return reinterpret_cast<const FunctionObject*>(obj)->def->impl;
}

// Creates the function type; called once per process.
PyObject* function_type_new() noexcept;

// Creates a function object bound to the module namespace.
Ref function_new(const FunctionDef& def, PyObject* globals,
                 PyObject* module_name) noexcept;

}  // namespace vyn
