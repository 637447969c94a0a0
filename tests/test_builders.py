"""JDBC configuration for MySQL, Snowflake, Redshift, SQL Server, BigQuery,
Oracle and Databricks.

Each builder has its own tables below: the configurations it builds, the
required-field messages, and the exact reads it makes of the credentials.
The test classes after the tables run those tables and the behaviour that
every builder shares (text of values, pass-through of host errors, the
driver table, the error class, the dispatcher and Docker mode).
"""

from __future__ import annotations

import re
from dataclasses import dataclass

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import vyn.compute.jdbc_utils as ju
from recording import RecordingCredentials
from vyn.adapters.contracts.connection import Credentials
from vyn_common.exceptions import VynRuntimeError

ALIAS = "host.docker.internal"


@dataclass(frozen=True)
class Builder:
    name: str
    function: str
    adapter_types: tuple
    driver_key: str
    driver: str
    minimal: dict  # the smallest credentials that build

    def __call__(self, credentials):
        return getattr(ju, self.function)(credentials)


MYSQL = Builder("mysql", "_build_mysql_jdbc_config", ("mysql",), "mysql",
                "com.mysql.cj.jdbc.Driver", {"database": "shop", "user": "etl"})
SNOWFLAKE = Builder("snowflake", "_build_snowflake_jdbc_config", ("snowflake",),
                    "snowflake", "net.snowflake.client.jdbc.SnowflakeDriver",
                    {"account": "xy12345", "user": "etl"})
REDSHIFT = Builder("redshift", "_build_redshift_jdbc_config", ("redshift",),
                   "redshift", "com.amazon.redshift.jdbc.Driver",
                   {"host": "rs.example.com", "database": "dev", "user": "etl"})
SQLSERVER = Builder("sqlserver", "_build_sqlserver_jdbc_config",
                    ("sqlserver", "mssql"), "sqlserver",
                    "com.microsoft.sqlserver.jdbc.SQLServerDriver",
                    {"database": "sales", "user": "sa"})
BIGQUERY = Builder("bigquery", "_build_bigquery_jdbc_config", ("bigquery",),
                   "bigquery", "com.simba.googlebigquery.jdbc.Driver",
                   {"project": "analytics-prod"})
ORACLE = Builder("oracle", "_build_oracle_jdbc_config", ("oracle",), "oracle",
                 "oracle.jdbc.OracleDriver", {"database": "ORCL", "user": "scott"})
DATABRICKS = Builder("databricks", "_build_databricks_jdbc_config",
                     ("databricks",), "databricks",
                     "com.databricks.client.jdbc.Driver",
                     {"host": "adb-1.azuredatabricks.net",
                      "http_path": "/sql/1.0/warehouses/abc", "token": "dapiT0KEN"})

BUILDERS = [MYSQL, SNOWFLAKE, REDSHIFT, SQLSERVER, BIGQUERY, ORACLE, DATABRICKS]


def per_builder(**extra):
    return pytest.mark.parametrize("builder", BUILDERS, ids=lambda b: b.name, **extra)


def table(builder, rows):
    """pytest params from (label, *values) rows, with the builder first."""
    return [pytest.param(builder, *row[1:], id=f"{builder.name}-{row[0]}")
            for row in rows]


def G(key, *default):
    """A logged get(): G("user") for get(key), G("port", 3306) with a default."""
    return ("get", key, *default)


def I(key):  # noqa: E743 - a logged mapping[key]
    return ("getitem", key)


class TruthBomb:
    """A value whose truth must never be asked."""

    def __bool__(self):
        raise AssertionError("the truth of this value was tested")


BOMB = TruthBomb()


def user_password(driver, user, password=""):
    return [("user", user), ("password", password), ("driver", driver)]


# ---- MySQL ------------------------------------------------------------------

def _mysql(user="etl", password=""):
    return user_password(MYSQL.driver, user, password)


MYSQL_CONFIGS = table(MYSQL, [
    ("minimal", {"database": "shop", "user": "etl"},
     "jdbc:mysql://localhost:3306/shop", _mysql()),
    ("every-key", {"host": "db.internal", "port": 3307, "database": "shop",
                   "user": "etl", "password": "pw"},
     "jdbc:mysql://db.internal:3307/shop", _mysql(password="pw")),
    ("port-str", {"port": "3307", "database": "shop", "user": "etl"},
     "jdbc:mysql://localhost:3307/shop", _mysql()),
    ("port-int", {"port": 3307, "database": "shop", "user": "etl"},
     "jdbc:mysql://localhost:3307/shop", _mysql()),
    ("host-none", {"host": None, "database": "shop", "user": "etl"},
     "jdbc:mysql://None:3306/shop", _mysql()),
    ("port-none", {"port": None, "database": "shop", "user": "etl"},
     "jdbc:mysql://localhost:None/shop", _mysql()),
    ("password-none", {"database": "shop", "user": "etl", "password": None},
     "jdbc:mysql://localhost:3306/shop", _mysql(password=None)),
    ("user-unconverted", {"database": "shop", "user": 42},
     "jdbc:mysql://localhost:3306/shop", _mysql(user=42)),
    ("ssl-and-schema-ignored", {"database": "shop", "user": "etl",
                                "sslmode": "require", "schema": "s"},
     "jdbc:mysql://localhost:3306/shop", _mysql()),
])

MYSQL_ERRORS = table(MYSQL, [
    ("nothing", {}, "MySQL credentials missing required field: database"),
    ("no-database", {"user": "etl"}, "MySQL credentials missing required field: database"),
    ("database-empty", {"database": "", "user": "etl"},
     "MySQL credentials missing required field: database"),
    ("database-zero", {"database": 0, "user": "etl"},
     "MySQL credentials missing required field: database"),
    ("database-before-user", {"user": BOMB},
     "MySQL credentials missing required field: database"),
    ("no-user", {"database": "shop"}, "MySQL credentials missing required field: user"),
    ("user-none", {"database": "shop", "user": None},
     "MySQL credentials missing required field: user"),
])

_MYSQL_READS = [G("host", "localhost"), G("port", 3306), G("database"), G("user"),
                G("password", "")]
MYSQL_READS = table(MYSQL, [
    ("minimal", MYSQL.minimal, _MYSQL_READS),
    ("all-read-before-checks", {}, _MYSQL_READS),
])


# ---- Snowflake --------------------------------------------------------------

SNOWFLAKE_URL = "jdbc:snowflake://xy12345.snowflakecomputing.com/?JDBC_QUERY_RESULT_FORMAT=JSON"


def _snowflake(*optional, user="etl", password=""):
    return user_password(SNOWFLAKE.driver, user, password) + [
        ("JDBC_QUERY_RESULT_FORMAT", "JSON"),
        ("jdbc_query_result_format", "json"),
        ("JDBC_USE_SESSION_TIMEZONE", "false"),
    ] + list(optional)


