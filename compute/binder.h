// binder.h: binds a vectorcall's arguments to a function's parameters.
#pragma once

#include "compute/function.h"

namespace vyn {

// Fills out[0 .. def.nparams) with borrowed references and checks the
// exact-str parameters.  Returns false with TypeError set when the call does
// not fit; the messages are those of Python-level functions.
bool bind_arguments(const FunctionDef& def, PyObject* const* args,
                    size_t nargsf, PyObject* kwnames, PyObject** out) noexcept;

}  // namespace vyn
