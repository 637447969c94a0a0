// creds_reader.cpp: reading the credentials mapping (see CredsReader in
// builder.h).
#include "compute/dict_layout.h"
#include "compute/jdbc_config/builder.h"
#include "compute/jdbc_config/loaded_builder.h"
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
  Py_ssize_t count = 0;
  DictStrEntry* entries =
      loaded().direct_dicts ? dict_str_entries(mapping, &count) : nullptr;
  if (entries != nullptr) {
    // Every key an exact str: read in place, deleted entries skipped.
    int next = 0;
    for (Py_ssize_t e = 0; e < count; ++e) {
      PyObject* key = entries[e].key;
      if (entries[e].value == nullptr) continue;
      if (next < key_count && keys[next] == key) {
        found_[next++] = entries[e].value;
      } else {
        next = match(key, entries[e].value, next);
      }
    }
    fresh_ = true;
    return;
  }
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  int next = 0;
  while (PyDict_Next(mapping, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return;  // lookups could run __eq__
    next = match(key, value, next);
  }
  fresh_ = true;
}

int CredsReader::match(PyObject* key, PyObject* value, int next) noexcept {
  // Keys usually come in the order they are read.
  int at = next < key_count_ && keys_[next] == key ? next : -1;
  for (int i = 0; at < 0 && i < key_count_; ++i) {
    if (keys_[i] == key) at = i;
  }
  if (at < 0) {
    // Our keys are interned, so an interned key equal to one of them is
    // that very object.
    if (PyUnicode_CHECK_INTERNED(key)) return next;
    // An equal str that is another object: compared by hash and text.
    const Py_hash_t hash = PyObject_Hash(key);
    for (int i = 0; i < key_count_; ++i) {
      if (PyObject_Hash(keys_[i]) == hash && str_equal(keys_[i], key)) {
        at = i;
        break;
      }
    }
    if (at < 0) return next;
  }
  found_[at] = value;
  return at + 1;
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
