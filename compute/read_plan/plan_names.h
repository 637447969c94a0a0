// plan_names.h: the interned strings of the planner, made once per process
// by the module's exec step (the shared ones are in compute/names.h).
//
// VYN_PLAN_NAMES is the single list that declares and interns them.
#pragma once

#include "compute/ref.h"

namespace vyn::read_plan {

#define VYN_PLAN_NAMES(X)                                                \
  /* ReadPlan fields, in order */                                        \
  X(table, "table")                                                      \
  X(column, "column")                                                    \
  X(column_type, "column_type")                                          \
  X(kind, "kind")                                                        \
  X(rule, "rule")                                                        \
  X(method, "method")                                                    \
  X(lower_bound, "lower_bound")                                          \
  X(upper_bound, "upper_bound")                                          \
  X(num_partitions, "num_partitions")                                    \
  X(predicates, "predicates")                                            \
  X(estimated_rows, "estimated_rows")                                    \
  X(estimated_skew, "estimated_skew")                                    \
  X(notes, "notes")                                                      \
  X(session_statement, "session_statement")                              \
  X(custom_schema, "custom_schema")                                      \
  /* kinds, rules and methods */                                         \
  X(integer, "integer")                                                  \
  X(date, "date")                                                        \
  X(timestamp, "timestamp")                                              \
  X(key, "key")                                                          \
  X(tuple, "tuple")                                                      \
  X(given, "given")                                                      \
  X(primary_key, "primary key")                                          \
  X(unique_index, "unique index")                                        \
  X(index, "index")                                                      \
  X(identifier_name, "identifier name")                                  \
  X(date_timestamp, "date/timestamp")                                    \
  X(stride, "stride")                                                    \
  X(single, "single")                                                    \
  /* block plans */                                                      \
  X(block, "block")                                                      \
  X(block_ranges, "block ranges")                                        \
  X(ctid, "ctid")                                                        \
  X(tid, "tid")                                                          \
  /* DataFrameReader.jdbc keywords */                                    \
  X(lowerBound, "lowerBound")                                            \
  X(upperBound, "upperBound")                                            \
  X(numPartitions, "numPartitions")                                      \
  X(properties, "properties")                                            \
  X(fetchsize, "fetchsize")                                              \
  X(fetchsize_value, "10000")                                            \
  X(sessionInitStatement, "sessionInitStatement")                        \
  X(sessioninitstatement, "sessioninitstatement")                        \
  X(customSchema, "customSchema")                                        \
  X(customschema, "customschema")                                        \
  /* the prefix of the UTF-8 client character sets (MySQL) */            \
  X(charset_utf8, "utf8")                                                \
  /* type names that contain a marker but hold no partitionable value */ \
  X(marker_INTERVAL, "INTERVAL")                                         \
  X(marker_POINT, "POINT")                                               \
  X(marker_RANGE, "RANGE")                                               \
  X(marker_ARRAY, "[")                                                   \
  X(marker_GENERIC, "<")                                                 \
  /* the type names of timestamps with a time zone */                    \
  X(marker_WITH_TIME_ZONE, "WITH TIME ZONE")                             \
  X(marker_TIMESTAMPTZ, "TIMESTAMPTZ")

struct PlanNames {
#define VYN_DECLARE_PLAN_NAME(field, text) PyObject* field = nullptr;
  VYN_PLAN_NAMES(VYN_DECLARE_PLAN_NAME)
#undef VYN_DECLARE_PLAN_NAME
};

// The names, interned once; they live as long as the process.
const PlanNames& plan_names() noexcept;
int plan_names_init() noexcept;  // -1 with an error set

}  // namespace vyn::read_plan
