// compat.h: the C API calls that differ between the interpreters the module
// is built for (CPython 3.11 to 3.13), each under its newest public name.
//
// The code is written against the newest public API; for an interpreter
// that lacks a function, this header defines it from that interpreter's
// own public calls (as pythoncapi-compat does).  Nothing else in the tree
// tests PY_VERSION_HEX.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#if PY_VERSION_HEX < 0x030C0000
// 3.12: the raised exception as one object.
inline PyObject* PyErr_GetRaisedException(void) noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) {
    PyException_SetTraceback(value, traceback);
  }
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

inline void PyErr_SetRaisedException(PyObject* exc) noexcept {
  if (exc == nullptr) {
    PyErr_Clear();
    return;
  }
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// 3.13: getattr(obj, name) that tells a missing attribute from an error:
// 1 and *result set, 0 and *result null (no error), or -1 with an error.
inline int PyObject_GetOptionalAttr(PyObject* obj, PyObject* name,
                                    PyObject** result) noexcept {
  *result = PyObject_GetAttr(obj, name);
  if (*result != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}
#endif

#if PY_VERSION_HEX < 0x030D0000
// 3.13: d[key] as a new reference: 1 and *result set, 0 and *result null
// (absent, no error), or -1 with an error.
inline int PyDict_GetItemRef(PyObject* d, PyObject* key,
                             PyObject** result) noexcept {
  *result = Py_XNewRef(PyDict_GetItemWithError(d, key));
  if (*result != nullptr) return 1;
  return PyErr_Occurred() ? -1 : 0;
}
#endif

namespace vyn {

// Raises `context` again (a reference stolen), or, when an exception was
// raised since it was taken, keeps that one with `context` as its
// __context__: what `except` followed by a failing handler gives.
inline void chain_context(PyObject* context) noexcept {
  if (context == nullptr) return;
  if (!PyErr_Occurred()) {
    PyErr_SetRaisedException(context);
    return;
  }
  PyObject* raised = PyErr_GetRaisedException();
  PyException_SetContext(raised, context);
  PyErr_SetRaisedException(raised);
}

// Adds a traceback entry for a function of the given name, file and line
// to the exception being raised, as if that code had been running.
inline void add_traceback(const char* function, const char* file,
                          int line) noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  PyCodeObject* code = PyCode_NewEmpty(file, function, line);
  PyObject* globals = code ? PyDict_New() : nullptr;
  PyFrameObject* frame =
      globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr)
              : nullptr;
  Py_XDECREF(globals);
  Py_XDECREF(code);
  if (frame == nullptr) {
    chain_context(exc);
    return;
  }
  PyErr_SetRaisedException(exc);
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
}

}  // namespace vyn
