// jdbc_config.h: the JDBC configuration side: driver table, Docker mode,
// dispatcher and the eight builders.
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

PyObject* build_postgres(PyObject* globals, PyObject* const* args) noexcept;
PyObject* build_mysql(PyObject* globals, PyObject* const* args) noexcept;
PyObject* build_snowflake(PyObject* globals, PyObject* const* args) noexcept;
PyObject* build_redshift(PyObject* globals, PyObject* const* args) noexcept;
PyObject* build_bigquery(PyObject* globals, PyObject* const* args) noexcept;
PyObject* build_sqlserver(PyObject* globals, PyObject* const* args) noexcept;
PyObject* build_oracle(PyObject* globals, PyObject* const* args) noexcept;
PyObject* build_databricks(PyObject* globals, PyObject* const* args) noexcept;

// Builds the fixed strings of the builders; called once at module exec.
int builders_init() noexcept;

extern const char rewrite_localhost_for_docker_doc[];
extern const char set_docker_mode_doc[];
extern const char build_jdbc_config_doc[];
extern const char build_postgres_doc[];
extern const char build_mysql_doc[];
extern const char build_snowflake_doc[];
extern const char build_redshift_doc[];
extern const char build_bigquery_doc[];
extern const char build_sqlserver_doc[];
extern const char build_oracle_doc[];
extern const char build_databricks_doc[];

}  // namespace vyn::jdbc_config
