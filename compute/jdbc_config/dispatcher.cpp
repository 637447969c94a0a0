// dispatcher.cpp: build_jdbc_config, which routes credentials to the
// builder of their adapter type and applies Docker mode to the URL.
#include "compute/jdbc_config/jdbc_config.h"
#include "compute/pyutil.h"
#include "compute/state.h"

namespace vyn::jdbc_config {
namespace {

// credentials.type.lower(), without a method call for an ASCII str.
Ref adapter_type_of(PyObject* credentials) noexcept {
  Ref type = Ref::steal(PyObject_GetAttr(credentials, names().type));
  if (!type) return {};
  return lower(type.get());
}

// ", ".join(mapping).  For an exact dict the text is kept until the dict
// changes: a dict's version tag changes with every change of its contents
// and is never shared by two dicts, so an equal tag means equal keys.
Ref joined_keys(PyObject* mapping) noexcept {
  ModuleState& st = state();
  const bool exact = PyDict_CheckExact(mapping);
  const uint64_t version =
      exact ? reinterpret_cast<PyDictObject*>(mapping)->ma_version_tag : 0;
  if (exact && st.joined_keys != nullptr && st.joined_keys_version == version) {
    return Ref::borrow(st.joined_keys);
  }
  Ref joined = Ref::steal(PyUnicode_Join(names().comma_space, mapping));
  if (joined && exact) {
    Py_XSETREF(st.joined_keys, Py_NewRef(joined.get()));
    st.joined_keys_version = version;
  }
  return joined;
}

[[gnu::cold, gnu::noinline]] PyObject* raise_not_supported(
    PyObject* globals, PyObject* adapter_type) noexcept {
  const Names& n = names();
  Ref error_class = lookup_global(globals, n.VynRuntimeError);
  if (!error_class) return nullptr;
  Ref text = text_of(adapter_type);
  if (!text) return nullptr;
  Ref mapping = lookup_global(globals, n.JDBC_DRIVER_MAPPING);
  if (!mapping) return nullptr;
  Ref keys = joined_keys(mapping.get());
  if (!keys) return nullptr;
  Ref message = concat(
      {n.msg_not_supported, text.get(), n.msg_supported_types, keys.get()});
  if (!message) return nullptr;
  return raise_with_message(error_class.get(), message.get());
}

[[gnu::cold, gnu::noinline]] PyObject* raise_not_implemented(
    PyObject* globals, PyObject* adapter_type) noexcept {
  Ref error_class = lookup_global(globals, names().VynRuntimeError);
  if (!error_class) return nullptr;
  Ref text = text_of(adapter_type);
  if (!text) return nullptr;
  Ref message =
      concat({names().msg_not_implemented, text.get(), names().quote});
  if (!message) return nullptr;
  return raise_with_message(error_class.get(), message.get());
}

// The builder's module-level name for an adapter type, or null when the
// type has none; -1 in *failed* when a comparison raised.
PyObject* builder_for(PyObject* adapter_type, bool* failed) noexcept {
  const Names& n = names();
  struct Route {
    PyObject* type;
    PyObject* builder;
  };
  const Route routes[] = {
      {n.postgres, n.build_postgres},   {n.postgresql, n.build_postgres},
      {n.mysql, n.build_mysql},         {n.snowflake, n.build_snowflake},
      {n.redshift, n.build_redshift},   {n.bigquery, n.build_bigquery},
      {n.sqlserver, n.build_sqlserver}, {n.mssql, n.build_sqlserver},
      {n.oracle, n.build_oracle},       {n.databricks, n.build_databricks},
  };
  for (const Route& route : routes) {
    const int equal = equals(adapter_type, route.type);
    if (equal < 0) {
      *failed = true;
      return nullptr;
    }
    if (equal) return route.builder;
  }
  return nullptr;
}

}  // namespace

const char build_jdbc_config_doc[] =
    "Build JDBC configuration from vyn adapter credentials.\n"
    "\n"
    "Converts the credentials of one database connection into the JDBC URL\n"
    "and the connection properties that Spark's JDBC reader needs.  The\n"
    "builder is chosen by the credentials' adapter type; in Docker mode\n"
    "loopback hosts in the URL are rewritten to host.docker.internal.\n"
    "\n"
    "Args:\n"
    "    credentials: The adapter credentials (their type and to_dict()).\n"
    "\n"
    "Returns:\n"
    "    A tuple (jdbc_url, jdbc_properties).\n"
    "\n"
    "Raises:\n"
    "    VynRuntimeError: If the adapter type has no JDBC support or no\n"
    "        builder, or a required credential field is missing.\n"
    "\n"
    "Example:\n"
    "    >>> url, props = build_jdbc_config(postgres_credentials)\n"
    "    >>> url\n"
    "    'jdbc:postgresql://localhost:5432/analytics'\n"
    "    >>> props['driver']\n"
    "    'org.postgresql.Driver'\n";

PyObject* build_jdbc_config(PyObject* globals, PyObject* const* args) noexcept {
  const Names& n = names();
  PyObject* credentials = args[0];
  Ref adapter_type = adapter_type_of(credentials);
  if (!adapter_type) return nullptr;

  Ref mapping = lookup_global(globals, n.JDBC_DRIVER_MAPPING);
  if (!mapping) return nullptr;
  const int supported = PySequence_Contains(mapping.get(), adapter_type.get());
  if (supported < 0) return nullptr;
  mapping.reset();
  if (!supported) return raise_not_supported(globals, adapter_type.get());

  bool failed = false;
  PyObject* builder_name = builder_for(adapter_type.get(), &failed);
  if (failed) return nullptr;
  if (builder_name == nullptr) {
    return raise_not_implemented(globals, adapter_type.get());
  }
  Ref builder = lookup_global(globals, builder_name);
  if (!builder) return nullptr;
  Ref result =
      Ref::steal(PyObject_Vectorcall(builder.get(), &credentials, 1, nullptr));
  if (!result) return nullptr;
  Ref url, properties;
  if (unpack_pair(result.get(), &url, &properties) < 0) return nullptr;
  result.reset();

  Ref flag = lookup_global(globals, n.docker_mode_enabled);
  if (!flag) return nullptr;
  const int docker = truth(flag.get());
  if (docker < 0) return nullptr;
  if (docker) {
    Ref rewrite = lookup_global(globals, n.rewrite_localhost_for_docker);
    if (!rewrite) return nullptr;
    PyObject* call_args[] = {url.get()};
    url = Ref::steal(PyObject_Vectorcall(rewrite.get(), call_args, 1, nullptr));
    if (!url) return nullptr;
  }
  return PyTuple_Pack(2, url.get(), properties.get());
}

}  // namespace vyn::jdbc_config
