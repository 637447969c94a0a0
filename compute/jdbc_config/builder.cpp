// builder.cpp: the routine shared by the JDBC configuration builders.
#include "compute/jdbc_config/builder.h"

#include "compute/pyutil.h"
#include "compute/state.h"

namespace vyn::jdbc_config {
namespace {

int slot_of(const BuilderDef& def, Name key) noexcept {
  for (int i = 0; i < kMaxReads && def.reads[i].key != nullptr; ++i) {
    if (def.reads[i].key == key) return i;
  }
  return -1;
}

[[gnu::cold]] int table_error(const BuilderDef& def) noexcept {
  PyErr_Format(PyExc_SystemError, "%s builder names a key it does not read",
               def.title);
  return -1;
}

int prepare_pieces(const BuilderDef& def, Piece* pieces) noexcept {
  for (int i = 0; i < kMaxPieces; ++i) {
    Piece& piece = pieces[i];
    if (piece.text != nullptr) {
      if (piece.text_object == nullptr) {
        piece.text_object = PyUnicode_InternFromString(piece.text);
        if (piece.text_object == nullptr) return -1;
      }
    } else if (piece.value != nullptr) {
      piece.slot = slot_of(def, piece.value);
      if (piece.slot < 0) return table_error(def);
    }
  }
  return 0;
}

[[gnu::cold, gnu::noinline]] PyObject* raise_missing(
    PyObject* globals, const char* title, const char* field) noexcept {
  Ref error_class = lookup_global(globals, names().VynRuntimeError);
  if (!error_class) return nullptr;
  Ref message = Ref::steal(PyUnicode_FromFormat(
      "%s credentials missing required field: %s", title, field));
  if (!message) return nullptr;
  return raise_with_message(error_class.get(), message.get());
}

Ref build_url(const Piece* pieces, const Ref* values) noexcept {
  Ref texts[kMaxPieces];
  PyObject* parts[kMaxPieces];
  Py_ssize_t count = 0;
  for (int i = 0; i < kMaxPieces; ++i) {
    const Piece& piece = pieces[i];
    if (piece.text_object != nullptr) {
      parts[count++] = piece.text_object;
    } else if (piece.value != nullptr) {
      texts[i] = text_of(values[piece.slot].get());
      if (!texts[i]) return {};
      parts[count++] = texts[i].get();
    }
  }
  return concat(parts, count);
}

}  // namespace

int builder_prepare(BuilderDef& def) noexcept {
  for (int i = 0; i < kMaxReads && def.reads[i].key != nullptr; ++i) {
    Read& r = def.reads[i];
    r.slot = r.fallback_for ? slot_of(def, r.fallback_for) : i;
    if (r.slot < 0) return table_error(def);
    if (r.default_number != 0 && r.default_value == nullptr) {
      r.default_value = PyLong_FromLong(r.default_number);
      if (r.default_value == nullptr) return -1;
    }
  }
  for (int i = 0; i < kMaxChecks && def.checks[i].key != nullptr; ++i) {
    def.checks[i].slot = slot_of(def, def.checks[i].key);
    if (def.checks[i].slot < 0) return table_error(def);
  }
  for (int i = 0; i < kMaxProps && def.props[i].key != nullptr; ++i) {
    Prop& p = def.props[i];
    if (p.from == From::Value) {
      p.slot = slot_of(def, p.source);
      if (p.slot < 0) return table_error(def);
    }
  }
  if (prepare_pieces(def, def.url) < 0) return -1;
  return prepare_pieces(def, def.fallback_url);
}

PyObject* run_builder(const BuilderDef& def, PyObject* globals,
                      PyObject* credentials) noexcept {
  const Names& n = names();
  Ref creds_dict = Ref::steal(PyObject_VectorcallMethod(
      n.to_dict, &credentials, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!creds_dict) return nullptr;

  // 1. Reads, all before any check.
  Ref values[kMaxReads];
  bool fell_back = false;
  for (int i = 0; i < kMaxReads && def.reads[i].key != nullptr; ++i) {
    const Read& r = def.reads[i];
    if (r.fallback_for != nullptr) {
      const int primary = truth(values[r.slot].get());
      if (primary < 0) return nullptr;
      if (primary) continue;
      fell_back = true;
    }
    PyObject* dflt = r.default_value;
    if (r.default_text != nullptr) dflt = n.*r.default_text;
    values[r.slot] = mapping_get(creds_dict.get(), n.*r.key, dflt);
    if (!values[r.slot]) return nullptr;
  }

  // 2. Required fields, first failure reported.
  for (int i = 0; i < kMaxChecks && def.checks[i].key != nullptr; ++i) {
    const int present = truth(values[def.checks[i].slot].get());
    if (present < 0) return nullptr;
    if (!present) return raise_missing(globals, def.title, def.checks[i].field);
  }

  // 3. URL.
  const Piece* url_pieces = fell_back && def.fallback_url[0].text != nullptr
                                ? def.fallback_url
                                : def.url;
  Ref url = build_url(url_pieces, values);
  if (!url) return nullptr;

  // 4. Properties, in order.
  Ref properties = Ref::steal(PyDict_New());
  if (!properties) return nullptr;
  for (int i = 0; i < kMaxProps && def.props[i].key != nullptr; ++i) {
    const Prop& p = def.props[i];
    Ref value;
    switch (p.from) {
      case From::Value:
        value = Ref::borrow(values[p.slot].get());
        if (p.only_if_true) {
          const int keep = truth(value.get());
          if (keep < 0) return nullptr;
          if (!keep) continue;
        }
        break;
      case From::Text:
        value = Ref::borrow(n.*p.source);
        break;
      case From::Driver: {
        Ref mapping = lookup_global(globals, n.JDBC_DRIVER_MAPPING);
        if (!mapping) return nullptr;
        value = Ref::steal(PyObject_GetItem(mapping.get(), n.*def.driver_key));
        if (!value) return nullptr;
        break;
      }
    }
    if (PyDict_SetItem(properties.get(), n.*p.key, value.get()) < 0) {
      return nullptr;
    }
  }

  // 5. What a table cannot say.
  if (def.hook != nullptr && def.hook(creds_dict.get(), properties.get()) < 0) {
    return nullptr;
  }

  PyObject* result = PyTuple_New(2);
  if (result == nullptr) return nullptr;
  PyTuple_SET_ITEM(result, 0, url.release());
  PyTuple_SET_ITEM(result, 1, properties.release());
  return result;
}

}  // namespace vyn::jdbc_config
