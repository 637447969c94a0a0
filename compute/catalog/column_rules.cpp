// column_rules.cpp: the identifier-name rule.
#include "compute/catalog/column_rules.h"

#include "compute/pyutil.h"
#include "compute/state.h"

namespace vyn::catalog {
namespace {

unsigned char ascii_lower(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

}  // namespace

int identifier_name(PyObject* name) noexcept {
  const Names& n = names();
  if (PyUnicode_CheckExact(name) && PyUnicode_IS_ASCII(name)) {
    // ASCII lower-casing maps character by character: no copy needed.
    const auto* s = static_cast<const unsigned char*>(PyUnicode_DATA(name));
    const Py_ssize_t len = PyUnicode_GET_LENGTH(name);
    if (len < 2 || ascii_lower(s[len - 2]) != 'i' ||
        ascii_lower(s[len - 1]) != 'd') {
      return 0;
    }
    // The length test comes first: for "id" itself, s[len - 3] would lie before the start of the
    // text.
    return len == 2 || s[len - 3] == '_';
  }
  Ref lowered = lower(name);
  if (!lowered) return -1;
  if (PyUnicode_CheckExact(lowered.get())) {
    if (str_equal(lowered.get(), n.id)) return 1;
    // Direction 1 matches at the end of the text; an error's -1 is passed on.
    return static_cast<int>(PyUnicode_Tailmatch(lowered.get(), n.underscore_id,
                                                0, PY_SSIZE_T_MAX, 1));
  }
  // Whatever lower() gave: its own == and endswith.
  const int is_id = PyObject_RichCompareBool(lowered.get(), n.id, Py_EQ);
  // Returns both a match and an error, so endswith is asked only after a plain "not equal", as
  // Python's `or` does.
  if (is_id != 0) return is_id;
  PyObject* args[] = {lowered.get(), n.underscore_id};
  Ref ends = Ref::steal(PyObject_VectorcallMethod(
      n.endswith, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!ends) return -1;
  return truth(ends.get());
}

}  // namespace vyn::catalog
