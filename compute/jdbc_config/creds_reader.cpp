// creds_reader.cpp: reading the credentials mapping (see CredsReader in
// builder.h).
#include "compute/jdbc_config/builder.h"
#include "compute/pyutil.h"

namespace vyn::jdbc_config {
namespace {

// Python's own truth value for the types whose test runs no Python code:
// 1, 0, or -1 when another type must be asked.
int plain_truth(PyObject* v) noexcept {
  if (v == Py_True) return 1;
  if (v == Py_False || v == Py_None) return 0;
  if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) != 0;
  if (PyLong_CheckExact(v)) return Py_SIZE(v) != 0;
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v) != 0.0;
  return -1;
}

}  // namespace

CredsReader::CredsReader(PyObject* mapping, PyObject* const* keys,
                         int key_count) noexcept
    : mapping_(mapping), keys_(keys), key_count_(key_count) {
  if (!PyDict_CheckExact(mapping)) return;
  for (int i = 0; i < key_count; ++i) found_[i] = nullptr;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  int next = 0;  // keys usually come in the order they are read
  while (PyDict_Next(mapping, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return;  // lookups could run __eq__
    int at = next < key_count && keys[next] == key ? next : -1;
    for (int i = 0; at < 0 && i < key_count; ++i) {
      if (keys[i] == key) at = i;
    }
    if (at < 0) {
      // An equal str that is another object: compared by hash and text.
      const Py_hash_t hash = PyObject_Hash(key);
      for (int i = 0; i < key_count; ++i) {
        if (PyObject_Hash(keys[i]) == hash && _PyUnicode_EQ(keys[i], key)) {
          at = i;
          break;
        }
      }
      if (at < 0) continue;
    }
    found_[at] = value;
    next = at + 1;
  }
  fresh_ = true;
}

int CredsReader::index_of(PyObject* key) const noexcept {
  // The hooks' keys are the last ones.
  for (int i = key_count_ - 1; i >= 0; --i) {
    if (keys_[i] == key) return i;
  }
  return -1;
}

Ref CredsReader::get(PyObject* key, PyObject* dflt) noexcept {
  return get_at(fresh_ ? index_of(key) : -1, key, dflt);
}

Ref CredsReader::get_at(int i, PyObject* key, PyObject* dflt) noexcept {
  if (fresh_ && i >= 0) {
    PyObject* value = found_[i];
    return Ref::borrow(value ? value : dflt ? dflt : Py_None);
  }
  return mapping_get(mapping_, key, dflt);
}

Ref CredsReader::item(PyObject* key) noexcept {
  const int i = fresh_ ? index_of(key) : -1;
  if (i >= 0 && found_[i] != nullptr) return Ref::borrow(found_[i]);
  return mapping_item(mapping_, key);
}

int CredsReader::truth_of(PyObject* value) noexcept {
  const int plain = plain_truth(value);
  if (plain >= 0) return plain;
  fresh_ = false;
  return PyObject_IsTrue(value);
}

}  // namespace vyn::jdbc_config
