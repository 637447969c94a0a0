// plan_object.h: ReadPlan, the immutable result of plan_read: its fields,
// repr, equality, hash, pickling and jdbc_kwargs().
#pragma once

#include "compute/ref.h"

namespace vyn::read_plan {

// The fields in order; plan_names.h has their names.
enum PlanField : int {
  kTable,
  kColumn,
  kColumnType,
  kKind,
  kRule,
  kMethod,
  kLowerBound,
  kUpperBound,
  kNumPartitions,
  kPredicates,
  kEstimatedRows,
  kEstimatedSkew,
  kNotes,
  kSessionStatement,
  kCustomSchema,
  kPlanFields,
};

// Creates the ReadPlan type of a module object; -1 on failure.
PyObject* plan_type_new(PyObject* module) noexcept;

// A new plan of `type` holding (new references to) the fields; a null
// field is None (notes: the empty tuple).
Ref plan_new(PyObject* type, PyObject* const* fields) noexcept;

}  // namespace vyn::read_plan
