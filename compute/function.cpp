// function.cpp: the function type of the module and its argument binder.
//
// Modelled on Python's own function objects: writable __name__,
// __qualname__, __doc__, __annotations__ and __module__ with the same
// checks, a __dict__ for function attributes, weak references, binding as a
// method when stored on a class, pickling by reference, and vectorcall,
// whose arguments are bound to the parameters here with the messages of
// Python-level functions.
#include "compute/function.h"

#include <structmember.h>

#include <cstddef>

#include "compute/state.h"

namespace vyn {
namespace {

// ---- binding a call's arguments ---------------------------------------------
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

// Error messages (cold).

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

// Keyword matching.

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

// Fills out[0 .. def.nparams) with borrowed references and checks the
// exact-str parameters.  Returns false with TypeError set when the call does
// not fit; the messages are those of Python-level functions.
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

// ---- the function type ------------------------------------------------------

FunctionObject* as_function(PyObject* self) noexcept {
  return reinterpret_cast<FunctionObject*>(self);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args,
                              size_t nargsf, PyObject* kwnames) noexcept {
  FunctionObject* f = as_function(self);
  PyObject* bound[kMaxParams];
  if (!bind_arguments(*f->def, args, nargsf, kwnames, bound)) return nullptr;
  return f->def->impl(f->globals, bound);
}

// Attributes.

PyObject* function_get_name(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->name);
}

int function_set_name(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
    return -1;
  }
  Py_XSETREF(as_function(self)->name, Py_NewRef(value));
  return 0;
}

PyObject* function_get_qualname(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->qualname);
}

int function_set_qualname(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError,
                    "__qualname__ must be set to a string object");
    return -1;
  }
  Py_XSETREF(as_function(self)->qualname, Py_NewRef(value));
  return 0;
}

PyObject* function_get_doc(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->doc);
}

int function_set_doc(PyObject* self, PyObject* value, void*) noexcept {
  // As for Python functions, deleting __doc__ leaves None.
  Py_XSETREF(as_function(self)->doc, Py_NewRef(value ? value : Py_None));
  return 0;
}

PyObject* function_get_annotations(PyObject* self, void*) noexcept {
  FunctionObject* f = as_function(self);
  if (f->annotations == nullptr) {
    f->annotations = PyDict_New();
    if (f->annotations == nullptr) return nullptr;
  }
  return Py_NewRef(f->annotations);
}

int function_set_annotations(PyObject* self, PyObject* value, void*) noexcept {
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError,
                    "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
  return 0;
}

PyObject* function_get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* function_get_globals(PyObject* self, void*) noexcept {
  return Py_NewRef(as_function(self)->globals);
}

// The keyword names of a call that passes one keyword.
Ref keyword_tuple(const char* name) noexcept {
  Ref key = Ref::steal(PyUnicode_InternFromString(name));
  if (!key) return {};
  return Ref::steal(PyTuple_Pack(1, key.get()));
}

