// dispatcher.cpp: build_jdbc_config, which routes credentials to the
// builder of their adapter type and applies Docker mode to the URL.
#include "compute/function.h"
#include "compute/jdbc_config/databases.h"
#include "compute/jdbc_config/jdbc_config.h"
#include "compute/jdbc_config/loaded_builder.h"
#include "compute/pyutil.h"
#include "compute/state.h"

namespace vyn::jdbc_config {
namespace {

// adapter_type in mapping.  For a route type (interned, held for the
// process's life) found in an exact dict, the answer is kept while the dict
// keeps its version tag, which changes with every change of the dict.
int contains_type(PyObject* mapping, PyObject* adapter_type,
                  bool route_type) noexcept {
  if (!PyDict_CheckExact(mapping)) {
    return PySequence_Contains(mapping, adapter_type);
  }
  ModuleState& st = state();
  const uint64_t version =
      reinterpret_cast<PyDictObject*>(mapping)->ma_version_tag;
  if (route_type && st.supported_table == mapping &&
      st.supported_version == version && st.supported_type == adapter_type) {
    return 1;
  }
  const int found = PyDict_Contains(mapping, adapter_type);
  if (found == 1 && route_type) {
    st.supported_table = mapping;  // compared, never used
    st.supported_version = version;
    st.supported_type = adapter_type;
  }
  return found;
}

// The database routed to by the very str object `type`, or -1.
int identical_route(PyObject* type) noexcept {
  const LoadedBuilders& all = loaded();
  for (int i = 0; i < all.route_count; ++i) {
    if (all.routes[i].type == type) return all.routes[i].database;
  }
  return -1;
}

// credentials.type.lower(), without a method call for an ASCII str, and
// the type itself when it is one of the (lower-case) route types.
Ref adapter_type_of(PyObject* credentials, int* route) noexcept {
  Ref type = Ref::steal(PyObject_GetAttr(credentials, names().type));
  if (!type) return {};
  *route = identical_route(type.get());
  if (*route >= 0) return type;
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
  // The last message is used again for the same type and the same keys.
  ModuleState& st = state();
  if (st.unsupported_keys == keys.get() && PyUnicode_CheckExact(text.get()) &&
      str_equal(st.unsupported_type, text.get())) {
    return raise_with_message(error_class.get(), st.unsupported_message);
  }
  Ref message = concat(
      {n.msg_not_supported, text.get(), n.msg_supported_types, keys.get()});
  if (!message) return nullptr;
  if (PyUnicode_CheckExact(text.get())) {
    Py_XSETREF(st.unsupported_type, Py_NewRef(text.get()));
    Py_XSETREF(st.unsupported_keys, Py_NewRef(keys.get()));
    Py_XSETREF(st.unsupported_message, Py_NewRef(message.get()));
  }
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

// The database whose record routes an adapter type, or -1 when none does;
// -2 when a comparison raised.
int route_of(PyObject* adapter_type) noexcept {
  const LoadedBuilders& all = loaded();
  for (int i = 0; i < all.route_count; ++i) {
    const int equal = equals(adapter_type, all.routes[i].type);
    if (equal < 0) return -2;
    if (equal) return all.routes[i].database;
  }
  return -1;
}

// `builder_name(credentials)` as Python would call the module-level name.
int call_builder(PyObject* globals, int index, PyObject* credentials, Ref* url,
                 Ref* properties) noexcept {
  Ref builder = lookup_global(globals, loaded(index).name);
  if (!builder) return -1;
  if (own_impl(builder.get()) == kBuilderImpls[static_cast<size_t>(index)]) {
    return run_builder(index, globals, credentials, url, properties);
  }
  Ref result =
      Ref::steal(PyObject_Vectorcall(builder.get(), &credentials, 1, nullptr));
  if (!result) return -1;
  return unpack_pair(result.get(), url, properties);
}

// In Docker mode (the module-level flag's truth value), the URL rewritten
// by the module-level rewriting function.
int apply_docker_mode(PyObject* globals, Ref* url) noexcept {
  const Names& n = names();
  Ref flag = lookup_global(globals, n.docker_mode_enabled);
  if (!flag) return -1;
  const int docker = truth(flag.get());
  if (docker <= 0) return docker;
  Ref rewrite = lookup_global(globals, n.rewrite_localhost_for_docker);
  if (!rewrite) return -1;
  if (own_impl(rewrite.get()) == rewrite_localhost_for_docker &&
      PyUnicode_CheckExact(url->get())) {
    *url = rewrite_loopback_hosts(url->get());
  } else {
    PyObject* call_args[] = {url->get()};
    *url =
        Ref::steal(PyObject_Vectorcall(rewrite.get(), call_args, 1, nullptr));
  }
  return *url ? 0 : -1;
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
  PyObject* credentials = args[0];
  int index = -1;
  Ref adapter_type = adapter_type_of(credentials, &index);
  if (!adapter_type) return nullptr;

  Ref mapping = lookup_global(globals, names().JDBC_DRIVER_MAPPING);
  if (!mapping) return nullptr;
  const int supported =
      contains_type(mapping.get(), adapter_type.get(), index >= 0);
  if (supported < 0) return nullptr;
  mapping.reset();
  if (!supported) return raise_not_supported(globals, adapter_type.get());

  if (index < 0) index = route_of(adapter_type.get());
  if (index == -2) return nullptr;
  if (index < 0) return raise_not_implemented(globals, adapter_type.get());
  adapter_type.reset();

  Ref url, properties;
  if (call_builder(globals, index, credentials, &url, &properties) < 0 ||
      apply_docker_mode(globals, &url) < 0) {
    return nullptr;
  }
  PyObject* result = PyTuple_New(2);
  if (result == nullptr) return nullptr;
  PyTuple_SET_ITEM(result, 0, url.release());
  PyTuple_SET_ITEM(result, 1, properties.release());
  return result;
}

}  // namespace vyn::jdbc_config