SNOWFLAKE_CONFIGS = table(SNOWFLAKE, [
    ("minimal", {"account": "xy12345", "user": "etl"},
     SNOWFLAKE_URL, _snowflake(("schema", "public"))),
    ("every-key", {"account": "xy12345", "user": "etl", "password": "pw",
                   "database": "RAW", "warehouse": "WH", "schema": "landing"},
     SNOWFLAKE_URL, _snowflake(("db", "RAW"), ("warehouse", "WH"), ("schema", "landing"),
                               password="pw")),
    ("database-and-warehouse-before-schema",
     {"account": "xy12345", "user": "etl", "database": "RAW", "warehouse": "WH"},
     SNOWFLAKE_URL, _snowflake(("db", "RAW"), ("warehouse", "WH"), ("schema", "public"))),
    ("warehouse-only", {"account": "xy12345", "user": "etl", "warehouse": "WH"},
     SNOWFLAKE_URL, _snowflake(("warehouse", "WH"), ("schema", "public"))),
    ("schema-empty", {"account": "xy12345", "user": "etl", "schema": ""},
     SNOWFLAKE_URL, _snowflake()),
    ("schema-none", {"account": "xy12345", "user": "etl", "schema": None},
     SNOWFLAKE_URL, _snowflake()),
    ("database-empty-no-error", {"account": "xy12345", "user": "etl", "database": ""},
     SNOWFLAKE_URL, _snowflake(("schema", "public"))),
    ("warehouse-none", {"account": "xy12345", "user": "etl", "warehouse": None},
     SNOWFLAKE_URL, _snowflake(("schema", "public"))),
    ("password-none", {"account": "xy12345", "user": "etl", "password": None},
     SNOWFLAKE_URL, _snowflake(("schema", "public"), password=None)),
    ("account-with-region", {"account": "xy12345.eu-central-1", "user": "etl"},
     "jdbc:snowflake://xy12345.eu-central-1.snowflakecomputing.com/"
     "?JDBC_QUERY_RESULT_FORMAT=JSON", _snowflake(("schema", "public"))),
    ("fixed-settings-not-overridable",
     {"account": "xy12345", "user": "etl", "JDBC_QUERY_RESULT_FORMAT": "ARROW",
      "JDBC_USE_SESSION_TIMEZONE": "true", "host": "localhost", "port": 443},
     SNOWFLAKE_URL, _snowflake(("schema", "public"))),
])

SNOWFLAKE_ERRORS = table(SNOWFLAKE, [
    ("nothing", {}, "Snowflake credentials missing required field: account"),
    ("no-account", {"user": "etl"}, "Snowflake credentials missing required field: account"),
    ("account-empty", {"account": "", "user": "etl"},
     "Snowflake credentials missing required field: account"),
    ("account-before-user", {"user": BOMB},
     "Snowflake credentials missing required field: account"),
    ("no-user", {"account": "xy12345"}, "Snowflake credentials missing required field: user"),
    ("user-empty", {"account": "xy12345", "user": ""},
     "Snowflake credentials missing required field: user"),
])

_SNOWFLAKE_READS = [G("account"), G("user"), G("password", ""), G("database"),
                    G("warehouse"), G("schema", "public")]
SNOWFLAKE_READS = table(SNOWFLAKE, [
    ("minimal", SNOWFLAKE.minimal, _SNOWFLAKE_READS),
    ("all-read-before-checks", {}, _SNOWFLAKE_READS),
])


# ---- Redshift ---------------------------------------------------------------

def _redshift(password=""):
    return user_password(REDSHIFT.driver, "etl", password)


REDSHIFT_CONFIGS = table(REDSHIFT, [
    ("minimal", {"host": "rs.example.com", "database": "dev", "user": "etl"},
     "jdbc:redshift://rs.example.com:5439/dev", _redshift()),
    ("every-key", {"host": "rs.example.com", "port": 5440, "database": "dev",
                   "user": "etl", "password": "pw"},
     "jdbc:redshift://rs.example.com:5440/dev", _redshift("pw")),
    ("port-str", {"host": "rs.example.com", "port": "5440", "database": "dev", "user": "etl"},
     "jdbc:redshift://rs.example.com:5440/dev", _redshift()),
    ("port-int", {"host": "rs.example.com", "port": 5440, "database": "dev", "user": "etl"},
     "jdbc:redshift://rs.example.com:5440/dev", _redshift()),
    ("port-none", {"host": "rs.example.com", "port": None, "database": "dev", "user": "etl"},
     "jdbc:redshift://rs.example.com:None/dev", _redshift()),
    ("password-none", {"host": "rs.example.com", "database": "dev", "user": "etl",
                       "password": None},
     "jdbc:redshift://rs.example.com:5439/dev", _redshift(None)),
    ("sslmode-ignored", {"host": "rs.example.com", "database": "dev", "user": "etl",
                         "sslmode": "verify-full"},
     "jdbc:redshift://rs.example.com:5439/dev", _redshift()),
])

REDSHIFT_ERRORS = table(REDSHIFT, [
    ("nothing", {}, "Redshift credentials missing required field: host"),
    ("no-host", {"database": "dev", "user": "etl"},
     "Redshift credentials missing required field: host"),
    ("host-empty", {"host": "", "database": "dev", "user": "etl"},
     "Redshift credentials missing required field: host"),
    ("host-none", {"host": None, "database": "dev", "user": "etl"},
     "Redshift credentials missing required field: host"),
    ("host-before-others", {"database": BOMB, "user": BOMB},
     "Redshift credentials missing required field: host"),
    ("host-only", {"host": "rs.example.com"},
     "Redshift credentials missing required field: database"),
    ("no-database", {"host": "rs.example.com", "user": "etl"},
     "Redshift credentials missing required field: database"),
    ("database-before-user", {"host": "rs.example.com", "user": BOMB},
     "Redshift credentials missing required field: database"),
    ("no-user", {"host": "rs.example.com", "database": "dev"},
     "Redshift credentials missing required field: user"),
])

_REDSHIFT_READS = [G("host"), G("port", 5439), G("database"), G("user"), G("password", "")]
REDSHIFT_READS = table(REDSHIFT, [
    ("minimal", REDSHIFT.minimal, _REDSHIFT_READS),
    ("all-read-before-checks", {}, _REDSHIFT_READS),
])


# ---- SQL Server -------------------------------------------------------------

def _sqlserver(password=""):
    return user_password(SQLSERVER.driver, "sa", password)


