// jdbc_config.h: the JDBC configuration side: driver table, Docker mode and
// dispatcher (the builders, one record per database, are in databases.h).
#pragma once

#include "compute/ref.h"

namespace vyn::jdbc_config {

// The driver table bound as JDBC_DRIVER_MAPPING, a new dict.
Ref make_driver_mapping() noexcept;

// Module functions (see function.h for the calling convention).
PyObject* rewrite_localhost_for_docker(PyObject* globals,
                                       PyObject* const* args) noexcept;
PyObject* set_docker_mode(PyObject* globals, PyObject* const* args) noexcept;
PyObject* build_jdbc_config(PyObject* globals, PyObject* const* args) noexcept;

// The rewriting itself, for an exact str.
Ref rewrite_loopback_hosts(PyObject* url) noexcept;

extern const char rewrite_localhost_for_docker_doc[];
extern const char set_docker_mode_doc[];
extern const char build_jdbc_config_doc[];

}  // namespace vyn::jdbc_config
