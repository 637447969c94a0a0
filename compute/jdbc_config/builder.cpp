// builder.cpp: the routine shared by the JDBC configuration builders.
#include "compute/jdbc_config/builder.h"

#include <cstring>

#include "compute/jdbc_config/loaded_builder.h"
#include "compute/pyutil.h"

namespace vyn::jdbc_config {
namespace {

[[gnu::cold, gnu::noinline]] int raise_missing(PyObject* globals,
                                               const char* title,
                                               const char* field) noexcept {
  Ref error_class = lookup_global(globals, names().VynRuntimeError);
  if (!error_class) return -1;
  Ref message = Ref::steal(PyUnicode_FromFormat(
      "%s credentials missing required field: %s", title, field));
  if (!message) return -1;
  raise_with_message(error_class.get(), message.get());
  return -1;
}

// The decimal text of an exact int into out (room for 21 characters), as
// str() writes it, and its length; 0 when it does not fit a long long.
int decimal_of(PyObject* v, char* out) noexcept {
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow != 0) return 0;  // an exact int raises nothing else
  unsigned long long magnitude =
      number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                 : static_cast<unsigned long long>(number);
  char text[24];
  char* const end = text + sizeof text;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (number < 0) *--at = '-';
  const auto length = static_cast<int>(end - at);
  std::memcpy(out, at, static_cast<size_t>(length));
  return length;
}

// The URL from its pieces with one allocation.  A value is its own text
// when it is an exact str; an exact int that fits a long long is written in
// decimal directly (what format(value, "") gives); anything else goes
// through format().
Ref build_url(const LoadedUrl& url, const Ref* values) noexcept {
  struct Part {
    PyObject* str;  // or, when null, ASCII digits
    int ndigits;
    char digits[24];
  };
  Part parts[kMaxPieces];
  Ref formatted[kMaxPieces];
  Py_ssize_t length = 0;
  Py_UCS4 maxchar = 127;
  for (int i = 0; i < url.count; ++i) {
    const LoadedPiece& piece = url.pieces[i];
    Part& part = parts[i];
    PyObject* v = piece.text ? piece.text : values[piece.slot].get();
    if (PyLong_CheckExact(v) &&
        (part.ndigits = decimal_of(v, part.digits)) > 0) {
      part.str = nullptr;
      length += part.ndigits;
      continue;
    }
    if (!PyUnicode_CheckExact(v)) {
      formatted[i] = text_of(v);
      if (!formatted[i]) return {};
      v = formatted[i].get();
    }
    part.str = v;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
    if (n > PY_SSIZE_T_MAX - 256 - length) {  // room for the digits too
      PyErr_NoMemory();
      return {};
    }
    length += n;
    if (!PyUnicode_IS_ASCII(v)) {
      const Py_UCS4 c = PyUnicode_MAX_CHAR_VALUE(v);
      if (c > maxchar) maxchar = c;
    }
  }
  Ref result = Ref::steal(PyUnicode_New(length, maxchar));
  if (!result) return {};
  PyObject* out = result.get();
  const int kind = PyUnicode_KIND(out);
  void* data = PyUnicode_DATA(out);
  Py_ssize_t at = 0;
  for (int i = 0; i < url.count; ++i) {
    const Part& part = parts[i];
    if (part.str != nullptr) {
      const Py_ssize_t n = PyUnicode_GET_LENGTH(part.str);
      if (kind == PyUnicode_1BYTE_KIND) {
        // Every piece is narrower or as narrow: one byte per character.
        std::memcpy(static_cast<char*>(data) + at, PyUnicode_DATA(part.str),
                    static_cast<size_t>(n));
      } else {
        if (PyUnicode_CopyCharacters(out, at, part.str, 0, n) < 0) return {};
      }
      at += n;
    } else if (kind == PyUnicode_1BYTE_KIND) {
      std::memcpy(static_cast<char*>(data) + at, part.digits,
                  static_cast<size_t>(part.ndigits));
      at += part.ndigits;
    } else {
      for (int k = 0; k < part.ndigits; ++k) {
        PyUnicode_WRITE(kind, data, at++, part.digits[k]);
      }
    }
  }
  return result;
}

// The value of property i: its fixed text, the value read for it, or the
// driver table's entry under the database's key (the table looked up by
// name at each call).
Ref prop_value(const LoadedBuilder& b, int i, const Ref* values,
               PyObject* globals) noexcept {
  const LoadedProp& p = b.props[i];
  if (p.text != nullptr) return Ref::borrow(p.text);
  if (p.slot >= 0) return Ref::borrow(values[p.slot].get());
  Ref mapping = lookup_global(globals, names().JDBC_DRIVER_MAPPING);
  if (!mapping) return {};
  return mapping_item(mapping.get(), b.driver_key);
}

}  // namespace