SQLSERVER_CONFIGS = table(SQLSERVER, [
    ("minimal", {"database": "sales", "user": "sa"},
     "jdbc:sqlserver://localhost:1433;databaseName=sales", _sqlserver()),
    ("every-key", {"host": "sql.internal", "port": 14330, "database": "sales",
                   "user": "sa", "password": "pw"},
     "jdbc:sqlserver://sql.internal:14330;databaseName=sales", _sqlserver("pw")),
    ("port-str", {"port": "14330", "database": "sales", "user": "sa"},
     "jdbc:sqlserver://localhost:14330;databaseName=sales", _sqlserver()),
    ("port-int", {"port": 14330, "database": "sales", "user": "sa"},
     "jdbc:sqlserver://localhost:14330;databaseName=sales", _sqlserver()),
    ("host-none", {"host": None, "database": "sales", "user": "sa"},
     "jdbc:sqlserver://None:1433;databaseName=sales", _sqlserver()),
    ("password-none", {"database": "sales", "user": "sa", "password": None},
     "jdbc:sqlserver://localhost:1433;databaseName=sales", _sqlserver(None)),
])

SQLSERVER_ERRORS = table(SQLSERVER, [
    ("nothing", {}, "SQL Server credentials missing required field: database"),
    ("no-database", {"user": "sa"}, "SQL Server credentials missing required field: database"),
    ("database-empty", {"database": "", "user": "sa"},
     "SQL Server credentials missing required field: database"),
    ("database-before-user", {"user": BOMB},
     "SQL Server credentials missing required field: database"),
    ("no-user", {"database": "sales"}, "SQL Server credentials missing required field: user"),
    ("user-empty", {"database": "sales", "user": ""},
     "SQL Server credentials missing required field: user"),
])

_SQLSERVER_READS = [G("host", "localhost"), G("port", 1433), G("database"), G("user"),
                    G("password", "")]
SQLSERVER_READS = table(SQLSERVER, [
    ("minimal", SQLSERVER.minimal, _SQLSERVER_READS),
    ("all-read-before-checks", {}, _SQLSERVER_READS),
])


# ---- BigQuery ---------------------------------------------------------------

BIGQUERY_URL = "jdbc:bigquery://https://www.googleapis.com/bigquery/v2:443"


def _bigquery(*optional, project="analytics-prod"):
    return [("ProjectId", project), ("driver", BIGQUERY.driver)] + list(optional)


_KEY_AUTH = [("OAuthType", "0"), ("OAuthServiceAcctEmail", "sa@p.iam.gserviceaccount.com"),
             ("OAuthPvtKeyPath", "/keys/sa.json")]

BIGQUERY_CONFIGS = table(BIGQUERY, [
    ("minimal", {"project": "analytics-prod"}, BIGQUERY_URL, _bigquery()),
    ("dataset", {"project": "analytics-prod", "dataset": "events"},
     BIGQUERY_URL, _bigquery(("DefaultDataset", "events"))),
    ("dataset-wins-over-schema", {"project": "analytics-prod", "dataset": "events",
                                  "schema": "other"},
     BIGQUERY_URL, _bigquery(("DefaultDataset", "events"))),
    ("schema-when-no-dataset", {"project": "analytics-prod", "schema": "other"},
     BIGQUERY_URL, _bigquery(("DefaultDataset", "other"))),
    ("schema-when-dataset-empty", {"project": "analytics-prod", "dataset": "",
                                   "schema": "other"},
     BIGQUERY_URL, _bigquery(("DefaultDataset", "other"))),
    ("dataset-and-schema-none", {"project": "analytics-prod", "dataset": None,
                                 "schema": None},
     BIGQUERY_URL, _bigquery()),
    ("keyfile-without-email", {"project": "analytics-prod", "keyfile": "/keys/sa.json"},
     BIGQUERY_URL, _bigquery(("OAuthType", "0"), ("OAuthServiceAcctEmail", ""),
                             ("OAuthPvtKeyPath", "/keys/sa.json"))),
    ("keyfile-and-email", {"project": "analytics-prod", "keyfile": "/keys/sa.json",
                           "client_email": "sa@p.iam.gserviceaccount.com"},
     BIGQUERY_URL, _bigquery(*_KEY_AUTH)),
    ("every-key", {"project": "analytics-prod", "dataset": "events",
                   "keyfile": "/keys/sa.json",
                   "client_email": "sa@p.iam.gserviceaccount.com"},
     BIGQUERY_URL, _bigquery(("DefaultDataset", "events"), *_KEY_AUTH)),
    ("email-none-kept", {"project": "analytics-prod", "keyfile": "/keys/sa.json",
                         "client_email": None},
     BIGQUERY_URL, _bigquery(("OAuthType", "0"), ("OAuthServiceAcctEmail", None),
                             ("OAuthPvtKeyPath", "/keys/sa.json"))),
    ("email-without-keyfile", {"project": "analytics-prod",
                               "client_email": "sa@p.iam.gserviceaccount.com"},
     BIGQUERY_URL, _bigquery()),
    ("email-with-empty-keyfile", {"project": "analytics-prod", "keyfile": "",
                                  "client_email": "sa@p.iam.gserviceaccount.com"},
     BIGQUERY_URL, _bigquery()),
    ("project-unconverted", {"project": 1234}, BIGQUERY_URL, _bigquery(project=1234)),
    ("other-project-same-url", {"project": "other", "host": "localhost", "port": 1},
     BIGQUERY_URL, _bigquery(project="other")),
])

BIGQUERY_ERRORS = table(BIGQUERY, [
    ("nothing", {}, "BigQuery credentials missing required field: project"),
    ("project-none", {"project": None}, "BigQuery credentials missing required field: project"),
    ("project-empty", {"project": ""}, "BigQuery credentials missing required field: project"),
    ("no-project-with-the-rest", {"dataset": "events", "keyfile": "/keys/sa.json",
                                  "client_email": "sa@p.iam.gserviceaccount.com"},
     "BigQuery credentials missing required field: project"),
    ("keyfile-not-tested-before-check", {"keyfile": BOMB},
     "BigQuery credentials missing required field: project"),
])

BIGQUERY_READS = table(BIGQUERY, [
    ("project-only", {"project": "p"},
     [G("project"), G("dataset"), G("schema"), G("keyfile")]),
    ("dataset-true-skips-schema", {"project": "p", "dataset": "events"},
     [G("project"), G("dataset"), G("keyfile")]),
    ("dataset-empty-reads-schema", {"project": "p", "dataset": "", "schema": "s"},
     [G("project"), G("dataset"), G("schema"), G("keyfile")]),
    ("keyfile-true", {"project": "p", "keyfile": "/k.json"},
     [G("project"), G("dataset"), G("schema"), G("keyfile"), G("client_email", ""),
      I("keyfile")]),
    ("keyfile-empty-skips-email", {"project": "p", "keyfile": "", "client_email": "e"},
     [G("project"), G("dataset"), G("schema"), G("keyfile")]),
    ("no-project", {}, [G("project"), G("dataset"), G("schema")]),
    ("no-project-with-dataset", {"dataset": "d", "keyfile": "/k.json"},
     [G("project"), G("dataset")]),
])


