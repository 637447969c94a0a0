// builder.cpp: the routine shared by the JDBC configuration builders, and
// the state each builder's table needs at run time.
#include "compute/jdbc_config/builder.h"

#include <cstring>

#include "compute/jdbc_config/databases.h"
#include "compute/pyutil.h"
#include "compute/state.h"

namespace vyn::jdbc_config {

// ---- the state made at load -------------------------------------------------

// Objects are strong references owned by the process-wide state and kept
// for its life; slots index the values read.
namespace {

struct LoadedRead {
  PyObject* key;
  PyObject* dflt;  // the default, or null: get(key) without one
  int slot;
  int primary;  // a fallback: the slot whose false value it replaces; or -1
};

struct LoadedPiece {
  PyObject* text;  // fixed text, or null and the value in
  int slot;
};

struct LoadedProp {
  PyObject* key;
  PyObject* text;  // From::Text
  int slot;        // From::Value; -1 for From::Driver and From::Text
  bool only_if_true;
};

struct LoadedUrl {
  int count = 0;
  LoadedPiece pieces[kMaxPieces];
};

}  // namespace

struct LoadedBuilder {
  PyObject* name;
  PyObject* keys[kMaxKeys];  // every key read, the hook's included
  int key_count;
  PyObject* types[kMaxTypes];
  int type_count;
  PyObject* driver_key;
  int read_count, check_count, prop_count;
  LoadedRead reads[kMaxReads];
  int checks[kMaxChecks];
  LoadedUrl url, fallback_url;
  LoadedProp props[kMaxProps];
  // The properties that every call sets, in order and first, as a dict to
  // copy: their keys, the fixed values, None for the others.
  PyObject* leading;
  int leading_count;
};

struct LoadedBuilders {
  LoadedBuilder at[kDatabaseCount];
};

namespace {

const LoadedBuilder& loaded(int index) noexcept {
  return state().builders->at[index];
}

PyObject* intern(const char* text) noexcept {
  return PyUnicode_InternFromString(text);
}

[[gnu::cold]] int table_error(const BuilderTable& table) noexcept {
  PyErr_Format(PyExc_SystemError, "%s builder names a key it does not read",
               table.title);
  return -1;
}

int slot_of(const BuilderTable& table, const char* key) noexcept {
  for (int i = 0; i < kMaxReads && table.reads[i].key != nullptr; ++i) {
    if (std::strcmp(table.reads[i].key, key) == 0) return i;
  }
  return -1;
}

int load_url(const BuilderTable& table, const Piece* pieces,
             LoadedUrl& url) noexcept {
  for (int i = 0; i < kMaxPieces; ++i) {
    const Piece& piece = pieces[i];
    LoadedPiece& out = url.pieces[url.count];
    if (piece.text != nullptr) {
      out = {intern(piece.text), -1};
      if (out.text == nullptr) return -1;
    } else if (piece.value != nullptr) {
      out = {nullptr, slot_of(table, piece.value)};
      if (out.slot < 0) return table_error(table);
    } else {
      continue;
    }
    ++url.count;
  }
  return 0;
}

int load_builder(const Database& db, LoadedBuilder& b) noexcept {
  const BuilderTable& table = db.table;
  b.name = intern(db.builder);
  b.driver_key = intern(db.driver_key);
  if (b.name == nullptr || b.driver_key == nullptr) return -1;
  for (const char* type : db.types) {
    if (type == nullptr) continue;
    if ((b.types[b.type_count++] = intern(type)) == nullptr) return -1;
  }
  for (int i = 0; i < kMaxReads && table.reads[i].key != nullptr; ++i) {
    const Read& r = table.reads[i];
    LoadedRead& out = b.reads[b.read_count++];
    out = {intern(r.key), nullptr, i, -1};
    if (out.key == nullptr) return -1;
    b.keys[b.key_count++] = out.key;
    if (r.fallback_for != nullptr) {
      out.slot = out.primary = slot_of(table, r.fallback_for);
      if (out.slot < 0) return table_error(table);
    }
    if (r.default_text != nullptr) {
      out.dflt = intern(r.default_text);
    } else if (r.default_number != 0) {
      out.dflt = PyLong_FromLong(r.default_number);
    }
    if ((r.default_text || r.default_number) && out.dflt == nullptr) return -1;
  }
  for (int i = 0; i < kMaxChecks && table.checks[i].key != nullptr; ++i) {
    const int slot = slot_of(table, table.checks[i].key);
    if (slot < 0) return table_error(table);
    b.checks[b.check_count++] = slot;
  }
  for (int i = 0; i < kMaxProps && table.props[i].key != nullptr; ++i) {
    const Prop& p = table.props[i];
    LoadedProp& out = b.props[b.prop_count++];
    out = {intern(p.key), nullptr, -1, p.only_if_true};
    if (out.key == nullptr) return -1;
    if (p.from == From::Text) {
      if ((out.text = intern(p.source)) == nullptr) return -1;
    } else if (p.from == From::Value) {
      out.slot = slot_of(table, p.source);
      if (out.slot < 0) return table_error(table);
    }
  }
  Ref leading = Ref::steal(PyDict_New());
  if (!leading) return -1;
  for (; b.leading_count < b.prop_count; ++b.leading_count) {
    const LoadedProp& p = b.props[b.leading_count];
    if (p.only_if_true) break;
    if (PyDict_SetItem(leading.get(), p.key, p.text ? p.text : Py_None) < 0) {
      return -1;
    }
  }
  b.leading = leading.release();
  for (const char* key : table.hook_keys) {
    if (key == nullptr) continue;
    if ((b.keys[b.key_count++] = intern(key)) == nullptr) return -1;
  }
  if (load_url(table, table.url, b.url) < 0) return -1;
  return load_url(table, table.fallback_url, b.fallback_url);
}

// ---- running ----------------------------------------------------------------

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

// The URL from its pieces with one allocation.  A value is its own text
// when it is an exact str; an exact int that fits a long long is written in
// decimal directly (what format(value, "") gives); anything else goes
// through format().
Ref build_url(const LoadedUrl& url, const Ref* values,
              CredsReader& creds) noexcept {
  struct Part {
    PyObject* str = nullptr;  // or ASCII digits:
    char digits[24];
    int ndigits = 0;
  };
  Part parts[kMaxPieces];
  Ref formatted[kMaxPieces];
  Py_ssize_t length = 0;
  Py_UCS4 maxchar = 127;
  for (int i = 0; i < url.count; ++i) {
    const LoadedPiece& piece = url.pieces[i];
    Part& part = parts[i];
    PyObject* v = piece.text ? piece.text : values[piece.slot].get();
    if (!PyUnicode_CheckExact(v) && PyLong_CheckExact(v)) {
      int overflow = 0;
      long long number = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow == 0 && !(number == -1 && PyErr_Occurred())) {
        char reversed[24];
        int k = 0;
        unsigned long long magnitude =
            number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                       : static_cast<unsigned long long>(number);
        do {
          reversed[k++] = static_cast<char>('0' + magnitude % 10);
          magnitude /= 10;
        } while (magnitude != 0);
        if (number < 0) reversed[k++] = '-';
        while (k > 0) part.digits[part.ndigits++] = reversed[--k];
        length += part.ndigits;
        continue;
      }
      PyErr_Clear();
    }
    if (!PyUnicode_CheckExact(v)) {
      creds.stale();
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
        _PyUnicode_FastCopyCharacters(out, at, part.str, 0, n);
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
    int at = -1;
    for (int k = 0; k < key_count; ++k) {
      const int i = next + k < key_count ? next + k : next + k - key_count;
      if (keys[i] == key) {
        at = i;
        break;
      }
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

namespace {}  // namespace

int builders_load() noexcept {
  ModuleState& st = state();
  if (st.builders != nullptr) return 0;
  static LoadedBuilders storage;
  // After a failed load (an allocation failure at import) the next import
  // starts again from scratch; what the failed one made is not released.
  storage = {};
  for (int i = 0; i < kDatabaseCount; ++i) {
    if (load_builder(kDatabases[i], storage.at[i]) < 0) return -1;
  }
  st.builders = &storage;
  return 0;
}

PyObject* builder_name(int index) noexcept { return loaded(index).name; }

PyObject* const* adapter_types(int index, int* count) noexcept {
  *count = loaded(index).type_count;
  return loaded(index).types;
}

int run_builder(int index, PyObject* globals, PyObject* credentials,
                Ref* url_out, Ref* properties_out) noexcept {
  const Names& n = names();
  const LoadedBuilder& b = loaded(index);
  const BuilderTable& table = kDatabases[index].table;
  Ref creds_dict = Ref::steal(PyObject_VectorcallMethod(
      n.to_dict, &credentials, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!creds_dict) return -1;

  CredsReader creds(creds_dict.get(), b.keys, b.key_count);

  // 1. Reads, all before any check.
  Ref values[kMaxReads];
  bool fell_back = false;
  for (int i = 0; i < b.read_count; ++i) {
    const LoadedRead& r = b.reads[i];
    if (r.primary >= 0) {
      const int primary = creds.truth_of(values[r.primary].get());
      if (primary < 0) return -1;
      if (primary) continue;
      fell_back = true;
    }
    values[r.slot] = creds.get_at(i, r.key, r.dflt);
    if (!values[r.slot]) return -1;
  }

  // 2. Required fields, first failure reported.
  for (int i = 0; i < b.check_count; ++i) {
    const int present = creds.truth_of(values[b.checks[i]].get());
    if (present < 0) return -1;
    if (!present) {
      return raise_missing(globals, table.title, table.checks[i].field);
    }
  }

  // 3. URL.
  const LoadedUrl& url_pieces =
      fell_back && b.fallback_url.count > 0 ? b.fallback_url : b.url;
  Ref url = build_url(url_pieces, values, creds);
  if (!url) return -1;

  // 4. Properties, in order: the leading ones by copying their dict, which
  // makes the same dict as inserting them one by one.
  Ref properties = Ref::steal(PyDict_Copy(b.leading));
  if (!properties) return -1;
  for (int i = 0; i < b.prop_count; ++i) {
    const LoadedProp& p = b.props[i];
    Ref value;
    if (p.text != nullptr && i < b.leading_count) continue;
    if (p.slot >= 0) {
      value = Ref::borrow(values[p.slot].get());
      if (p.only_if_true) {
        const int keep = creds.truth_of(value.get());
        if (keep < 0) return -1;
        if (!keep) continue;
      }
    } else if (p.text != nullptr) {
      value = Ref::borrow(p.text);
    } else {
      Ref mapping = lookup_global(globals, n.JDBC_DRIVER_MAPPING);
      if (!mapping) return -1;
      if (!PyDict_CheckExact(mapping.get())) creds.stale();
      value = mapping_item(mapping.get(), b.driver_key);
      if (!value) return -1;
    }
    if (PyDict_SetItem(properties.get(), p.key, value.get()) < 0) return -1;
  }

  // 5. What a table cannot say.
  if (table.hook != nullptr && table.hook(creds, properties.get()) < 0) {
    return -1;
  }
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
