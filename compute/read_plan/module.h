// module.h: the module object of vyn.compute.read_plan and its state.
#pragma once

#include "compute/ref.h"

namespace vyn::read_plan {

struct PlanModuleState {
  PyObject* plan_type;      // owned; this module object's ReadPlan
  PyObject* snapshot_type;  // owned; its ReadSnapshot
};

PlanModuleState* module_state(PyObject* module) noexcept;

// plan_read(adapter, schema, table, *, ...): see planner.cpp.
PyObject* plan_read(PyObject* module, PyObject* args,
                    PyObject* kwargs) noexcept;
extern const char plan_read_doc[];

}  // namespace vyn::read_plan