# ---- Oracle -----------------------------------------------------------------

def _oracle(password=""):
    return user_password(ORACLE.driver, "scott", password)


ORACLE_CONFIGS = table(ORACLE, [
    ("minimal-sid", {"database": "ORCL", "user": "scott"},
     "jdbc:oracle:thin:@localhost:1521:ORCL", _oracle()),
    ("every-key-sid", {"host": "ora.internal", "port": 1522, "database": "ORCL",
                       "user": "scott", "password": "tiger"},
     "jdbc:oracle:thin:@ora.internal:1522:ORCL", _oracle("tiger")),
    ("service-name", {"service_name": "orclpdb", "user": "scott"},
     "jdbc:oracle:thin:@//localhost:1521/orclpdb", _oracle()),
    ("service-name-every-key", {"host": "ora.internal", "port": 1522,
                                "service_name": "orclpdb", "user": "scott",
                                "password": "tiger"},
     "jdbc:oracle:thin:@//ora.internal:1522/orclpdb", _oracle("tiger")),
    ("database-empty-falls-back", {"database": "", "service_name": "orclpdb",
                                   "user": "scott"},
     "jdbc:oracle:thin:@//localhost:1521/orclpdb", _oracle()),
    ("database-none-falls-back", {"database": None, "service_name": "orclpdb",
                                  "user": "scott"},
     "jdbc:oracle:thin:@//localhost:1521/orclpdb", _oracle()),
    ("database-wins-over-service-name", {"database": "ORCL", "service_name": "orclpdb",
                                         "user": "scott"},
     "jdbc:oracle:thin:@localhost:1521:ORCL", _oracle()),
    ("port-str-sid", {"port": "1522", "database": "ORCL", "user": "scott"},
     "jdbc:oracle:thin:@localhost:1522:ORCL", _oracle()),
    ("port-int-sid", {"port": 1522, "database": "ORCL", "user": "scott"},
     "jdbc:oracle:thin:@localhost:1522:ORCL", _oracle()),
    ("port-str-service", {"port": "1522", "service_name": "orclpdb", "user": "scott"},
     "jdbc:oracle:thin:@//localhost:1522/orclpdb", _oracle()),
    ("port-int-service", {"port": 1522, "service_name": "orclpdb", "user": "scott"},
     "jdbc:oracle:thin:@//localhost:1522/orclpdb", _oracle()),
    ("host-none", {"host": None, "database": "ORCL", "user": "scott"},
     "jdbc:oracle:thin:@None:1521:ORCL", _oracle()),
    ("password-none", {"database": "ORCL", "user": "scott", "password": None},
     "jdbc:oracle:thin:@localhost:1521:ORCL", _oracle(None)),
])

_ORACLE_MISSING = "Oracle credentials missing required field: database/service_name"
ORACLE_ERRORS = table(ORACLE, [
    ("nothing", {}, _ORACLE_MISSING),
    ("no-name", {"user": "scott"}, _ORACLE_MISSING),
    ("both-empty", {"database": "", "service_name": "", "user": "scott"}, _ORACLE_MISSING),
    ("both-none", {"database": None, "service_name": None, "user": "scott"}, _ORACLE_MISSING),
    ("name-before-user", {"user": BOMB}, _ORACLE_MISSING),
    ("sid-no-user", {"database": "ORCL"}, "Oracle credentials missing required field: user"),
    ("service-no-user", {"service_name": "orclpdb", "user": ""},
     "Oracle credentials missing required field: user"),
])

_ORACLE_HEAD = [G("host", "localhost"), G("port", 1521), G("database")]
_ORACLE_TAIL = [G("user"), G("password", "")]
ORACLE_READS = table(ORACLE, [
    ("database-true-skips-service-name", {"database": "ORCL", "service_name": "x",
                                          "user": "scott"},
     _ORACLE_HEAD + _ORACLE_TAIL),
    ("service-name", {"service_name": "orclpdb", "user": "scott"},
     _ORACLE_HEAD + [G("service_name")] + _ORACLE_TAIL),
    ("database-empty", {"database": "", "service_name": "orclpdb", "user": "scott"},
     _ORACLE_HEAD + [G("service_name")] + _ORACLE_TAIL),
    ("all-read-before-checks", {}, _ORACLE_HEAD + [G("service_name")] + _ORACLE_TAIL),
])


# ---- Databricks -------------------------------------------------------------

def _databricks_url(host="adb-1.azuredatabricks.net", catalog="hive_metastore",
                    http_path="/sql/1.0/warehouses/abc"):
    return (f"jdbc:databricks://{host}:443/{catalog};transportMode=http;ssl=1;"
            f"httpPath={http_path};AuthMech=3")


def _databricks(token="dapiT0KEN"):
    return [("UID", "token"), ("PWD", token), ("driver", DATABRICKS.driver)]


_DBX = dict(DATABRICKS.minimal)
DATABRICKS_CONFIGS = table(DATABRICKS, [
    ("minimal", _DBX, _databricks_url(), _databricks()),
    ("catalog", {**_DBX, "catalog": "main"}, _databricks_url(catalog="main"), _databricks()),
    ("catalog-none", {**_DBX, "catalog": None}, _databricks_url(catalog="None"), _databricks()),
    ("schema-port-user-ignored", {**_DBX, "schema": "default", "port": 10000, "user": "me",
                                  "password": "pw"},
     _databricks_url(), _databricks()),
    ("host-verbatim", {**_DBX, "host": "https://adb-1.azuredatabricks.net/"},
     _databricks_url(host="https://adb-1.azuredatabricks.net/"), _databricks()),
    ("token-unconverted", {**_DBX, "token": 12345}, _databricks_url(), _databricks(12345)),
])

DATABRICKS_ERRORS = table(DATABRICKS, [
    ("nothing", {}, "Databricks credentials missing required field: host"),
    ("no-host", {"http_path": "/p", "token": "t"},
     "Databricks credentials missing required field: host"),
    ("host-empty", {"host": "", "http_path": "/p", "token": "t"},
     "Databricks credentials missing required field: host"),
    ("host-before-others", {"http_path": BOMB, "token": BOMB},
     "Databricks credentials missing required field: host"),
    ("host-only", {"host": "h"}, "Databricks credentials missing required field: http_path"),
    ("no-http-path", {"host": "h", "token": "t"},
     "Databricks credentials missing required field: http_path"),
    ("http-path-before-token", {"host": "h", "token": BOMB},
     "Databricks credentials missing required field: http_path"),
    ("no-token", {"host": "h", "http_path": "/p"},
     "Databricks credentials missing required field: token"),
    ("token-empty", {"host": "h", "http_path": "/p", "token": ""},
     "Databricks credentials missing required field: token"),
])

