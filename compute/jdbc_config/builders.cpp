// builders.cpp: the eight JDBC configuration builders, one table each.
#include "compute/jdbc_config/builder.h"
#include "compute/jdbc_config/jdbc_config.h"
#include "compute/pyutil.h"

namespace vyn::jdbc_config {
namespace {

using N = Names;

// Hooks: the optional settings that depend on a second look at a key.

// "ssl" as the PostgreSQL driver's own switch, and "sslmode" with the
// credentials' value: the driver reads "ssl=true" as full verification and
// "ssl=false" still as "try TLS first", so the libpq-style mode must travel
// as well (the driver honours "sslmode" over "ssl").
int postgres_ssl(PyObject* creds_dict, PyObject* properties) noexcept {
  const Names& n = names();
  // With no default passed, an absent key and a present but false value end the same way: nothing
  // is written to properties.
  Ref mode = mapping_get(creds_dict, n.sslmode, nullptr);
  if (!mode) return -1;
  const int set = truth(mode.get());
  // Passes on both early outcomes at once: -1 when the truth test raised, 0 when there is no mode
  // to apply.
  if (set <= 0) return set;
  // The value is looked up again with [key], and this second result is the one compared and
  // stored. The mapping may run its own code, so the lookup can fail even though the first one
  // succeeded.
  mode = Ref::steal(PyObject_GetItem(creds_dict, n.sslmode));
  if (!mode) return -1;
  // The comparison can run the value's own code and raise, hence the three-way result. A mode of
  // "require" differs from n.disable and selects n.true_ for ssl; a mode equal to n.disable
  // selects n.false_.
  const int not_disable =
      PyObject_RichCompareBool(mode.get(), n.disable, Py_NE);
  if (not_disable < 0) return -1;
  if (PyDict_SetItem(properties, n.ssl, not_disable ? n.true_ : n.false_) < 0) {
    return -1;
  }
  // The mode is stored as the object that was read, not converted to text. The dict takes its own
  // reference, so the one held by mode can be dropped on return.
  return PyDict_SetItem(properties, n.sslmode, mode.get());
}

// Service-account authentication, all three settings or none.
int bigquery_keyfile(PyObject* creds_dict, PyObject* properties) noexcept {
  const Names& n = names();
  // The key file decides whether any of the three settings is made; a client_email without it is
  // never looked at.
  Ref keyfile = mapping_get(creds_dict, n.keyfile, nullptr);
  if (!keyfile) return -1;
  const int set = truth(keyfile.get());
  if (set <= 0) return set;
  // Entries are written as the hook goes along. If a later lookup fails, those already made stay
  // in the dict, so a caller must not use properties after a -1.
  if (PyDict_SetItem(properties, n.OAuthType, n.zero) < 0) return -1;
  // An absent client_email is stored as n.empty and raises no error. A key that is present keeps
  // its value, even a false one, because the default covers absence only.
  Ref email = mapping_get(creds_dict, n.client_email, n.empty);
  if (!email ||
      PyDict_SetItem(properties, n.OAuthServiceAcctEmail, email.get()) < 0) {
    return -1;
  }
  // Read again after the email, so the path stored is what the mapping holds at this point. The
  // insertion order is OAuthType, then the email, then the key path.
  keyfile = Ref::steal(PyObject_GetItem(creds_dict, n.keyfile));
  if (!keyfile) return -1;
  return PyDict_SetItem(properties, n.OAuthPvtKeyPath, keyfile.get());
}

// The tables.

BuilderDef postgres = {
    .title = "PostgreSQL",
    .reads = {read(&N::host, &N::localhost), read(&N::port, 5432),
              read(&N::database), read(&N::user),
              read(&N::password, &N::empty)},
    .checks = {{&N::database, "database"}, {&N::user, "user"}},
    .url = {text("jdbc:postgresql://"), value(&N::host), text(":"),
            value(&N::port), text("/"), value(&N::database)},
    .props = {prop(&N::user, &N::user), prop(&N::password, &N::password),
              driver()},
    .driver_key = &N::postgres,
    .hook = postgres_ssl,
};

BuilderDef mysql = {
    .title = "MySQL",
    .reads = {read(&N::host, &N::localhost), read(&N::port, 3306),
              read(&N::database), read(&N::user),
              read(&N::password, &N::empty)},
    .checks = {{&N::database, "database"}, {&N::user, "user"}},
    .url = {text("jdbc:mysql://"), value(&N::host), text(":"), value(&N::port),
            text("/"), value(&N::database)},
    .props = {prop(&N::user, &N::user), prop(&N::password, &N::password),
              driver()},
    .driver_key = &N::mysql,
};

// Only the account goes into the URL; database, warehouse and schema travel as properties,
// database under the key db. These three come last because they are optional, after the
// unconditional run that ends with the session time zone. Schema has a default, so leaving the key
// out still sends it, while an explicit empty schema drops the property. The two result format
// properties differ in the case of both key and value.
BuilderDef snowflake = {
    .title = "Snowflake",
    .reads = {read(&N::account), read(&N::user), read(&N::password, &N::empty),
              read(&N::database), read(&N::warehouse),
              read(&N::schema, &N::public_)},
    .checks = {{&N::account, "account"}, {&N::user, "user"}},
    // The account's domain, as Snowflake names it.
    .url = {text("jdbc:snowflake://"), value(&N::account),
            text(".snowflakecomputing.com/?JDBC_QUERY_RESULT_FORMAT=JSON")},
    .props = {prop(&N::user, &N::user), prop(&N::password, &N::password),
              driver(), fixed(&N::JDBC_QUERY_RESULT_FORMAT, &N::JSON),
              fixed(&N::jdbc_query_result_format, &N::json),
              fixed(&N::JDBC_USE_SESSION_TIMEZONE, &N::false_),
              prop_if_true(&N::db, &N::database),
              prop_if_true(&N::warehouse, &N::warehouse),
              prop_if_true(&N::schema, &N::schema)},
    .driver_key = &N::snowflake,
};

// Host has no default here, unlike in the MySQL table, so it is a required field and is checked
// first. The port still falls back to 5439 when its key is absent.
BuilderDef redshift = {
    .title = "Redshift",
    .reads = {read(&N::host), read(&N::port, 5439), read(&N::database),
              read(&N::user), read(&N::password, &N::empty)},
    .checks = {{&N::host, "host"},
               {&N::database, "database"},
               {&N::user, "user"}},
    .url = {text("jdbc:redshift://"), value(&N::host), text(":"),
            value(&N::port), text("/"), value(&N::database)},
    .props = {prop(&N::user, &N::user), prop(&N::password, &N::password),
              driver()},
    .driver_key = &N::redshift,
};

BuilderDef sqlserver = {
    .title = "SQL Server",
    .reads = {read(&N::host, &N::localhost), read(&N::port, 1433),
              read(&N::database), read(&N::user),
              read(&N::password, &N::empty)},
    .checks = {{&N::database, "database"}, {&N::user, "user"}},
    .url = {text("jdbc:sqlserver://"), value(&N::host), text(":"),
            value(&N::port), text(";databaseName="), value(&N::database)},
    .props = {prop(&N::user, &N::user), prop(&N::password, &N::password),
              driver()},
    .driver_key = &N::sqlserver,
};

// The URL has no variable part, so the project reaches the driver only as ProjectId. Schema is
// read only when dataset is false and then takes its place, which is why DefaultDataset names
// dataset for both. If both are false, DefaultDataset is left out. There is no fallback URL, so
// taking the schema does not change the URL.
BuilderDef bigquery = {
    .title = "BigQuery",
    .reads = {read(&N::project), read(&N::dataset),
              fallback(&N::schema, &N::dataset)},
    .checks = {{&N::project, "project"}},
    // The BigQuery API endpoint, as Google names it.
    .url = {text("jdbc:bigquery://https://www.googleapis.com/bigquery/v2:443")},
    .props = {prop(&N::ProjectId, &N::project), driver(),
              prop_if_true(&N::DefaultDataset, &N::dataset)},
    .driver_key = &N::bigquery,
    .hook = bigquery_keyfile,
};

// A name from "service_name" is a service, not a SID: the thin driver's
// SID form ("@host:port:name") fails for it against a listener that knows
// only the service (ORA-12505), so it gets the service form "@//host:port/".
BuilderDef oracle = {
    .title = "Oracle",
    .reads = {read(&N::host, &N::localhost), read(&N::port, 1521),
              read(&N::database), fallback(&N::service_name, &N::database),
              read(&N::user), read(&N::password, &N::empty)},
    .checks = {{&N::database, "database/service_name"}, {&N::user, "user"}},
    .url = {text("jdbc:oracle:thin:@"), value(&N::host), text(":"),
            value(&N::port), text(":"), value(&N::database)},
    .fallback_url = {text("jdbc:oracle:thin:@//"), value(&N::host), text(":"),
                     value(&N::port), text("/"), value(&N::database)},
    .props = {prop(&N::user, &N::user), prop(&N::password, &N::password),
              driver()},
    .driver_key = &N::oracle,
};

BuilderDef databricks = {
    .title = "Databricks",
    .reads = {read(&N::host), read(&N::http_path), read(&N::token),
              read(&N::catalog, &N::hive_metastore)},
    .checks = {{&N::host, "host"},
               {&N::http_path, "http_path"},
               {&N::token, "token"}},
    .url = {text("jdbc:databricks://"), value(&N::host), text(":443/"),
            value(&N::catalog), text(";transportMode=http;ssl=1;httpPath="),
            value(&N::http_path), text(";AuthMech=3")},
    .props = {fixed(&N::UID, &N::token), prop(&N::PWD, &N::token), driver()},
    .driver_key = &N::databricks,
};

}  // namespace

// Stops at the first table that cannot be prepared and returns -1, leaving those after it
// untouched. A new table has to be added to this list as well as given a wrapper below.
int builders_init() noexcept {
  for (BuilderDef* def : {&postgres, &mysql, &snowflake, &redshift, &sqlserver,
                          &bigquery, &oracle, &databricks}) {
    if (builder_prepare(*def) < 0) return -1;
  }
  return 0;
}

// Gives each table a function with the signature of Impl, which has no room for a table argument.
// args[0] is the credentials object, borrowed from the caller, and the result of run_builder is
// passed on unchanged.
#define VYN_DEFINE_BUILDER(fn, table)                               \
  PyObject* fn(PyObject* globals, PyObject* const* args) noexcept { \
    return run_builder(table, globals, args[0]);                    \
  }
// These stand after the unnamed namespace is closed: the wrappers can be linked from other sources
// while the tables stay private to this one.
VYN_DEFINE_BUILDER(build_postgres, postgres)
VYN_DEFINE_BUILDER(build_mysql, mysql)
VYN_DEFINE_BUILDER(build_snowflake, snowflake)
VYN_DEFINE_BUILDER(build_redshift, redshift)
VYN_DEFINE_BUILDER(build_sqlserver, sqlserver)
VYN_DEFINE_BUILDER(build_bigquery, bigquery)
VYN_DEFINE_BUILDER(build_oracle, oracle)
VYN_DEFINE_BUILDER(build_databricks, databricks)
#undef VYN_DEFINE_BUILDER

// ---- docstrings
// ------------------------------------------------------------------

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

const char build_postgres_doc[] = VYN_BUILDER_DOC(
    "Build JDBC config for PostgreSQL.",
    "jdbc:postgresql://{host}:{port}/{database}",
    "host (localhost), port (5432), database (required), user (required),\n"
    "password (''), sslmode (sets 'ssl' and 'sslmode').");
// The macro joins adjacent literals, so its arguments must be string literals, and {host} is plain
// text that nothing substitutes. The defaults in parentheses repeat those of the table and must be
// changed along with it.
const char build_mysql_doc[] = VYN_BUILDER_DOC(
    "Build JDBC config for MySQL.", "jdbc:mysql://{host}:{port}/{database}",
    "host (localhost), port (3306), database (required), user (required),\n"
    "password ('').");
// The two URL literals have no comma between them and so form one macro argument; the same holds
// for the key list.
const char build_snowflake_doc[] = VYN_BUILDER_DOC(
    "Build JDBC config for Snowflake.",
    "jdbc:snowflake://{account}.snowflakecomputing.com/"
    "?JDBC_QUERY_RESULT_FORMAT=JSON",
    "account (required), user (required), password (''), database,\n"
    "warehouse, schema ('public').");
const char build_redshift_doc[] = VYN_BUILDER_DOC(
    "Build JDBC config for Amazon Redshift.",
    "jdbc:redshift://{host}:{port}/{database}",
    "host (required), port (5439), database (required), user (required),\n"
    "password ('').");
const char build_sqlserver_doc[] = VYN_BUILDER_DOC(
    "Build JDBC config for Microsoft SQL Server.",
    "jdbc:sqlserver://{host}:{port};databaseName={database}",
    "host (localhost), port (1433), database (required), user (required),\n"
    "password ('').");
// "dataset (or schema)" reflects the fallback read in the table, whereas keyfile and client_email
// appear in no table and are read by the hook.
const char build_bigquery_doc[] = VYN_BUILDER_DOC(
    "Build JDBC config for Google BigQuery.",
    "jdbc:bigquery://https://www.googleapis.com/bigquery/v2:443",
    "project (required), dataset (or schema), keyfile and client_email\n"
    "(service-account authentication).");
// Database wins when both keys are set: "ORCL" gives jdbc:oracle:thin:@localhost:1521:ORCL. With
// only service_name "sales" the URL is jdbc:oracle:thin:@//localhost:1521/sales. With neither, the
// error names the field as database/service_name.
const char build_oracle_doc[] = VYN_BUILDER_DOC(
    "Build JDBC config for Oracle Database.",
    "jdbc:oracle:thin:@{host}:{port}:{database} (SID), or\n"
    "jdbc:oracle:thin:@//{host}:{port}/{service_name} (service)",
    "host (localhost), port (1521), database or service_name (required),\n"
    "user (required), password ('').");
const char build_databricks_doc[] = VYN_BUILDER_DOC(
    "Build JDBC config for Databricks SQL Warehouse or Cluster.",
    "jdbc:databricks://{host}:443/{catalog};transportMode=http;ssl=1;"
    "httpPath={http_path};AuthMech=3",
    "host (required), http_path (required), token (required; sent as\n"
    "PWD with UID 'token'), catalog ('hive_metastore').");
#undef VYN_BUILDER_DOC

}  // namespace vyn::jdbc_config
