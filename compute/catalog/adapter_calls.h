// adapter_calls.h: what both modules' planning asks of the host's adapter
// and of the result tables it answers with, and the guard that ends a block
// on any Exception.
#pragma once

#include "compute/ref.h"

namespace vyn::catalog {

// adapter.type().lower()
Ref adapter_type_of(PyObject* adapter) noexcept;

// adapter.execute(sql, auto_begin=False, fetch=True)
Ref execute_fetch(PyObject* adapter, PyObject* sql) noexcept;

// The rows of adapter.execute(sql, auto_begin=False, fetch=True): the
// answer unpacked as (response, result), result.rows as a list or tuple.
// Null with an error set.  The caller holds the adapter across the call.
Ref fetch_rows(PyObject* adapter, PyObject* sql) noexcept;

// obj[index], without a call for an exact tuple or list in range.
Ref item_at(PyObject* obj, Py_ssize_t index) noexcept;

// callable(*args), with room for a bound method's self in front.
Ref call(PyObject* callable, PyObject* const* args, size_t nargs) noexcept;

// The `except Exception:` of a guarded block, with an error pending: true
// (and the error cleared) when it is an Exception; false, leaving it set,
// for KeyboardInterrupt, SystemExit and the like.
inline bool catch_exception() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

}  // namespace vyn::catalog