_DATABRICKS_READS = [G("host"), G("http_path"), G("token"), G("catalog", "hive_metastore")]
DATABRICKS_READS = table(DATABRICKS, [
    ("minimal", _DBX, _DATABRICKS_READS),
    ("all-read-before-checks", {}, _DATABRICKS_READS),
])


CONFIGS = (MYSQL_CONFIGS + SNOWFLAKE_CONFIGS + REDSHIFT_CONFIGS + SQLSERVER_CONFIGS
           + BIGQUERY_CONFIGS + ORACLE_CONFIGS + DATABRICKS_CONFIGS)
ERRORS = (MYSQL_ERRORS + SNOWFLAKE_ERRORS + REDSHIFT_ERRORS + SQLSERVER_ERRORS
          + BIGQUERY_ERRORS + ORACLE_ERRORS + DATABRICKS_ERRORS)
NOTHING_MESSAGE = {p.values[0].name: p.values[2] for p in ERRORS if p.id.endswith("-nothing")}
READS = (MYSQL_READS + SNOWFLAKE_READS + REDSHIFT_READS + SQLSERVER_READS
         + BIGQUERY_READS + ORACLE_READS + DATABRICKS_READS)


# ---- fixtures ---------------------------------------------------------------

@pytest.fixture(autouse=True)
def docker_mode_off():
    ju.set_docker_mode(False)
    try:
        yield
    finally:
        ju.set_docker_mode(False)


@pytest.fixture
def docker_mode():
    ju.set_docker_mode(True)
    try:
        yield
    finally:
        ju.set_docker_mode(False)


def host_credentials(adapter_type, data):
    return Credentials(type=adapter_type, **data)


def items(config):
    url, props = config
    return url, list(props.items())


# ---- the tables -------------------------------------------------------------

class TestConfigurations:
    @pytest.mark.parametrize("builder, creds, url, props", CONFIGS)
    def test_url_and_properties(self, builder, creds, url, props):
        # The host's own credentials hand out a plain dict.
        assert items(builder(host_credentials(builder.adapter_types[0], creds))) == (url, props)
        # A mapping that is not a dict gives the very same configuration.
        assert items(builder(RecordingCredentials(data=creds))) == (url, props)

    @per_builder()
    def test_new_objects_on_every_call(self, builder):
        creds = host_credentials(builder.adapter_types[0], builder.minimal)
        first, second = builder(creds), builder(creds)
        assert type(first) is tuple and len(first) == 2
        assert first == second
        assert first[1] is not second[1]


class TestRequiredFields:
    @pytest.mark.parametrize("builder, creds, message", ERRORS)
    def test_message(self, builder, creds, message):
        for credentials in (host_credentials(builder.adapter_types[0], creds),
                            RecordingCredentials(data=creds)):
            with pytest.raises(VynRuntimeError) as caught:
                builder(credentials)
            error = caught.value
            assert type(error) is VynRuntimeError
            assert str(error) == message
            assert error.args == (message,)
            assert error.__cause__ is None

    @per_builder()
    def test_error_class_looked_up_at_each_raise(self, builder, monkeypatch):
        class Replacement(Exception):
            pass

        monkeypatch.setattr(ju, "VynRuntimeError", Replacement)
        with pytest.raises(Replacement) as caught:
            builder(RecordingCredentials(data={}))
        assert type(caught.value) is Replacement
        assert caught.value.args == (NOTHING_MESSAGE[builder.name],)
        assert caught.value.__cause__ is None


class TestReads:
    """One to_dict() call without arguments, then exactly the expected reads."""

    @pytest.mark.parametrize("mapping", ["custom", "dict-subclass"])
    @pytest.mark.parametrize("builder, creds, reads", READS)
    def test_read_sequence(self, builder, creds, reads, mapping):
        credentials = RecordingCredentials(data=creds, mapping=mapping)
        try:
            builder(credentials)
        except VynRuntimeError:
            pass
        assert credentials.log == [("to_dict",)] + reads


# ---- what every builder shares ----------------------------------------------

class Formatted:
    """Its text in a URL must come from format(value, ""), never from str()."""

    def __format__(self, wanted):
        return f"fmt<{wanted}>"

    def __str__(self):
        return "str-was-used"


class BadFormat:
    def __format__(self, wanted):
        return 42


# (builder, credentials, key placed in the URL, URL with {} for its text, required)
URL_PIECES = [
    pytest.param(MYSQL, MYSQL.minimal, "host", "jdbc:mysql://{}:3306/shop", False,
                 id="mysql-host"),
    pytest.param(MYSQL, MYSQL.minimal, "port", "jdbc:mysql://localhost:{}/shop", False,
                 id="mysql-port"),
    pytest.param(MYSQL, MYSQL.minimal, "database", "jdbc:mysql://localhost:3306/{}", True,
                 id="mysql-database"),
    pytest.param(SNOWFLAKE, SNOWFLAKE.minimal, "account",
                 "jdbc:snowflake://{}.snowflakecomputing.com/?JDBC_QUERY_RESULT_FORMAT=JSON",
                 True, id="snowflake-account"),
    pytest.param(REDSHIFT, REDSHIFT.minimal, "host", "jdbc:redshift://{}:5439/dev", True,
                 id="redshift-host"),
    pytest.param(REDSHIFT, REDSHIFT.minimal, "port", "jdbc:redshift://rs.example.com:{}/dev",
                 False, id="redshift-port"),
    pytest.param(REDSHIFT, REDSHIFT.minimal, "database",
                 "jdbc:redshift://rs.example.com:5439/{}", True, id="redshift-database"),
    pytest.param(SQLSERVER, SQLSERVER.minimal, "host",
                 "jdbc:sqlserver://{}:1433;databaseName=sales", False, id="sqlserver-host"),
    pytest.param(SQLSERVER, SQLSERVER.minimal, "port",
                 "jdbc:sqlserver://localhost:{};databaseName=sales", False, id="sqlserver-port"),
    pytest.param(SQLSERVER, SQLSERVER.minimal, "database",
                 "jdbc:sqlserver://localhost:1433;databaseName={}", True,
                 id="sqlserver-database"),
    pytest.param(ORACLE, ORACLE.minimal, "host", "jdbc:oracle:thin:@{}:1521:ORCL", False,
                 id="oracle-host"),
    pytest.param(ORACLE, ORACLE.minimal, "port", "jdbc:oracle:thin:@localhost:{}:ORCL", False,
                 id="oracle-port"),
    pytest.param(ORACLE, ORACLE.minimal, "database", "jdbc:oracle:thin:@localhost:1521:{}",
                 True, id="oracle-database"),
    pytest.param(ORACLE, {"service_name": "orclpdb", "user": "scott"}, "service_name",
                 "jdbc:oracle:thin:@//localhost:1521/{}", True, id="oracle-service-name"),
    pytest.param(ORACLE, {"service_name": "orclpdb", "user": "scott"}, "port",
                 "jdbc:oracle:thin:@//localhost:{}/orclpdb", False, id="oracle-service-port"),
    pytest.param(DATABRICKS, _DBX, "host", _databricks_url(host="{}"), True,
                 id="databricks-host"),
    pytest.param(DATABRICKS, _DBX, "catalog", _databricks_url(catalog="{}"), False,
                 id="databricks-catalog"),
    pytest.param(DATABRICKS, _DBX, "http_path", _databricks_url(http_path="{}"), True,
                 id="databricks-http-path"),
]

