// dict_layout.h: direct access to the entries of a small exact dict of str
// keys, as CPython 3.11 lays them out.
//
// A dict lookup or insert costs about a hundred instructions even for an
// interned key; reading a dict's items in order, or filling in the values
// of a fresh copy that nothing else has seen, needs none of that.  The
// layout is private to CPython, so dict_layout_ok() checks it once at load
// on a dict made there, and callers take the public path when it fails.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vyn {

struct DictKeys311 {
  Py_ssize_t dk_refcnt;
  uint8_t dk_log2_size;
  uint8_t dk_log2_index_bytes;
  uint8_t dk_kind;  // 1: every key an exact str, values in the entries
  uint32_t dk_version;
  Py_ssize_t dk_usable;
  Py_ssize_t dk_nentries;
  char dk_indices[1];
};

struct DictStrEntry {
  PyObject* key;  // null, and value too, for a deleted entry
  PyObject* value;
};

// The entries of an exact dict whose keys are all exact strs, in insertion
// order (count in *n), or null when its layout is another.
inline DictStrEntry* dict_str_entries(PyObject* dict, Py_ssize_t* n) noexcept {
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  if (d->ma_values != nullptr) return nullptr;
  auto* keys = reinterpret_cast<DictKeys311*>(d->ma_keys);
  if (keys->dk_kind != 1) return nullptr;
  *n = keys->dk_nentries;
  return reinterpret_cast<DictStrEntry*>(
      keys->dk_indices + (size_t{1} << keys->dk_log2_index_bytes));
}

// Whether the running interpreter lays dicts out as above: checked on a
// dict of the given keys (exact strs, at least two) against PyDict_Next.
inline bool dict_layout_ok(PyObject* dict) noexcept {
  Py_ssize_t n = 0;
  if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) < 2) return false;
  DictStrEntry* entries = dict_str_entries(dict, &n);
  if (entries == nullptr || n != PyDict_GET_SIZE(dict)) return false;
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (entries[i].key != key || entries[i].value != value) return false;
    ++i;
  }
  return i == n;
}

}  // namespace vyn