// __signature__, built from the current annotations at each access, as
// inspect does for Python functions.  A value assigned to it is kept in the
// function's __dict__ and wins, as it would on a Python function.
PyObject* function_get_signature(PyObject* self, void*) noexcept {
  FunctionObject* f = as_function(self);
  PyObject* key = names().dunder_signature;
  if (f->dict != nullptr) {
    PyObject* stored = PyDict_GetItemWithError(f->dict, key);
    if (stored != nullptr) return Py_NewRef(stored);
    if (PyErr_Occurred()) return nullptr;
  }
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return nullptr;
  Ref parameter =
      Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
  if (!parameter) return nullptr;
  Ref signature =
      Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
  if (!signature) return nullptr;
  Ref kind = Ref::steal(
      PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
  if (!kind) return nullptr;
  Ref empty = Ref::steal(PyObject_GetAttrString(parameter.get(), "empty"));
  if (!empty) return nullptr;
  Ref annotations = Ref::steal(function_get_annotations(self, nullptr));
  if (!annotations) return nullptr;
  auto annotation_of = [&](PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(annotations.get(), name);
    if (value == nullptr && !PyErr_Occurred()) value = empty.get();
    return value;
  };

  const FunctionDef& def = *f->def;
  // Appended, not written into a presized list: inspect.Parameter is
  // Python code and must not see a list with empty slots.
  Ref params = Ref::steal(PyList_New(0));
  if (!params) return nullptr;
  Ref kwnames = keyword_tuple("annotation");
  if (!kwnames) return nullptr;
  for (int i = 0; i < def.nparams; ++i) {
    PyObject* name = names().*(def.params[i].name);
    PyObject* annotation = annotation_of(name);
    if (annotation == nullptr) return nullptr;
    PyObject* args[] = {name, kind.get(), annotation};
    Ref p = Ref::steal(
        PyObject_Vectorcall(parameter.get(), args, 2, kwnames.get()));
    if (!p || PyList_Append(params.get(), p.get()) < 0) return nullptr;
  }
  PyObject* returns = annotation_of(names().return_);
  if (returns == nullptr) return nullptr;
  Ref return_kw = keyword_tuple("return_annotation");
  if (!return_kw) return nullptr;
  PyObject* args[] = {params.get(), returns};
  return PyObject_Vectorcall(signature.get(), args, 1, return_kw.get());
}

int function_set_signature(PyObject* self, PyObject* value, void*) noexcept {
  FunctionObject* f = as_function(self);
  if (f->dict == nullptr) {
    if (value == nullptr) return 0;
    f->dict = PyDict_New();
    if (f->dict == nullptr) return -1;
  }
  PyObject* key = names().dunder_signature;
  if (value != nullptr) return PyDict_SetItem(f->dict, key, value);
  if (PyDict_DelItem(f->dict, key) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
  }
  return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr,
     nullptr},
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations,
     nullptr, nullptr},
    {"__defaults__", function_get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_get_none, nullptr, nullptr, nullptr},
    {"__globals__", function_get_globals, nullptr, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr,
     nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall),
     READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY,
     nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist),
     READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Methods.

// Pickled by reference: pickle and copy look the function up by name in its
// module, as they do for Python functions.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
  return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Slots.

PyObject* function_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>",
                              as_function(self)->qualname, self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj,
                             PyObject*) noexcept {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  FunctionObject* f = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->globals);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->annotations);
  Py_VISIT(f->dict);
  return 0;
}

int function_clear(PyObject* self) noexcept {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->dict);
  // __name__ and __qualname__ stay set until dealloc: repr needs them.
  return 0;
}

void function_dealloc(PyObject* self) noexcept {
  FunctionObject* f = as_function(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "vyn.compute.jdbc_utils.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

// Builds the annotations dict: one string per parameter, then "return".
Ref make_annotations(const FunctionDef& def) noexcept {
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) return {};
  for (int i = 0; i < def.nparams; ++i) {
    Ref text = Ref::steal(PyUnicode_FromString(def.params[i].annotation));
    if (!text ||
        PyDict_SetItem(annotations.get(), names().*(def.params[i].name),
                       text.get()) < 0) {
      return {};
    }
  }
  Ref text = Ref::steal(PyUnicode_FromString(def.returns));
  if (!text ||
      PyDict_SetItem(annotations.get(), names().return_, text.get()) < 0) {
    return {};
  }
  return annotations;
}

}  // namespace

PyObject* function_type_new() noexcept {
  return PyType_FromSpec(&function_spec);
}

Ref function_new(const FunctionDef& def, PyObject* globals,
                 PyObject* module_name) noexcept {
  Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
  if (!name) return {};
  Ref doc = Ref::steal(PyUnicode_FromString(def.doc));
  if (!doc) return {};
  Ref annotations = make_annotations(def);
  if (!annotations) return {};

  auto* type = reinterpret_cast<PyTypeObject*>(state().function_type);
  FunctionObject* f = PyObject_GC_New(FunctionObject, type);
  if (f == nullptr) return {};
  f->vectorcall = function_vectorcall;
  f->def = &def;
  f->globals = Py_NewRef(globals);
  f->qualname = Py_NewRef(name.get());
  f->name = name.release();
  f->module = Py_NewRef(module_name);
  f->doc = doc.release();
  f->annotations = annotations.release();
  f->dict = nullptr;
  f->weakreflist = nullptr;
  PyObject_GC_Track(f);
  return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace vyn