TRUE_VALUES = [7, -12, 2**70, True, 2.5, Formatted()]
FALSE_VALUES = [None, False, 0, 0.0]


class TestValueText:
    """A str as is, an int in decimal, anything else as format(value, "")."""

    @pytest.mark.parametrize("builder, creds, key, template, required", URL_PIECES)
    def test_text_of_value(self, builder, creds, key, template, required):
        values = TRUE_VALUES + ([] if required else FALSE_VALUES)
        for value in values:
            url, _ = builder(RecordingCredentials(data={**creds, key: value}))
            assert url == template.replace("{}", format(value, "")), value

    @pytest.mark.parametrize("builder, creds, key, template, required", URL_PIECES)
    def test_format_returning_non_str_raises_type_error(self, builder, creds, key,
                                                        template, required):
        with pytest.raises(TypeError):
            builder(RecordingCredentials(data={**creds, key: BadFormat()}))


class Boom(Exception):
    pass


# (builder, credentials that make it read every key, the keys it reads)
EVERY_READ = [
    (MYSQL, MYSQL.minimal, ["host", "port", "database", "user", "password"]),
    (SNOWFLAKE, SNOWFLAKE.minimal,
     ["account", "user", "password", "database", "warehouse", "schema"]),
    (REDSHIFT, REDSHIFT.minimal, ["host", "port", "database", "user", "password"]),
    (SQLSERVER, SQLSERVER.minimal, ["host", "port", "database", "user", "password"]),
    (BIGQUERY, {"project": "p", "keyfile": "/k.json"},
     ["project", "dataset", "schema", "keyfile", "client_email"]),
    (ORACLE, {"service_name": "orclpdb", "user": "scott"},
     ["host", "port", "database", "service_name", "user", "password"]),
    (DATABRICKS, _DBX, ["host", "http_path", "token", "catalog"]),
]
GET_FAILURES = [pytest.param(b, creds, key, id=f"{b.name}-{key}")
                for b, creds, keys in EVERY_READ for key in keys]

# (builder, credentials, key whose value's truth is tested)
TRUTH_TESTED = [
    pytest.param(b, creds, key, id=f"{b.name}-{key}") for b, creds, key in [
        (MYSQL, MYSQL.minimal, "database"),
        (MYSQL, MYSQL.minimal, "user"),
        (SNOWFLAKE, SNOWFLAKE.minimal, "account"),
        (SNOWFLAKE, SNOWFLAKE.minimal, "user"),
        (SNOWFLAKE, SNOWFLAKE.minimal, "database"),
        (SNOWFLAKE, SNOWFLAKE.minimal, "warehouse"),
        (SNOWFLAKE, SNOWFLAKE.minimal, "schema"),
        (REDSHIFT, REDSHIFT.minimal, "host"),
        (REDSHIFT, REDSHIFT.minimal, "database"),
        (REDSHIFT, REDSHIFT.minimal, "user"),
        (SQLSERVER, SQLSERVER.minimal, "database"),
        (SQLSERVER, SQLSERVER.minimal, "user"),
        (BIGQUERY, BIGQUERY.minimal, "project"),
        (BIGQUERY, BIGQUERY.minimal, "dataset"),
        (BIGQUERY, BIGQUERY.minimal, "schema"),
        (BIGQUERY, BIGQUERY.minimal, "keyfile"),
        # the dataset's truth is asked before the project check
        (BIGQUERY, {}, "dataset"),
        (ORACLE, ORACLE.minimal, "database"),
        (ORACLE, {"service_name": "orclpdb", "user": "scott"}, "service_name"),
        (ORACLE, ORACLE.minimal, "user"),
        (DATABRICKS, _DBX, "host"),
        (DATABRICKS, _DBX, "http_path"),
        (DATABRICKS, _DBX, "token"),
    ]
]


class TestHostErrorsPassThrough:
    @per_builder()
    def test_to_dict_error(self, builder):
        error = Boom("to_dict")
        with pytest.raises(Boom) as caught:
            builder(RecordingCredentials(data=builder.minimal, to_dict_error=error))
        assert caught.value is error

    @pytest.mark.parametrize("builder, creds, key", GET_FAILURES)
    def test_get_error(self, builder, creds, key):
        error = Boom(key)
        credentials = RecordingCredentials(data=creds, raise_on={key: error})
        with pytest.raises(Boom) as caught:
            builder(credentials)
        assert caught.value is error
        assert credentials.reads[-1][:2] == ("get", key)

    @pytest.mark.parametrize("builder, creds, key", TRUTH_TESTED)
    def test_truth_test_error(self, builder, creds, key):
        error = Boom(key)

        class Untestable:
            def __bool__(self):
                raise error

        with pytest.raises(Boom) as caught:
            builder(RecordingCredentials(data={**creds, key: Untestable()}))
        assert caught.value is error


class RecordingTable:
    """A driver table that is not a dict; logs each key it is indexed with."""

    def __init__(self, entries):
        self.entries = dict(entries)
        self.lookups = []

    def __getitem__(self, key):
        self.lookups.append(key)
        return self.entries[key]


