// loaded_builder.h: what a builder's table needs at run time, made once at
// load (builder_load.cpp) and read by the shared routine (builder.cpp).
//
// Objects are strong references owned by the process-wide state and kept
// for its life; slots index the values read.
#pragma once

#include "compute/jdbc_config/databases.h"
#include "compute/state.h"

namespace vyn::jdbc_config {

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

struct LoadedBuilder {
  PyObject* name;
  PyObject* types[kMaxTypes];
  int type_count;
  PyObject* driver_key;
  int read_count, check_count, prop_count;
  LoadedRead reads[kMaxReads];
  int checks[kMaxChecks];
  LoadedUrl url, fallback_url;
  LoadedProp props[kMaxProps];
  // The leading properties that every call sets (lead_count of them), as
  // a dict to copy: the fixed values, None for the others.
  PyObject* props_template;
  int lead_count;
};

// An adapter type and the database it is routed to.
struct Route {
  PyObject* type;
  int database;
};

struct LoadedBuilders {
  LoadedBuilder at[kDatabaseCount];
  // Every record's types, in record order: the order they are tried in.
  Route routes[kDatabaseCount * kMaxTypes];
  int route_count;
};

inline const LoadedBuilders& loaded() noexcept { return *state().builders; }
inline const LoadedBuilder& loaded(int index) noexcept {
  return loaded().at[index];
}

}  // namespace vyn::jdbc_config
