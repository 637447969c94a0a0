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
// The properties dict is a copy of one made at load with every property
// that a call can set, in order; a call replaces the values in place and
// removes what it does not set, which leaves the same dict as inserting
// the ones set, in order, and costs less.
#pragma once

#include "compute/pyutil.h"
#include "compute/ref.h"

namespace vyn {
struct DictStrEntry;
}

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

constexpr int kMaxHookKeys = 3;
constexpr int kMaxKeys = kMaxReads + kMaxHookKeys;
constexpr int kMaxHookProps = 3;

// Reads credentials.to_dict(): get(key), get(key, default) and [key], with
// the semantics of the mapping's own methods.  For an exact dict whose keys
// are all exact strs, one pass over its items answers every key that the
// builder and its hook read (all interned), for as long as nothing that
// could run Python code (and so change the dict) has happened since;
// stale() records that it may have.  A lookup in an exact dict by an exact
// str key, and the truth value or text of an exact str, int, float, bool or
// None, count as running none.
class CredsReader {
 public:
  CredsReader(PyObject* mapping, PyObject* const* keys, int key_count) noexcept;
  PyObject* mapping() const noexcept { return mapping_; }
  // get(key) when dflt is null, else get(key, dflt).
  Ref get(PyObject* key, PyObject* dflt) noexcept;
  // The same, for the i-th key of those given (which is key).
  Ref get_at(int i, PyObject* key, PyObject* dflt) noexcept;
  Ref item(PyObject* key) noexcept;
  // bool(value), marking the reader stale when that could run Python code.
  int truth_of(PyObject* value) noexcept;
  void stale() noexcept { fresh_ = false; }

 private:
  int index_of(PyObject* key) const noexcept;
  // Notes value under key when key is one of ours; the next key expected.
  int match(PyObject* key, PyObject* value, int next) noexcept;
  PyObject* mapping_;      // borrowed; the caller holds it
  PyObject* const* keys_;  // borrowed; the loaded state's
  int key_count_;
  bool fresh_ = false;
  PyObject* found_[kMaxKeys];  // borrowed from the dict while fresh
};

// The properties being made: a fresh copy of the builder's template (see
// above), whose values are replaced in place.
class Properties {
 public:
  Properties(PyObject* dict, int hook_base, bool direct) noexcept;
  PyObject* dict() const noexcept { return dict_; }
  // The value of the template's i-th entry, whose key is key.
  int set(int i, PyObject* key, PyObject* value) noexcept;
  // The same for the hook's k-th property.
  int set_hook(int k, PyObject* key, PyObject* value) noexcept {
    return set(hook_base_ + k, key, value);
  }

 private:
  PyObject* dict_;  // borrowed; the caller holds it
  int hook_base_;
  DictStrEntry* entries_;  // null: through PyDict_SetItem
};

// What a table cannot say: reads more of the credentials into properties.
// It sets all of its properties (the table's hook_props, in that order)
// and returns 1, or sets none and returns 0; -1 with an error set.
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
  const char* hook_keys[kMaxHookKeys] = {};    // the keys the hook reads
  const char* hook_props[kMaxHookProps] = {};  // the properties it sets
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