class TestDriverTable:
    @per_builder()
    def test_driver_from_the_real_table(self, builder):
        _, props = builder(RecordingCredentials(data=builder.minimal))
        assert props["driver"] == ju.JDBC_DRIVER_MAPPING[builder.driver_key] == builder.driver

    @per_builder()
    def test_looked_up_by_name_and_fixed_key_at_each_call(self, builder, monkeypatch):
        # Credentials of an unrelated type: the builder's own key decides.
        credentials = RecordingCredentials(type="postgres", data=builder.minimal)
        first = RecordingTable({builder.driver_key: "first.Driver", "postgres": "wrong"})
        monkeypatch.setattr(ju, "JDBC_DRIVER_MAPPING", first)
        assert builder(credentials)[1]["driver"] == "first.Driver"
        assert first.lookups == [builder.driver_key]

        monkeypatch.setitem(first.entries, builder.driver_key, "changed.Driver")
        assert builder(credentials)[1]["driver"] == "changed.Driver"

        monkeypatch.setattr(ju, "JDBC_DRIVER_MAPPING", {builder.driver_key: "second.Driver"})
        assert builder(credentials)[1]["driver"] == "second.Driver"

    @per_builder()
    def test_table_without_the_key(self, builder, monkeypatch):
        lacking = {k: v for k, v in ju.JDBC_DRIVER_MAPPING.items() if k != builder.driver_key}
        monkeypatch.setattr(ju, "JDBC_DRIVER_MAPPING", lacking)
        with pytest.raises(KeyError) as caught:
            builder(RecordingCredentials(data=builder.minimal))
        assert caught.value.args == (builder.driver_key,)
        # The required fields are checked before the driver is looked up.
        with pytest.raises(VynRuntimeError):
            builder(RecordingCredentials(data={}))


class TestBigQueryKeyFile:
    def test_key_path_is_read_again_by_indexing(self):
        credentials = RecordingCredentials(
            data={"project": "p", "keyfile": "/from/get.json"},
            indexed={"keyfile": "/from/index.json"})
        _, props = BIGQUERY(credentials)
        assert props["OAuthPvtKeyPath"] == "/from/index.json"

    def test_indexing_error_passes_through(self):
        error = Boom("keyfile")
        credentials = RecordingCredentials(data={"project": "p", "keyfile": "/k.json"},
                                           indexed={"keyfile": error})
        with pytest.raises(Boom) as caught:
            BIGQUERY(credentials)
        assert caught.value is error


# ---- secrets ----------------------------------------------------------------

SECRET = "S3cr3t-Zq9"
SECRETS = [
    pytest.param(MYSQL, {**MYSQL.minimal, "password": SECRET}, "password", id="mysql"),
    pytest.param(SNOWFLAKE, {**SNOWFLAKE.minimal, "password": SECRET}, "password",
                 id="snowflake"),
    pytest.param(REDSHIFT, {**REDSHIFT.minimal, "password": SECRET}, "password", id="redshift"),
    pytest.param(SQLSERVER, {**SQLSERVER.minimal, "password": SECRET}, "password",
                 id="sqlserver"),
    pytest.param(BIGQUERY, {"project": "p", "keyfile": f"/keys/{SECRET}.json",
                            "client_email": f"{SECRET}@p.iam.gserviceaccount.com"},
                 "OAuthPvtKeyPath", id="bigquery"),
    pytest.param(ORACLE, {**ORACLE.minimal, "password": SECRET}, "password", id="oracle-sid"),
    pytest.param(ORACLE, {"service_name": "svc", "user": "scott", "password": SECRET},
                 "password", id="oracle-service"),
    pytest.param(DATABRICKS, {**_DBX, "token": SECRET}, "PWD", id="databricks"),
]


class TestSecrets:
    @pytest.mark.parametrize("builder, creds, prop", SECRETS)
    def test_secret_only_in_properties(self, builder, creds, prop):
        url, props = builder(RecordingCredentials(data=creds))
        assert SECRET not in url
        assert SECRET in props[prop]


# ---- through the dispatcher -------------------------------------------------

def _spellings(adapter_type):
    return sorted({adapter_type, adapter_type.upper(), adapter_type.title(),
                   adapter_type[:-1] + adapter_type[-1].upper()})


ROUTES = [pytest.param(b, spelled, id=f"{b.name}-{spelled}")
          for b in BUILDERS for t in b.adapter_types for spelled in _spellings(t)]


class TestDispatcher:
    @pytest.mark.parametrize("builder, adapter_type", ROUTES)
    def test_reaches_the_builder_in_any_letter_case(self, builder, adapter_type):
        direct = builder(host_credentials("unused", builder.minimal))
        credentials = RecordingCredentials(adapter_type, builder.minimal)
        assert items(ju.build_jdbc_config(credentials)) == items(direct)
        assert credentials.to_dict_calls == 1

    @pytest.mark.parametrize("adapter_type", ["sqlserver", "mssql", "MSSQL", "SqlServer"])
    @pytest.mark.parametrize("creds", [
        SQLSERVER.minimal,
        {"host": "sql.internal", "port": "14330", "database": "sales", "user": "sa",
         "password": "pw"},
    ], ids=["minimal", "every-key"])
    def test_mssql_and_sqlserver_identical(self, creds, adapter_type, monkeypatch):
        # Even a different "mssql" row would not reach the properties.
        monkeypatch.setitem(ju.JDBC_DRIVER_MAPPING, "mssql", "not.the.sqlserver.Driver")
        expected = items(ju.build_jdbc_config(host_credentials("sqlserver", creds)))
        assert items(ju.build_jdbc_config(host_credentials(adapter_type, creds))) == expected
        assert expected[1][2] == ("driver", SQLSERVER.driver)

    @pytest.mark.parametrize("adapter_type", ["sqlserver", "mssql"])
    def test_mssql_and_sqlserver_same_error(self, adapter_type):
        with pytest.raises(VynRuntimeError) as caught:
            ju.build_jdbc_config(host_credentials(adapter_type, {"database": "sales"}))
        assert str(caught.value) == "SQL Server credentials missing required field: user"

    @pytest.mark.parametrize("builder, creds, message",
                             [p for p in ERRORS if p.id.endswith("-nothing")])
    def test_builder_error_passes_through(self, builder, creds, message):
        for adapter_type in builder.adapter_types:
            with pytest.raises(VynRuntimeError) as caught:
                ju.build_jdbc_config(host_credentials(adapter_type, creds))
            assert str(caught.value) == message
            assert caught.value.__cause__ is None


# ---- Docker mode ------------------------------------------------------------

