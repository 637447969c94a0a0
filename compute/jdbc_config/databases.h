// databases.h: the databases that build_jdbc_config has a builder for,
// one constant record each.
//
// A record says everything about its database: the adapter types routed to
// it, its key in JDBC_DRIVER_MAPPING, its builder's name, table and
// docstring.  The dispatcher's routes, the builder rows of the function
// table and their docstrings are derived from these records; what is made
// at load (interned names, default objects, slots) is kept apart
// (loaded_builder.h).  Adding a database is one record here (with a hook in
// hooks.cpp where its table cannot say everything, and its adapter types in
// driver_table.cpp if they are new), the function's line in
// jdbc_utils.pyi, its builder in the twin, and its tests.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "compute/jdbc_config/builder.h"

namespace vyn::jdbc_config {

constexpr int kMaxTypes = 3;

struct Database {
  const char* builder;           // the builder's module-level name
  const char* types[kMaxTypes];  // adapter types routed to it, lower case
  const char* driver_key;        // its key in JDBC_DRIVER_MAPPING
  BuilderTable table;
  const char* doc;  // the builder's docstring
};

// Hooks (hooks.cpp).
int postgres_ssl(CredsReader& creds, Properties& properties) noexcept;
int bigquery_keyfile(CredsReader& creds, Properties& properties) noexcept;

#define VYN_BUILDER_DOC(summary, url, keys)                                \
  summary                                                                  \
      "\n\n"                                                               \
      "URL: " url                                                          \
      "\n\n"                                                               \
      "Credential keys: " keys                                             \
      "\n\n"                                                               \
      "Args:\n"                                                            \
      "    credentials: The adapter credentials (read via to_dict()).\n\n" \
      "Returns:\n"                                                         \
      "    A tuple (jdbc_url, jdbc_properties).\n\n"                       \
      "Raises:\n"                                                          \
      "    VynRuntimeError: If a required field is missing.\n"

// In the order of the function table; the routes are tried in this order
// too.
inline constexpr Database kDatabases[] = {
    {
        .builder = "_build_postgres_jdbc_config",
        .types = {"postgres", "postgresql"},
        .driver_key = "postgres",
        .table =
            {
                .title = "PostgreSQL",
                .reads = {read("host", "localhost"), read("port", 5432),
                          read("database"), read("user"), read("password", "")},
                .checks = {{"database", "database"}, {"user", "user"}},
                .url = {text("jdbc:postgresql://"), value("host"), text(":"),
                        value("port"), text("/"), value("database")},
                .props = {prop("user"), prop("password"), driver()},
                .hook = postgres_ssl,
            },
        .doc = VYN_BUILDER_DOC(
            "Build JDBC config for PostgreSQL.",
            "jdbc:postgresql://{host}:{port}/{database}",
            "host (localhost), port (5432), database (required), user "
            "(required),\npassword (''), sslmode (sets 'ssl' and 'sslmode')."),
    },
    {
        .builder = "_build_mysql_jdbc_config",
        .types = {"mysql"},
        .driver_key = "mysql",
        .table =
            {
                .title = "MySQL",
                .reads = {read("host", "localhost"), read("port", 3306),
                          read("database"), read("user"), read("password", "")},
                .checks = {{"database", "database"}, {"user", "user"}},
                .url = {text("jdbc:mysql://"), value("host"), text(":"),
                        value("port"), text("/"), value("database")},
                .props = {prop("user"), prop("password"), driver()},
            },
        .doc = VYN_BUILDER_DOC(
            "Build JDBC config for MySQL.",
            "jdbc:mysql://{host}:{port}/{database}",
            "host (localhost), port (3306), database (required), user "
            "(required),\npassword ('')."),
    },
    {
        .builder = "_build_snowflake_jdbc_config",
        .types = {"snowflake"},
        .driver_key = "snowflake",
        .table =
            {
                .title = "Snowflake",
                .reads = {read("account"), read("user"), read("password", ""),
                          read("database"), read("warehouse"),
                          read("schema", "public")},
                .checks = {{"account", "account"}, {"user", "user"}},
                // The account's domain, as Snowflake names it.
                .url = {text("jdbc:snowflake://"), value("account"),
                        text(".snowflakecomputing.com/"
                             "?JDBC_QUERY_RESULT_FORMAT=JSON")},
                .props = {prop("user"), prop("password"), driver(),
                          fixed("JDBC_QUERY_RESULT_FORMAT", "JSON"),
                          fixed("jdbc_query_result_format", "json"),
                          fixed("JDBC_USE_SESSION_TIMEZONE", "false"),
                          prop_if_true("db", "database"),
                          prop_if_true("warehouse"), prop_if_true("schema")},
            },
        .doc = VYN_BUILDER_DOC(
            "Build JDBC config for Snowflake.",
            "jdbc:snowflake://{account}.snowflakecomputing.com/"
            "?JDBC_QUERY_RESULT_FORMAT=JSON",
            "account (required), user (required), password (''), database,\n"
            "warehouse, schema ('public')."),
    },
    {
        .builder = "_build_redshift_jdbc_config",
        .types = {"redshift"},
        .driver_key = "redshift",
        .table =
            {
                .title = "Redshift",
                .reads = {read("host"), read("port", 5439), read("database"),
                          read("user"), read("password", "")},
                .checks = {{"host", "host"},
                           {"database", "database"},
                           {"user", "user"}},
                .url = {text("jdbc:redshift://"), value("host"), text(":"),
                        value("port"), text("/"), value("database")},
                .props = {prop("user"), prop("password"), driver()},
            },
        .doc = VYN_BUILDER_DOC(
            "Build JDBC config for Amazon Redshift.",
            "jdbc:redshift://{host}:{port}/{database}",
            "host (required), port (5439), database (required), user "
            "(required),\npassword ('')."),
    },
    {
        .builder = "_build_bigquery_jdbc_config",
        .types = {"bigquery"},
        .driver_key = "bigquery",
        .table =
            {
                .title = "BigQuery",
                .reads = {read("project"), read("dataset"),
                          fallback("schema", "dataset")},
                .checks = {{"project", "project"}},
                // The BigQuery API endpoint, as Google names it.
                .url = {text("jdbc:bigquery://"
                             "https://www.googleapis.com/bigquery/v2:443")},
                .props = {prop("ProjectId", "project"),
                          driver(), prop_if_true("DefaultDataset", "dataset")},
                .hook = bigquery_keyfile,
            },
        .doc = VYN_BUILDER_DOC(
            "Build JDBC config for Google BigQuery.",
            "jdbc:bigquery://https://www.googleapis.com/bigquery/v2:443",
            "project (required), dataset (or schema), keyfile and "
            "client_email\n(service-account authentication)."),
    },
    {
        .builder = "_build_sqlserver_jdbc_config",
        .types = {"sqlserver", "mssql"},
        .driver_key = "sqlserver",
        .table =
            {
                .title = "SQL Server",
                .reads = {read("host", "localhost"), read("port", 1433),
                          read("database"), read("user"), read("password", "")},
                .checks = {{"database", "database"}, {"user", "user"}},
                .url = {text("jdbc:sqlserver://"), value("host"), text(":"),
                        value("port"), text(";databaseName="),
                        value("database")},
                .props = {prop("user"), prop("password"), driver()},
            },
        .doc = VYN_BUILDER_DOC(
            "Build JDBC config for Microsoft SQL Server.",
            "jdbc:sqlserver://{host}:{port};databaseName={database}",
            "host (localhost), port (1433), database (required), user "
            "(required),\npassword ('')."),
    },
    {
        .builder = "_build_oracle_jdbc_config",
        .types = {"oracle"},
        .driver_key = "oracle",
        // A name from "service_name" is a service, not a SID: the thin
        // driver's SID form ("@host:port:name") fails for it against a
        // listener that knows only the service (ORA-12505), so it gets the
        // service form "@//host:port/".
        .table =
            {
                .title = "Oracle",
                .reads = {read("host", "localhost"), read("port", 1521),
                          read("database"),
                          fallback("service_name", "database"), read("user"),
                          read("password", "")},
                .checks = {{"database", "database/service_name"},
                           {"user", "user"}},
                .url = {text("jdbc:oracle:thin:@"), value("host"), text(":"),
                        value("port"), text(":"), value("database")},
                .fallback_url = {text("jdbc:oracle:thin:@//"), value("host"),
                                 text(":"), value("port"), text("/"),
                                 value("database")},
                .props = {prop("user"), prop("password"), driver()},
            },
        .doc = VYN_BUILDER_DOC(
            "Build JDBC config for Oracle Database.",
            "jdbc:oracle:thin:@{host}:{port}:{database} (SID), or\n"
            "jdbc:oracle:thin:@//{host}:{port}/{service_name} (service)",
            "host (localhost), port (1521), database or service_name "
            "(required),\nuser (required), password ('')."),
    },
    {
        .builder = "_build_databricks_jdbc_config",
        .types = {"databricks"},
        .driver_key = "databricks",
        .table =
            {
                .title = "Databricks",
                .reads = {read("host"), read("http_path"), read("token"),
                          read("catalog", "hive_metastore")},
                .checks = {{"host", "host"},
                           {"http_path", "http_path"},
                           {"token", "token"}},
                .url = {text("jdbc:databricks://"), value("host"),
                        text(":443/"), value("catalog"),
                        text(";transportMode=http;ssl=1;httpPath="),
                        value("http_path"), text(";AuthMech=3")},
                .props = {fixed("UID", "token"), prop("PWD", "token"),
                          driver()},
            },
        .doc = VYN_BUILDER_DOC(
            "Build JDBC config for Databricks SQL Warehouse or Cluster.",
            "jdbc:databricks://{host}:443/{catalog};transportMode=http;ssl=1;"
            "httpPath={http_path};AuthMech=3",
            "host (required), http_path (required), token (required; sent "
            "as\nPWD with UID 'token'), catalog ('hive_metastore')."),
    },
};

#undef VYN_BUILDER_DOC

inline constexpr int kDatabaseCount =
    static_cast<int>(sizeof kDatabases / sizeof kDatabases[0]);

// ---- the builder functions, one per record ----------------------------------

// The module function of database `index` (calling convention of
// function.h): runs its builder and returns (url, properties).
PyObject* build_database(int index, PyObject* globals,
                         PyObject* const* args) noexcept;

template <int I>
PyObject* build_with(PyObject* globals, PyObject* const* args) noexcept {
  return build_database(I, globals, args);
}

using BuilderImpl = PyObject* (*)(PyObject*, PyObject* const*) noexcept;

template <size_t... I>
constexpr std::array<BuilderImpl, sizeof...(I)> builder_impls(
    std::index_sequence<I...>) {
  return {build_with<static_cast<int>(I)>...};
}

// kBuilderImpls[i]: the implementation of database i's builder function.
inline constexpr auto kBuilderImpls =
    builder_impls(std::make_index_sequence<kDatabaseCount>{});

}  // namespace vyn::jdbc_config
