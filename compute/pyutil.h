// pyutil.h: small operations on Python objects shared by both sides of the
// module, each with the exact semantics of the Python expression it names
// and a fast path for the exact built-in types.
#pragma once

#include <cstring>
#include <initializer_list>

#include "compute/compat.h"
#include "compute/ref.h"

namespace vyn {

// bool(obj): 1, 0, or -1 with an error set.
inline int truth(PyObject* obj) noexcept {
  if (obj == Py_True) return 1;
  if (obj == Py_False || obj == Py_None) return 0;
  return PyObject_IsTrue(obj);
}

// a == b for two strs, which runs no Python code: same length, same kind,
// same code points.
inline bool str_equal(PyObject* a, PyObject* b) noexcept {
  if (a == b) return true;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b)) return false;
  const int kind = PyUnicode_KIND(a);
  if (kind != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     static_cast<size_t>(n) * static_cast<size_t>(kind)) == 0;
}

// obj == text, where text is an exact str: 1, 0 or -1.
inline int equals(PyObject* obj, PyObject* text) noexcept {
  if (obj == text) return 1;
  if (PyUnicode_CheckExact(obj)) return str_equal(obj, text);
  return PyObject_RichCompareBool(obj, text, Py_EQ);
}

// obj.lower() / obj.upper(); ASCII strs are converted without a call.
Ref lower(PyObject* obj) noexcept;
Ref upper(PyObject* obj) noexcept;

// format(value, ""): the text of a value inside a URL or statement.
inline Ref text_of(PyObject* value) noexcept;

// a, b = obj
int unpack_pair(PyObject* obj, Ref* first, Ref* second) noexcept;

// mapping.get(key) when dflt is null, else mapping.get(key, dflt).
Ref mapping_get(PyObject* mapping, PyObject* key, PyObject* dflt) noexcept;

// mapping[key]; without a call for an exact dict holding the key.
inline Ref mapping_item(PyObject* mapping, PyObject* key) noexcept {
  if (PyDict_CheckExact(mapping)) {
    PyObject* value;
    const int found = PyDict_GetItemRef(mapping, key, &value);
    if (found < 0) return {};
    if (found > 0) return Ref::steal(value);
  }
  return Ref::steal(PyObject_GetItem(mapping, key));
}

// Joins exact strs into a new str with one allocation.
Ref concat(std::initializer_list<PyObject*> pieces) noexcept;
Ref concat(PyObject* const* pieces, Py_ssize_t count) noexcept;

// raise error_class(message); always returns nullptr.
PyObject* raise_with_message(PyObject* error_class, PyObject* message) noexcept;

}  // namespace vyn

#include "compute/names.h"
#include "compute/state.h"

inline vyn::Ref vyn::text_of(PyObject* value) noexcept {
  if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
  return Ref::steal(PyObject_Format(value, names().empty));
}