int run_builder(int index, PyObject* globals, PyObject* credentials,
                Ref* url_out, Ref* properties_out) noexcept {
  const Names& n = names();
  const LoadedBuilder& b = loaded(index);
  const BuilderTable& table = kDatabases[index].table;
  Ref creds_dict = Ref::steal(PyObject_VectorcallMethod(
      n.to_dict, &credentials, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!creds_dict) return -1;

  CredsReader creds(creds_dict.get());

  // 1. Reads, all before any check.
  Ref values[kMaxReads];
  bool fell_back = false;
  for (int i = 0; i < b.read_count; ++i) {
    const LoadedRead& r = b.reads[i];
    if (r.primary >= 0) {
      const int primary = truth(values[r.primary].get());
      if (primary < 0) return -1;
      if (primary) continue;
      fell_back = true;
    }
    values[r.slot] = creds.get(r.key, r.dflt);
    if (!values[r.slot]) return -1;
  }

  // 2. Required fields, first failure reported.
  for (int i = 0; i < b.check_count; ++i) {
    const int present = truth(values[b.checks[i]].get());
    if (present < 0) return -1;
    if (!present) {
      return raise_missing(globals, table.title, table.checks[i].field);
    }
  }

  // 3. URL.
  const LoadedUrl& url_pieces =
      fell_back && b.fallback_url.count > 0 ? b.fallback_url : b.url;
  Ref url = build_url(url_pieces, values);
  if (!url) return -1;

  // 4. Properties: the leading values, then a copy of the template with
  // them in place (same keys, same order: no code runs), then the rest in
  // order, each optional one after its truth test.
  Ref lead[kMaxProps];
  for (int i = 0; i < b.lead_count; ++i) {
    if (b.props[i].text != nullptr) continue;  // the template's own value
    lead[i] = prop_value(b, i, values, globals);
    if (!lead[i]) return -1;
  }
  Ref properties = Ref::steal(PyDict_Copy(b.props_template));
  if (!properties) return -1;
  Properties out(properties.get());
  for (int i = 0; i < b.lead_count; ++i) {
    if (lead[i] && out.set(b.props[i].key, lead[i].get()) < 0) return -1;
  }
  for (int i = b.lead_count; i < b.prop_count; ++i) {
    const LoadedProp& p = b.props[i];
    Ref value = prop_value(b, i, values, globals);
    if (!value) return -1;
    if (p.only_if_true) {
      const int keep = truth(value.get());
      if (keep < 0) return -1;
      if (!keep) continue;
    }
    if (out.set(p.key, value.get()) < 0) return -1;
  }

  // 5. What a table cannot say.
  if (table.hook != nullptr && table.hook(creds, out) < 0) return -1;
  *url_out = std::move(url);
  *properties_out = std::move(properties);
  return 0;
}

PyObject* build_database(int index, PyObject* globals,
                         PyObject* const* args) noexcept {
  Ref url, properties;
  if (run_builder(index, globals, args[0], &url, &properties) < 0) {
    return nullptr;
  }
  PyObject* result = PyTuple_New(2);
  if (result == nullptr) return nullptr;
  PyTuple_SET_ITEM(result, 0, url.release());
  PyTuple_SET_ITEM(result, 1, properties.release());
  return result;
}

}  // namespace vyn::jdbc_config
