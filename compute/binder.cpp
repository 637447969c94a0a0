// binder.cpp: the argument binder shared by all functions of the module.
//
// The order of the checks is part of the interface, since it decides which
// message a wrong call gets:
//   1. more positionals than parameters: the count message, number given;
//   2. parameters after the positionals are taken from the keywords, in
//      parameter order; the first one missing gives the count message with
//      its index as the number given;
//   3. keywords left over, in the order given: one naming a positional
//      parameter gives "multiple values", any other "unexpected keyword";
//   4. the exact-str checks, in parameter order.
#include "compute/binder.h"

#include "compute/state.h"

namespace vyn {
namespace {

// ---- error messages (cold) -------------------------------------------------

[[gnu::cold, gnu::noinline]] bool count_error(const FunctionDef& def,
                                              Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError,
               "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               def.name, "exactly", static_cast<Py_ssize_t>(def.nparams),
               def.nparams == 1 ? "" : "s", given);
  return false;
}

[[gnu::cold, gnu::noinline]] bool keyword_error(const FunctionDef& def,
                                                PyObject* key,
                                                bool multiple) noexcept {
  if (multiple) {
    PyErr_Format(PyExc_TypeError,
                 "%s() got multiple values for keyword argument '%U'", def.name,
                 key);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s() got an unexpected keyword argument '%U'", def.name, key);
  }
  return false;
}

[[gnu::cold, gnu::noinline]] bool keyword_type_error(
    const FunctionDef& def) noexcept {
  PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
  return false;
}

[[gnu::cold, gnu::noinline]] bool arg_type_error(const char* param,
                                                 PyObject* value) noexcept {
  const bool subclass = PyUnicode_Check(value);
  Ref extra = Ref::steal(PyUnicode_FromString(
      subclass ? "Subclasses of built-in types are not accepted" : ""));
  if (!extra) return false;
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got "
               "%.200s)%s%U",
               param, "str", Py_TYPE(value)->tp_name, subclass ? ". " : "",
               extra.get());
  return false;
}

// ---- keyword matching
// --------------------------------------------------------

// Index of the parameter named `key`, or -1.  Interned names match by
// identity; a name built at run time falls back to comparing the text.
int param_index(const FunctionDef& def, PyObject* key) noexcept {
  const Names& n = names();
  for (int i = 0; i < def.nparams; ++i) {
    if (n.*(def.params[i].name) == key) return i;
  }
  for (int i = 0; i < def.nparams; ++i) {
    if (PyUnicode_Compare(n.*(def.params[i].name), key) == 0) return i;
  }
  return -1;
}

bool check_types(const FunctionDef& def, PyObject** out) noexcept {
  const Names& n = names();
  for (int i = 0; i < def.nparams; ++i) {
    if (def.params[i].exact_str && !PyUnicode_CheckExact(out[i])) {
      return arg_type_error(PyUnicode_AsUTF8(n.*(def.params[i].name)), out[i]);
    }
  }
  return true;
}

[[gnu::noinline]] bool bind_keywords(const FunctionDef& def,
                                     PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames,
                                     PyObject** out) noexcept {
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  PyObject* const* kwvalues = args + nargs;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, k))) {
      return keyword_type_error(def);
    }
  }
  Py_ssize_t consumed = 0;
  for (int i = static_cast<int>(nargs); i < def.nparams; ++i) {
    PyObject* name = names().*(def.params[i].name);
    Py_ssize_t found = -1;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (PyTuple_GET_ITEM(kwnames, k) == name) {
        found = k;
        break;
      }
    }
    if (found < 0) {
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, k), name) == 0) {
          found = k;
          break;
        }
      }
    }
    if (found < 0) return count_error(def, i);
    out[i] = kwvalues[found];
    ++consumed;
  }
  if (consumed == nkw) return true;
  // Keywords are unique, so a keyword naming a parameter after the
  // positionals is one consumed above; report the first other one.
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const int index = param_index(def, key);
    if (index >= nargs) continue;
    return keyword_error(def, key, index >= 0);
  }
  return true;
}

}  // namespace

bool bind_arguments(const FunctionDef& def, PyObject* const* args,
                    size_t nargsf, PyObject* kwnames, PyObject** out) noexcept {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > def.nparams) return count_error(def, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
    if (nargs != def.nparams) return count_error(def, nargs);
  } else if (!bind_keywords(def, args, nargs, kwnames, out)) {
    return false;
  }
  return check_types(def, out);
}

}  // namespace vyn
