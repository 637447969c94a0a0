// module.cpp: the module frame of vyn.compute.read_plan: its state, its
// functions and its initialisation.
//
// Each module object has its own state (its ReadPlan type), so a fresh
// import after the entry left sys.modules builds a complete new module.
// The interned names and the shared internals are made once per process,
// so only the main interpreter may load it.
#include "compute/read_plan/module.h"
#include "compute/read_plan/axis.h"
#include "compute/read_plan/plan_names.h"
#include "compute/read_plan/plan_object.h"
#include "compute/read_plan/snapshot.h"
#include "compute/state.h"

namespace vyn::read_plan {
namespace {

constexpr char kModuleDoc[] =
    "Read plans for Spark's JDBC reader.\n"
    "\n"
    "plan_read() chooses a partition column, sizes the read from catalog\n"
    "statistics and splits the column's range so that every partition\n"
    "holds about the same number of rows, on integer, date and timestamp\n"
    "columns, skewed keys and NULLs included.  The result is a ReadPlan,\n"
    "whose jdbc_kwargs() are the arguments of DataFrameReader.jdbc.\n"
    "read_snapshot() holds one state of the table for a whole read.\n";

PyMethodDef module_methods[] = {
    {"plan_read",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(plan_read)),
     METH_VARARGS | METH_KEYWORDS, plan_read_doc},
    {"read_snapshot",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_snapshot)),
     METH_VARARGS | METH_KEYWORDS, read_snapshot_doc},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* m) noexcept {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "vyn.compute.read_plan can only be imported in the main "
                    "interpreter: its names are shared by the whole process");
    return -1;
  }
  if (shared_state_init() < 0 || plan_names_init() < 0 || axis_init() < 0) {
    return -1;
  }
  // Looked up in the namespace at each use, as the host may replace it.
  Ref exceptions = Ref::steal(PyImport_ImportModule("vyn_common.exceptions"));
  if (!exceptions) return -1;
  Ref error =
      Ref::steal(PyObject_GetAttr(exceptions.get(), names().VynRuntimeError));
  if (!error || PyModule_AddObjectRef(m, "VynRuntimeError", error.get()) < 0) {
    return -1;
  }
  PlanModuleState* st = module_state(m);
  st->plan_type = plan_type_new(m);
  if (st->plan_type == nullptr) return -1;
  if (PyModule_AddObjectRef(m, "ReadPlan", st->plan_type) < 0) return -1;
  st->snapshot_type = snapshot_type_new(m);
  if (st->snapshot_type == nullptr) return -1;
  return PyModule_AddObjectRef(m, "ReadSnapshot", st->snapshot_type);
}

int module_traverse(PyObject* m, visitproc visit, void* arg) noexcept {
  Py_VISIT(module_state(m)->plan_type);
  Py_VISIT(module_state(m)->snapshot_type);
  return 0;
}

int module_clear(PyObject* m) noexcept {
  Py_CLEAR(module_state(m)->plan_type);
  Py_CLEAR(module_state(m)->snapshot_type);
  return 0;
}

void module_free(void* m) noexcept { module_clear(static_cast<PyObject*>(m)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,   "read_plan",    kModuleDoc,
    sizeof(PlanModuleState), module_methods, module_slots,
    module_traverse,         module_clear,   module_free,
};

}  // namespace

PlanModuleState* module_state(PyObject* module) noexcept {
  return static_cast<PlanModuleState*>(PyModule_GetState(module));
}

}  // namespace vyn::read_plan

PyMODINIT_FUNC PyInit_read_plan() {
  return PyModuleDef_Init(&vyn::read_plan::module_def);
}
