// builder_load.cpp: the run-time state of the builders' tables, made once
// at load.
#include <cstring>

#include "compute/jdbc_config/loaded_builder.h"

namespace vyn::jdbc_config {
namespace {

// Returns a new reference, or null with a Python error set. The load code stores it in the
// run-time state without a matching release, so the object outlives each call that borrows it.
PyObject* intern(const char* text) noexcept {
  return PyUnicode_InternFromString(text);
}

// Returns -1 so that a caller can report the bad table and fail in one statement.
[[gnu::cold]] int table_error(const BuilderTable& table) noexcept {
  PyErr_Format(PyExc_SystemError,
               "%s builder names a key it does not read, or a property twice",
               table.title);
  return -1;
}

// A slot is the position of a key in the table's reads: with host, port and database read in that
// order, "database" gives 2. The scan ends at the first null key, and an unknown key gives -1
// without setting an error.
int slot_of(const BuilderTable& table, const char* key) noexcept {
  for (int i = 0; i < kMaxReads && table.reads[i].key != nullptr; ++i) {
    if (std::strcmp(table.reads[i].key, key) == 0) return i;
  }
  return -1;
}

// Packs the pieces in use to the front: count moves on only after a piece is filled. A table
// without a fallback URL ends with count 0, which makes run_builder keep the main URL.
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
    if (r.fallback_for != nullptr) {
      // A fallback writes into the slot of the read it replaces. If database is slot 2 and
      // service_name is read 3, both use slot 2 and slot 3 stays empty, so checks, pieces and
      // properties must name database. The primary must also come earlier in reads, because its
      // value is tested when the fallback's turn comes.
      out.slot = out.primary = slot_of(table, r.fallback_for);
      if (out.slot < 0) return table_error(table);
    }
    if (r.default_text != nullptr) {
      out.dflt = intern(r.default_text);
    } else if (r.default_number != 0) {
      out.dflt = PyLong_FromLong(r.default_number);
    }
    // Without this test a failed default would pass for "no default", since both leave dflt null.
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
    // Null text with slot -1 is how prop_value recognises the driver property, so that case needs
    // no branch below.
    out = {intern(p.key), nullptr, -1, p.only_if_true};
    if (out.key == nullptr) return -1;
    if (p.from == From::Text) {
      if ((out.text = intern(p.source)) == nullptr) return -1;
    } else if (p.from == From::Value) {
      out.slot = slot_of(table, p.source);
      if (out.slot < 0) return table_error(table);
    }
  }
  // Counts the unconditional properties before the first optional one; user, password, driver and
  // then an optional one give 3.
  while (b.lead_count < b.prop_count && !b.props[b.lead_count].only_if_true) {
    ++b.lead_count;
  }
  Ref props_template = Ref::steal(PyDict_New());
  if (!props_template) return -1;
  // None only holds the place of a value known at call time, which fixes the key order in advance.
  for (int i = 0; i < b.lead_count; ++i) {
    const LoadedProp& p = b.props[i];
    if (PyDict_SetItem(props_template.get(), p.key, p.text ? p.text : Py_None) <
        0) {
      return -1;
    }
  }
  // Each leading property its own entry: a call sets them by key in place.
  if (PyDict_GET_SIZE(props_template.get()) != b.lead_count) {
    return table_error(table);
  }
  b.props_template = props_template.release();
  if (load_url(table, table.url, b.url) < 0) return -1;
  return load_url(table, table.fallback_url, b.fallback_url);
}

}  // namespace

int builders_load() noexcept {
  ModuleState& st = state();
  if (st.builders != nullptr) return 0;
  static LoadedBuilders storage;
  // After a failed load (an allocation failure at import) the next import
  // starts again from scratch; what the failed one made is not released.
  storage = {};
  for (int i = 0; i < kDatabaseCount; ++i) {
    LoadedBuilder& b = storage.at[i];
    if (load_builder(kDatabases[i], b) < 0) return -1;
    for (int k = 0; k < b.type_count; ++k) {
      storage.routes[storage.route_count++] = {b.types[k], i};
    }
  }
  // Published last, so a load that failed halfway leaves the pointer null and is not mistaken for
  // a finished one.
  st.builders = &storage;
  return 0;
}

}  // namespace vyn::jdbc_config
