// builder.h: the shape that every JDBC configuration builder shares.
//
// A builder is a table: the credential keys it reads (with their defaults),
// the fields it requires, the pieces of its URL and its properties in
// order.  The tables are constant; what they need at run time (interned
// keys, default objects, slots) is made once at load (builders_load) and
// kept apart.  run_builder() is the one routine that reads, checks and
// joins:
//   1. one credentials.to_dict() call;
//   2. every read, in order (a default applies only to an absent key);
//   3. the required fields, in order, by their truth value;
//   4. the URL from fixed text and the text of the values read;
//   5. the properties in order; "driver" from JDBC_DRIVER_MAPPING under the
//      database's driver key, looked up at each call;
//   6. an optional hook for what a table cannot say.
// The properties dict is made as the dict display and `if` statements of a
// Python builder make it: the values of the leading unconditional
// properties first (the driver lookup included), then the dict with them,
// then each optional property after its truth test.  Every value the
// routine keeps or hands out is a strong reference, and the dicts are read
// and written through the dict API only: the credentials' values and the
// driver table run arbitrary code, and so can the collector.
#pragma once

#include "compute/pyutil.h"
#include "compute/ref.h"

namespace vyn::jdbc_config {

constexpr int kMaxReads = 8;
constexpr int kMaxChecks = 4;
constexpr int kMaxPieces = 8;
constexpr int kMaxProps = 10;

struct Read {
  const char* key = nullptr;
  const char* default_text = nullptr;  // a str default, or
  long default_number = 0;             // an int default when non-zero;
                                       // neither: get(key) without a default
  const char* fallback_for = nullptr;  // read only when that value is false,
                                       // and then in its place
};

struct Check {
  const char* key = nullptr;
  const char* field = nullptr;  // as the message names it
};

struct Piece {
  const char* text = nullptr;   // fixed text, or
  const char* value = nullptr;  // the text of the value read under this key
};

enum class From { Value, Text, Driver };

struct Prop {
  const char* key = nullptr;
  From from = From::Value;
  const char* source = nullptr;  // the key read (Value) or the str (Text)
  bool only_if_true = false;
};

// Reads credentials.to_dict() with the semantics of the mapping's own
// methods: get(key), get(key, default) and [key], each at its turn, so that
// what the mapping holds at that moment is read.
class CredsReader {
 public:
  explicit CredsReader(PyObject* mapping) noexcept : mapping_(mapping) {}
  // get(key) when dflt is null, else get(key, dflt).
  Ref get(PyObject* key, PyObject* dflt) noexcept {
    return mapping_get(mapping_, key, dflt);
  }
  Ref item(PyObject* key) noexcept { return mapping_item(mapping_, key); }

 private:
  PyObject* mapping_;  // borrowed; the caller holds it
};

// The properties being made: properties[key] = value, in order.
class Properties {
 public:
  explicit Properties(PyObject* dict) noexcept : dict_(dict) {}
  int set(PyObject* key, PyObject* value) noexcept {
    return PyDict_SetItem(dict_, key, value);
  }

 private:
  PyObject* dict_;  // borrowed; the caller holds it
};

// What a table cannot say: reads more of the credentials into properties.
// It sets all of its properties, in order, and returns 1, or sets none and
// returns 0; -1 with an error set.
using Hook = int (*)(CredsReader& creds, Properties& properties) noexcept;

struct BuilderTable {
  const char* title = nullptr;  // the database as messages name it
  Read reads[kMaxReads] = {};
  Check checks[kMaxChecks] = {};
  Piece url[kMaxPieces] = {};
  // The URL used instead when a fallback read was taken (optional).
  Piece fallback_url[kMaxPieces] = {};
  Prop props[kMaxProps] = {};
  Hook hook = nullptr;
};

// Table-building helpers, so that a builder reads like its table.
constexpr Read read(const char* key) { return Read{.key = key}; }
constexpr Read read(const char* key, const char* default_text) {
  return Read{.key = key, .default_text = default_text};
}
constexpr Read read(const char* key, long default_number) {
  return Read{.key = key, .default_number = default_number};
}
constexpr Read fallback(const char* key, const char* replaces) {
  return Read{.key = key, .fallback_for = replaces};
}
constexpr Piece text(const char* t) { return Piece{.text = t}; }
constexpr Piece value(const char* key) { return Piece{.value = key}; }
// properties[key] = the value read under source (by default the same key)
constexpr Prop prop(const char* key, const char* source = nullptr) {
  return Prop{.key = key, .source = source ? source : key};
}
constexpr Prop prop_if_true(const char* key, const char* source = nullptr) {
  return Prop{
      .key = key, .source = source ? source : key, .only_if_true = true};
}
constexpr Prop fixed(const char* key, const char* text) {
  return Prop{.key = key, .from = From::Text, .source = text};
}
constexpr Prop driver() { return Prop{.key = "driver", .from = From::Driver}; }

// Makes the run-time state of every database's builder; once at load.
int builders_load() noexcept;

// Runs the builder of database `index` for one credentials object and
// hands out its URL and properties.  -1 with an error set on failure.
int run_builder(int index, PyObject* globals, PyObject* credentials, Ref* url,
                Ref* properties) noexcept;

}  // namespace vyn::jdbc_config
