// errors.cpp: VynRuntimeError raised on its own and from its cause.
#include "compute/errors.h"

#include "compute/pyutil.h"
#include "compute/state.h"

namespace vyn {

[[gnu::cold, gnu::noinline]] PyObject* raise_error(PyObject* globals,
                                                   PyObject* message) noexcept {
  // Taking ownership first means message is released on every path, including a failed class
  // lookup.
  Ref held = Ref::steal(message);
  if (!held) return nullptr;
  Ref error_class = lookup_global(globals, names().VynRuntimeError);
  if (!error_class) return nullptr;
  return raise_with_message(error_class.get(), held.get());
}

[[gnu::cold, gnu::noinline]] PyObject* raise_from_cause(PyObject* globals,
                                                        const char* format,
                                                        PyObject* a,
                                                        PyObject* b,
                                                        PyObject* c) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  // Clears the error indicator, so the Python code called below starts without a pending
  // exception; e now holds the only reference taken here.
  Ref e = Ref::steal(PyErr_GetRaisedException());
  // In the order of the Python handler: the class, str(e), the message.
  Ref error_class = lookup_global(globals, names().VynRuntimeError);
  // Each step runs only if the one before it succeeded, so any failure leaves wrapper null with
  // that step's error set.
  Ref text = error_class ? Ref::steal(PyObject_Str(e.get())) : Ref();
  Ref prefix = text ? Ref::steal(PyUnicode_FromFormat(format, a, b, c)) : Ref();
  // Kept as a raw pointer because its address serves as the one-element argument array of the
  // call.
  PyObject* message =
      prefix ? PyUnicode_Concat(prefix.get(), text.get()) : nullptr;
  Ref wrapper = message ? Ref::steal(PyObject_Vectorcall(error_class.get(),
                                                         &message, 1, nullptr))
                        : Ref();
  Py_XDECREF(message);
  // The class is whatever the global holds now, so calling it may return a non-exception.
  if (wrapper && !PyExceptionInstance_Check(wrapper.get())) {
    wrapper.reset();
    PyErr_SetString(PyExc_TypeError,
                    "exceptions must derive from BaseException");
  }
  if (!wrapper) {
    chain_context(e.release());
    return nullptr;
  }
  // Both setters steal a reference, hence one new reference here and the release only afterwards.
  PyException_SetCause(wrapper.get(), Py_NewRef(e.get()));
  PyException_SetContext(wrapper.get(), e.release());
  PyErr_SetRaisedException(wrapper.release());
  return nullptr;
}

}  // namespace vyn