DOCKER = [pytest.param(b, creds, url, id=f"{b.name}-{label}") for b, label, creds, url in [
    (MYSQL, "default-host", MYSQL.minimal, f"jdbc:mysql://{ALIAS}:3306/shop"),
    (MYSQL, "loopback-address", {**MYSQL.minimal, "host": "127.0.0.1"},
     f"jdbc:mysql://{ALIAS}:3306/shop"),
    (MYSQL, "remote-host", {**MYSQL.minimal, "host": "db.internal"},
     "jdbc:mysql://db.internal:3306/shop"),
    (MYSQL, "capitals-kept", {**MYSQL.minimal, "host": "LOCALHOST"},
     "jdbc:mysql://LOCALHOST:3306/shop"),
    (MYSQL, "longer-name-kept", {**MYSQL.minimal, "host": "localhost.localdomain"},
     "jdbc:mysql://localhost.localdomain:3306/shop"),
    (MYSQL, "password-untouched", {**MYSQL.minimal, "password": "//localhost:1/"},
     f"jdbc:mysql://{ALIAS}:3306/shop"),
    (MYSQL, "latin1-database", {**MYSQL.minimal, "database": "données"},
     f"jdbc:mysql://{ALIAS}:3306/données"),
    (MYSQL, "ucs2-database", {**MYSQL.minimal, "database": "データ"},
     f"jdbc:mysql://{ALIAS}:3306/データ"),
    (MYSQL, "ucs4-database", {**MYSQL.minimal, "database": "db\U0001F418"},
     f"jdbc:mysql://{ALIAS}:3306/db\U0001F418"),
    (SNOWFLAKE, "account-named-localhost", {"account": "localhost", "user": "etl"},
     "jdbc:snowflake://localhost.snowflakecomputing.com/?JDBC_QUERY_RESULT_FORMAT=JSON"),
    (SNOWFLAKE, "account", SNOWFLAKE.minimal, SNOWFLAKE_URL),
    (REDSHIFT, "localhost", {**REDSHIFT.minimal, "host": "localhost"},
     f"jdbc:redshift://{ALIAS}:5439/dev"),
    (REDSHIFT, "loopback-address", {**REDSHIFT.minimal, "host": "127.0.0.1"},
     f"jdbc:redshift://{ALIAS}:5439/dev"),
    (REDSHIFT, "remote-host", REDSHIFT.minimal, "jdbc:redshift://rs.example.com:5439/dev"),
    (REDSHIFT, "address-continues", {**REDSHIFT.minimal, "host": "127.0.0.12"},
     "jdbc:redshift://127.0.0.12:5439/dev"),
    (SQLSERVER, "default-host", SQLSERVER.minimal,
     f"jdbc:sqlserver://{ALIAS}:1433;databaseName=sales"),
    (SQLSERVER, "loopback-address", {**SQLSERVER.minimal, "host": "127.0.0.1"},
     f"jdbc:sqlserver://{ALIAS}:1433;databaseName=sales"),
    (SQLSERVER, "remote-host", {**SQLSERVER.minimal, "host": "sql.internal"},
     "jdbc:sqlserver://sql.internal:1433;databaseName=sales"),
    (BIGQUERY, "fixed-url", {"project": "p", "keyfile": "//localhost:/k.json"}, BIGQUERY_URL),
    (ORACLE, "sid-default-host", ORACLE.minimal, "jdbc:oracle:thin:@localhost:1521:ORCL"),
    (ORACLE, "sid-loopback-address", {**ORACLE.minimal, "host": "127.0.0.1"},
     "jdbc:oracle:thin:@127.0.0.1:1521:ORCL"),
    (ORACLE, "service-default-host", {"service_name": "orclpdb", "user": "scott"},
     f"jdbc:oracle:thin:@//{ALIAS}:1521/orclpdb"),
    (ORACLE, "service-loopback-address",
     {"host": "127.0.0.1", "service_name": "orclpdb", "user": "scott"},
     f"jdbc:oracle:thin:@//{ALIAS}:1521/orclpdb"),
    (ORACLE, "service-remote-host",
     {"host": "ora.internal", "service_name": "orclpdb", "user": "scott"},
     "jdbc:oracle:thin:@//ora.internal:1521/orclpdb"),
    (DATABRICKS, "localhost", {**_DBX, "host": "localhost"}, _databricks_url(host=ALIAS)),
    (DATABRICKS, "loopback-address", {**_DBX, "host": "127.0.0.1"},
     _databricks_url(host=ALIAS)),
    (DATABRICKS, "remote-host", _DBX, _databricks_url()),
]]


def _reference_rewrite(url):
    url = re.sub(r"//localhost([:/?])", f"//{ALIAS}\\1", url)
    return re.sub(r"//127\.0\.0\.1([:/?])", f"//{ALIAS}\\1", url)


class TestDockerMode:
    @pytest.mark.parametrize("builder, creds, docker_url", DOCKER)
    def test_on_and_off(self, builder, creds, docker_url):
        credentials = host_credentials(builder.adapter_types[0], creds)
        direct_url, direct_props = items(builder(credentials))
        assert items(ju.build_jdbc_config(credentials)) == (direct_url, direct_props)
        ju.set_docker_mode(True)
        try:
            assert items(ju.build_jdbc_config(credentials)) == (docker_url, direct_props)
        finally:
            ju.set_docker_mode(False)
        assert ju.build_jdbc_config(credentials)[0] == direct_url

    @per_builder()
    def test_builder_itself_ignores_docker_mode(self, builder, docker_mode):
        creds = {**builder.minimal, "host": "localhost"}
        if builder is ORACLE:
            creds = {"service_name": "orclpdb", "user": "scott"}
        url, _ = builder(host_credentials(builder.adapter_types[0], creds))
        assert ALIAS not in url

    @settings(max_examples=150, deadline=None,
              suppress_health_check=[HealthCheck.function_scoped_fixture])
    @given(host=st.one_of(st.sampled_from(["localhost", "127.0.0.1", "LocalHost", "localhost:1",
                                           "127.0.0.1/x", "//localhost?", "ħost"]),
                          st.text(max_size=12)),
           port=st.one_of(st.integers(), st.text(max_size=6)),
           name=st.text(min_size=1, max_size=12),
           builder=st.sampled_from([MYSQL, REDSHIFT, SQLSERVER, ORACLE, DATABRICKS]))
    def test_any_text(self, host, port, name, builder):
        # The URL is the values' text between the fixed pieces; Docker mode
        # rewrites it as the two loopback substitutions would.
        if builder is ORACLE:
            creds = {"host": host, "port": port, "service_name": name, "user": "u"}
            expected = f"jdbc:oracle:thin:@//{host}:{port}/{name}"
        elif builder is DATABRICKS:
            creds = {"host": host or "h", "http_path": name, "token": "t", "catalog": port}
            expected = _databricks_url(host=host or "h", catalog=port, http_path=name)
        else:
            creds = {"host": host or "h", "port": port, "database": name, "user": "u"}
            scheme = {"mysql": "mysql", "redshift": "redshift", "sqlserver": "sqlserver"}
            sep = ";databaseName=" if builder is SQLSERVER else "/"
            expected = f"jdbc:{scheme[builder.name]}://{host or 'h'}:{port}{sep}{name}"
        credentials = RecordingCredentials(builder.adapter_types[0], creds)
        assert builder(credentials)[0] == expected
        ju.set_docker_mode(True)
        try:
            assert ju.build_jdbc_config(credentials)[0] == _reference_rewrite(expected)
        finally:
            ju.set_docker_mode(False)
