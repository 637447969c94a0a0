// builder.h: the shape that every JDBC configuration builder shares.
//
// A builder is a table: the credential keys it reads (with their defaults),
// the fields it requires, the pieces of its URL and its properties in
// order.  run_builder() is the one routine that reads, checks and joins:
//   1. one credentials.to_dict() call;
//   2. every read, in order (a default applies only to an absent key);
//   3. the required fields, in order, by their truth value;
//   4. the URL from fixed text and the text of the values read;
//   5. the properties in order; "driver" from JDBC_DRIVER_MAPPING under the
//      builder's own key, looked up at each call;
//   6. an optional hook for what a table cannot say.
#pragma once

#include "compute/names.h"

namespace vyn::jdbc_config {

using Name = PyObject* Names::*;

constexpr int kMaxReads = 8;
constexpr int kMaxChecks = 4;
constexpr int kMaxPieces = 8;
constexpr int kMaxProps = 10;

struct Read {
  Name key = nullptr;
  Name default_text = nullptr;  // a fixed str default, or
  long default_number = 0;      // an int default when non-zero;
                                // neither: get(key) without a default
  Name fallback_for = nullptr;  // read only when that value is false, and
                                // then in its place
  // Filled once at module exec.
  PyObject* default_value = nullptr;
  int slot = -1;
};

struct Check {
  Name key = nullptr;
  const char* field = nullptr;  // as the message names it
  int slot = -1;                // filled once at module exec
};

struct Piece {
  const char* text = nullptr;  // fixed text, or
  Name value = nullptr;        // the text of the value read under this key
  // Filled once at module exec.
  PyObject* text_object = nullptr;
  int slot = -1;
};

enum class From { Value, Text, Driver };

struct Prop {
  Name key = nullptr;
  From from = From::Value;
  Name source = nullptr;  // the key read (Value) or the fixed str (Text)
  bool only_if_true = false;
  int slot = -1;  // filled once at module exec
};

using Hook = int (*)(PyObject* creds_dict, PyObject* properties) noexcept;

struct BuilderDef {
  const char* title = nullptr;  // the database as messages name it
  Read reads[kMaxReads] = {};
  Check checks[kMaxChecks] = {};
  Piece url[kMaxPieces] = {};
  // The URL used instead when a fallback read was taken (optional).
  Piece fallback_url[kMaxPieces] = {};
  Prop props[kMaxProps] = {};
  Name driver_key = nullptr;
  Hook hook = nullptr;
};

// Table-building helpers, so that a builder reads like its table.
constexpr Read read(Name key) { return Read{.key = key}; }
constexpr Read read(Name key, Name default_text) {
  return Read{.key = key, .default_text = default_text};
}
constexpr Read read(Name key, long default_number) {
  return Read{.key = key, .default_number = default_number};
}
constexpr Read fallback(Name key, Name replaces) {
  return Read{.key = key, .fallback_for = replaces};
}
constexpr Piece text(const char* t) { return Piece{.text = t}; }
constexpr Piece value(Name key) { return Piece{.value = key}; }
constexpr Prop prop(Name key, Name source) {
  return Prop{.key = key, .source = source};
}
constexpr Prop prop_if_true(Name key, Name source) {
  return Prop{.key = key, .source = source, .only_if_true = true};
}
constexpr Prop fixed(Name key, Name text) {
  return Prop{.key = key, .from = From::Text, .source = text};
}
constexpr Prop driver() {
  return Prop{.key = &Names::driver, .from = From::Driver};
}

// Resolves keys to slots and builds the fixed objects; once at exec.
int builder_prepare(BuilderDef& def) noexcept;

// Runs a builder for one credentials object.
PyObject* run_builder(const BuilderDef& def, PyObject* globals,
                      PyObject* credentials) noexcept;

}  // namespace vyn::jdbc_config
