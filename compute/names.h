// names.h: the interned strings of the module, built once when it is loaded.
//
// VYN_NAMES is the single list: it declares the fields, interns them and
// releases them, so the three never drift apart.  Fields hold strong
// references owned by the process-wide state (see state()).
#pragma once

#include "compute/ref.h"

namespace vyn {

#define VYN_NAMES(X)                                                         \
  /* attributes and methods of host objects */                               \
  X(type, "type")                                                            \
  X(lower, "lower")                                                          \
  X(upper, "upper")                                                          \
  X(to_dict, "to_dict")                                                      \
  X(get, "get")                                                              \
  X(execute, "execute")                                                      \
  X(rows, "rows")                                                            \
  X(column_names, "column_names")                                            \
  X(auto_begin, "auto_begin")                                                \
  X(fetch, "fetch")                                                          \
  /* module namespace */                                                     \
  X(dunder_builtins, "__builtins__")                                         \
  X(dunder_name, "__name__")                                                 \
  X(dunder_signature, "__signature__")                                       \
  X(Dict, "Dict")                                                            \
  X(Optional, "Optional")                                                    \
  X(Tuple, "Tuple")                                                          \
  X(BaseAdapter, "BaseAdapter")                                              \
  X(Credentials, "Credentials")                                              \
  X(VynRuntimeError, "VynRuntimeError")                                      \
  X(JDBC_DRIVER_MAPPING, "JDBC_DRIVER_MAPPING")                              \
  X(docker_mode_enabled, "_docker_mode_enabled")                             \
  X(rewrite_localhost_for_docker, "_rewrite_localhost_for_docker")           \
  X(build_postgres, "_build_postgres_jdbc_config")                           \
  X(build_mysql, "_build_mysql_jdbc_config")                                 \
  X(build_snowflake, "_build_snowflake_jdbc_config")                         \
  X(build_redshift, "_build_redshift_jdbc_config")                           \
  X(build_bigquery, "_build_bigquery_jdbc_config")                           \
  X(build_sqlserver, "_build_sqlserver_jdbc_config")                         \
  X(build_oracle, "_build_oracle_jdbc_config")                               \
  X(build_databricks, "_build_databricks_jdbc_config")                       \
  X(get_primary_key_column, "_get_primary_key_column")                       \
  X(get_table_columns, "_get_table_columns")                                 \
  X(is_integer_type, "_is_integer_type")                                     \
  X(is_timestamp_type, "_is_timestamp_type")                                 \
  /* parameter names */                                                      \
  X(jdbc_url, "jdbc_url")                                                    \
  X(enabled, "enabled")                                                      \
  X(credentials, "credentials")                                              \
  X(adapter, "adapter")                                                      \
  X(schema, "schema")                                                        \
  X(table, "table")                                                          \
  X(column, "column")                                                        \
  X(sql_type, "sql_type")                                                    \
  X(return_, "return")                                                       \
  /* adapter types */                                                        \
  X(postgres, "postgres")                                                    \
  X(postgresql, "postgresql")                                                \
  X(mysql, "mysql")                                                          \
  X(snowflake, "snowflake")                                                  \
  X(redshift, "redshift")                                                    \
  X(bigquery, "bigquery")                                                    \
  X(sqlserver, "sqlserver")                                                  \
  X(mssql, "mssql")                                                          \
  X(oracle, "oracle")                                                        \
  X(databricks, "databricks")                                                \
  /* credential keys */                                                      \
  X(host, "host")                                                            \
  X(port, "port")                                                            \
  X(database, "database")                                                    \
  X(user, "user")                                                            \
  X(password, "password")                                                    \
  X(sslmode, "sslmode")                                                      \
  X(account, "account")                                                      \
  X(warehouse, "warehouse")                                                  \
  X(service_name, "service_name")                                            \
  X(project, "project")                                                      \
  X(dataset, "dataset")                                                      \
  X(keyfile, "keyfile")                                                      \
  X(client_email, "client_email")                                            \
  X(http_path, "http_path")                                                  \
  X(token, "token")                                                          \
  X(catalog, "catalog")                                                      \
  /* property keys */                                                        \
  X(driver, "driver")                                                        \
  X(ssl, "ssl")                                                              \
  X(JDBC_QUERY_RESULT_FORMAT, "JDBC_QUERY_RESULT_FORMAT")                    \
  X(jdbc_query_result_format, "jdbc_query_result_format")                    \
  X(JDBC_USE_SESSION_TIMEZONE, "JDBC_USE_SESSION_TIMEZONE")                  \
  X(db, "db")                                                                \
  X(ProjectId, "ProjectId")                                                  \
  X(DefaultDataset, "DefaultDataset")                                        \
  X(OAuthType, "OAuthType")                                                  \
  X(OAuthServiceAcctEmail, "OAuthServiceAcctEmail")                          \
  X(OAuthPvtKeyPath, "OAuthPvtKeyPath")                                      \
  X(UID, "UID")                                                              \
  X(PWD, "PWD")                                                              \
  /* fixed values */                                                         \
  X(empty, "")                                                               \
  X(localhost, "localhost")                                                  \
  X(disable, "disable")                                                      \
  X(true_, "true")                                                           \
  X(false_, "false")                                                         \
  X(JSON, "JSON")                                                            \
  X(json, "json")                                                            \
  X(zero, "0")                                                               \
  X(public_, "public")                                                       \
  X(hive_metastore, "hive_metastore")                                        \
  X(unknown, "unknown")                                                      \
  X(comma_space, ", ")                                                       \
  X(quote, "'")                                                              \
  X(msg_not_supported, "JDBC connectivity not supported for adapter type '") \
  X(msg_supported_types, "'. Supported types: ")                             \
  X(msg_not_implemented,                                                     \
    "JDBC configuration builder not implemented for adapter type '")         \
  /* planning */                                                             \
  X(marker_INT, "INT")                                                       \
  X(marker_INTEGER, "INTEGER")                                               \
  X(marker_BIGINT, "BIGINT")                                                 \
  X(marker_SMALLINT, "SMALLINT")                                             \
  X(marker_SERIAL, "SERIAL")                                                 \
  X(marker_TIMESTAMP, "TIMESTAMP")                                           \
  X(marker_DATETIME, "DATETIME")                                             \
  X(marker_DATE, "DATE")                                                     \
  X(id, "id")                                                                \
  X(underscore_id, "_id")                                                    \
  X(endswith, "endswith")

struct Names {
#define VYN_DECLARE_NAME(field, text) PyObject* field = nullptr;
  VYN_NAMES(VYN_DECLARE_NAME)
#undef VYN_DECLARE_NAME
};

// Interns every name; returns -1 with an error set on failure.
int names_init(Names& names) noexcept;
void names_clear(Names& names) noexcept;

}  // namespace vyn
