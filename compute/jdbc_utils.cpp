// jdbc_utils.cpp: the module frame: initialisation, the function table and
// the import-time sequence of vyn.compute.jdbc_utils.
//
// The module is created once per process.  Later imports (after the entry
// was removed from sys.modules) and importlib.reload() get the same module
// object with its state, e.g. the Docker mode flag as last set.  Only the
// main interpreter may load it: its state is process-wide.
#include <array>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>

#include "compute/catalog/type_classification.h"
#include "compute/compat.h"
#include "compute/function.h"
#include "compute/jdbc_config/databases.h"
#include "compute/jdbc_config/jdbc_config.h"
#include "compute/partitioning/partitioning.h"
#include "compute/state.h"

namespace vyn {
namespace {

constexpr char kModuleName[] = "vyn.compute.jdbc_utils";
constexpr char kInitName[] = "init vyn.compute.jdbc_utils";
constexpr char kTracebackFile[] = "<vyn.compute.jdbc_utils>";

constexpr char kModuleDoc[] =
    "JDBC Utilities for Spark Engine\n"
    "\n"
    "Converts adapter credentials into JDBC configurations and helps\n"
    "optimise parallel reads through partitioning, so that Spark workers\n"
    "read data directly from the source databases.\n"
    "\n"
    "- Credentials are mapped to a JDBC URL and connection properties.\n"
    "- Partition columns are detected automatically from table metadata.\n"
    "- Partition bounds are estimated from the column's MIN and MAX.\n";

// The module, once its body has run; owned, never released.
PyObject* ready_module = nullptr;

namespace jc = jdbc_config;
namespace pt = partitioning;

// The rows of the function table that are not builders.
constexpr FunctionDef kRewrite = {"_rewrite_localhost_for_docker",
                                  jc::rewrite_localhost_for_docker,
                                  1,
                                  {{&Names::jdbc_url, "str", true}},
                                  "str",
                                  jc::rewrite_localhost_for_docker_doc};
constexpr FunctionDef kSetDockerMode = {"set_docker_mode",
                                        jc::set_docker_mode,
                                        1,
                                        {{&Names::enabled, "bool", false}},
                                        "None",
                                        jc::set_docker_mode_doc};
constexpr Param kCredentials = {&Names::credentials, "Credentials", false};
constexpr const char* kConfig = "Tuple[str, Dict[str, str]]";
constexpr FunctionDef kBuildConfig = {
    "build_jdbc_config",      jc::build_jdbc_config, 1, {kCredentials}, kConfig,
    jc::build_jdbc_config_doc};
constexpr Param kAdapter = {&Names::adapter, "BaseAdapter", false};
constexpr Param kSchema = {&Names::schema, "str", true};
constexpr Param kTable = {&Names::table, "str", true};
constexpr Param kSqlType = {&Names::sql_type, "str", true};
constexpr FunctionDef kPlanning[] = {
    {"auto_detect_partition_column",
     pt::auto_detect_partition_column,
     3,
     {kAdapter, kSchema, kTable},
     "Optional[str]",
     pt::auto_detect_partition_column_doc},
    {"estimate_partition_bounds",
     pt::estimate_partition_bounds,
     4,
     {kAdapter, kSchema, kTable, {&Names::column, "str", true}},
     "Tuple[int, int]",
     pt::estimate_partition_bounds_doc},
    {"_get_primary_key_column",
     pt::get_primary_key_column,
     3,
     {kAdapter, kSchema, kTable},
     "Optional[str]",
     pt::get_primary_key_column_doc},
    {"_get_table_columns",
     pt::get_table_columns,
     3,
     {kAdapter, kSchema, kTable},
     "list[Tuple[str, str]]",
     pt::get_table_columns_doc},
    {"_is_integer_type",
     catalog::is_integer_type,
     1,
     {kSqlType},
     "bool",
     catalog::is_integer_type_doc},
    {"_is_timestamp_type",
     catalog::is_timestamp_type,
     1,
     {kSqlType},
     "bool",
     catalog::is_timestamp_type_doc},
};

// A builder's row, from its database's record.
constexpr FunctionDef builder_row(int i) {
  return {jc::kDatabases[i].builder,
          jc::kBuilderImpls[static_cast<size_t>(i)],
          1,
          {kCredentials},
          kConfig,
          jc::kDatabases[i].doc};
}

template <size_t... I, size_t... P>
constexpr auto function_table(std::index_sequence<I...>,
                              std::index_sequence<P...>) {
  return std::array<FunctionDef, 3 + sizeof...(I) + sizeof...(P)>{
      kRewrite, kSetDockerMode, kBuildConfig,
      builder_row(static_cast<int>(I))..., kPlanning[P]...};
}

// The module's functions, in the order in which they are bound: their
// number follows from the records and the planning table.
constexpr auto kFunctions =
    function_table(std::make_index_sequence<jc::kDatabaseCount>{},
                   std::make_index_sequence<std::size(kPlanning)>{});

// Each name once: a second binding would silently replace the first.
constexpr bool names_distinct() {
  for (size_t i = 0; i < kFunctions.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (std::string_view(kFunctions[i].name) ==
          std::string_view(kFunctions[j].name)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(names_distinct());

// Source lines of the module body; they name the step of a failed import
// in its traceback.
enum BodyLine : int {
  kLineTyping = 16,
  kLineBase = 18,
  kLineConnection = 19,
  kLineExceptions = 20,
  kLineMapping = 25,
  kLineRewrite = 112,
  kLineDockerFlag = 132,
  kLineFunctions = 135,
};

// ---- the module body
// -----------------------------------------------------------

// `from <module> import <names...>` into the namespace d.
int import_from(PyObject* d, const char* module,
                std::initializer_list<PyObject * Names::*> fields) noexcept {
  const Names& n = names();
  Ref module_name = Ref::steal(PyUnicode_FromString(module));
  if (!module_name) return -1;
  Ref fromlist =
      Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
  if (!fromlist) return -1;
  Py_ssize_t i = 0;
  for (auto field : fields) {
    PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(n.*field));
  }
  Ref imported = Ref::steal(PyImport_ImportModuleLevelObject(
      module_name.get(), d, nullptr, fromlist.get(), 0));
  if (!imported) return -1;
  for (auto field : fields) {
    PyObject* name = n.*field;
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(imported.get(), name, &value) < 0) return -1;
    Ref held = Ref::steal(value);
    if (!held) {
      // As the import statement does: fall back to a loaded submodule.
      Ref full =
          Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
      if (!full) return -1;
      held = Ref::steal(PyImport_GetModule(full.get()));
      if (!held && PyErr_Occurred()) return -1;
      if (!held) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
        return -1;
      }
    }
    if (PyDict_SetItem(d, name, held.get()) < 0) return -1;
  }
  return 0;
}

int bind_function(PyObject* d, PyObject* module_name,
                  const FunctionDef& def) noexcept {
  Ref f = function_new(def, d, module_name);
  if (!f) return -1;
  return PyDict_SetItem(d, reinterpret_cast<FunctionObject*>(f.get())->name,
                        f.get());
}

// Runs the module body.  On failure returns the source line of the failing
// step, with an error set where one was raised.
int run_body(PyObject* m, bool* added_to_sys_modules) noexcept {
  const Names& n = names();
  PyObject* d = PyModule_GetDict(m);  // borrowed from m
  if (d == nullptr) return 1;

  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  if (!builtins || PyDict_SetItem(d, n.dunder_builtins, builtins.get()) < 0) {
    return 1;
  }

  PyObject* sys_modules = PyImport_GetModuleDict();  // borrowed
  PyObject* entry = PyDict_GetItemString(sys_modules, kModuleName);
  if (entry == nullptr) {
    if (PyDict_SetItemString(sys_modules, kModuleName, m) < 0) return 1;
    *added_to_sys_modules = true;
  }

  if (import_from(d, "typing",
                  {&Names::Dict, &Names::Optional, &Names::Tuple}) < 0) {
    return kLineTyping;
  }
  if (import_from(d, "vyn.adapters.base", {&Names::BaseAdapter}) < 0) {
    return kLineBase;
  }
  if (import_from(d, "vyn.adapters.contracts.connection",
                  {&Names::Credentials}) < 0) {
    return kLineConnection;
  }
  if (import_from(d, "vyn_common.exceptions", {&Names::VynRuntimeError}) < 0) {
    return kLineExceptions;
  }

  Ref mapping = jdbc_config::make_driver_mapping();
  if (!mapping || PyDict_SetItem(d, n.JDBC_DRIVER_MAPPING, mapping.get()) < 0) {
    return kLineMapping;
  }

  // Functions take their __module__ from the module's name, as Python
  // functions do from their globals.
  Ref module_name = Ref::borrow(PyDict_GetItemWithError(d, n.dunder_name));
  if (!module_name) {
    if (!PyErr_Occurred()) {
      module_name = Ref::steal(PyUnicode_FromString(kModuleName));
    }
    if (!module_name) return 1;
  }

  if (bind_function(d, module_name.get(), kFunctions[0]) < 0) {
    return kLineRewrite;
  }
  if (PyDict_SetItem(d, n.docker_mode_enabled, Py_False) < 0) {
    return kLineDockerFlag;
  }
  for (size_t i = 1; i < kFunctions.size(); ++i) {
    if (bind_function(d, module_name.get(), kFunctions[i]) < 0) {
      return kLineFunctions;
    }
  }
  return 0;
}

// Things made once per process, before the first module body runs.
int init_process_state() noexcept {
  if (shared_state_init() < 0) return -1;
  ModuleState& st = state();
  if (st.function_type == nullptr) {
    st.function_type = function_type_new();
    if (st.function_type == nullptr) return -1;
  }
  return jdbc_config::builders_load();
}

// ---- multi-phase initialisation --------------------------------------------

int set_attr_from_spec(PyObject* m, PyObject* spec, const char* from,
                       const char* to, bool skip_none) noexcept {
  PyObject* value = nullptr;
  Ref key = Ref::steal(PyUnicode_FromString(from));
  if (!key || PyObject_GetOptionalAttr(spec, key.get(), &value) < 0) return -1;
  Ref held = Ref::steal(value);
  if (!held) return 0;
  if (skip_none && held.get() == Py_None) return 0;
  return PyObject_SetAttrString(m, to, held.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "vyn.compute.jdbc_utils can only be imported in the main "
                    "interpreter: its state is shared by the whole process");
    return nullptr;
  }
  if (ready_module != nullptr) {
    // The interpreter clears the returned module's state pointer without
    // freeing it and the exec step allocates a new one: free the old block.
    PyMem_Free(PyModule_GetState(ready_module));
    return Py_NewRef(ready_module);
  }

  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref m = Ref::steal(PyModule_NewObject(name.get()));
  if (!m) return nullptr;
  if (set_attr_from_spec(m.get(), spec, "loader", "__loader__", false) < 0 ||
      set_attr_from_spec(m.get(), spec, "origin", "__file__", false) < 0 ||
      set_attr_from_spec(m.get(), spec, "parent", "__package__", false) < 0 ||
      set_attr_from_spec(m.get(), spec, "submodule_search_locations",
                         "__path__", true) < 0) {
    return nullptr;
  }
  return m.release();
}

int module_exec(PyObject* m) noexcept {
  // A reload, or a re-import that got the existing module from
  // module_create: the body has run already.
  if (m == ready_module) return 0;

  bool added = false;
  int line = init_process_state() < 0 ? 1 : run_body(m, &added);
  if (line == 0) {
    ready_module = Py_NewRef(m);
    return 0;
  }
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, kInitName);
  }
  add_traceback(kInitName, kTracebackFile, line);
  if (added) {
    // Leave nothing of the half-built module behind.
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* sys_modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(sys_modules, kModuleName) == m) {
      PyDict_DelItemString(sys_modules, kModuleName);
    }
    PyErr_SetRaisedException(raised);
  }
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "jdbc_utils", kModuleDoc, 0,       nullptr,
    module_slots,          nullptr,      nullptr,    nullptr,
};

}  // namespace
}  // namespace vyn

PyMODINIT_FUNC PyInit_jdbc_utils() {
  return PyModuleDef_Init(&vyn::module_def);
}
