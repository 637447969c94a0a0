// errors.h: raising the module's error, VynRuntimeError, on its own or from
// the exception that caused it.
#pragma once

#include "compute/ref.h"

namespace vyn {

// raise VynRuntimeError(message), the class looked up by its module-level
// name in `globals` at the moment, as the Python code's `raise` does.
// Steals message (null: an error is set already).  Returns null.
PyObject* raise_error(PyObject* globals, PyObject* message) noexcept;

// `raise VynRuntimeError(<prefix> + str(e)) from e` for the pending
// Exception e, where prefix is PyUnicode_FromFormat(format, a, b, c) (the
// arguments the format does not name are not read).  The wrapper gets e as
// its cause and its context, as `raise ... from e` in an except block
// gives; an error raised while the wrapper is built is chained to e the
// same way.  The thread's handled exception is not touched.  Anything
// that is not an Exception (KeyboardInterrupt, SystemExit) is left as it
// is.  Returns null.
PyObject* raise_from_cause(PyObject* globals, const char* format, PyObject* a,
                           PyObject* b, PyObject* c = nullptr) noexcept;

}  // namespace vyn
