"""The builder tables: for each database its builder, the configurations it
builds, its required-field messages and the exact reads it makes of the
credentials; then the cases that every builder shares (text of values,
reads, truth tests, secrets).  tests/jdbc_utils/test_builders.py and
tests/jdbc_utils/test_docker_mode.py run them.
"""

from __future__ import annotations

from dataclasses import dataclass

import pytest

ALIAS = "host.docker.internal"


@dataclass(frozen=True)
class Builder:
    name: str
    function: str
    adapter_types: tuple
    driver_key: str
    driver: str
    minimal: dict  # the smallest credentials that build

    def __call__(self, module, credentials):
        """The builder of module (the compiled module or its twin)."""
        return getattr(module, self.function)(credentials)


POSTGRES = Builder("postgres", "_build_postgres_jdbc_config", ("postgres", "postgresql"),
                   "postgres", "org.postgresql.Driver", {"database": "sales", "user": "etl"})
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

BUILDERS = [POSTGRES, MYSQL, SNOWFLAKE, REDSHIFT, SQLSERVER, BIGQUERY, ORACLE, DATABRICKS]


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



# ---- PostgreSQL -------------------------------------------------------------

def _pg(user="etl", password="", *ssl):
    return user_password(POSTGRES.driver, user, password) + list(ssl)


def _ssl(mode, switch):
    """The two SSL properties: the driver's switch and the mode itself."""
    return [("ssl", switch), ("sslmode", mode)]


POSTGRES_CONFIGS = table(POSTGRES, [
    ("minimal", {"database": "sales", "user": "etl"},
     "jdbc:postgresql://localhost:5432/sales", _pg()),
    ("every-key", {"host": "db.internal", "port": 6543, "database": "sales", "user": "etl",
                   "password": "pw"},
     "jdbc:postgresql://db.internal:6543/sales", _pg(password="pw")),
    ("port-str", {"host": "db", "port": "6543", "database": "sales", "user": "etl"},
     "jdbc:postgresql://db:6543/sales", _pg()),
    # a present None is used as it is
    ("host-and-port-none", {"host": None, "port": None, "database": "sales", "user": "etl"},
     "jdbc:postgresql://None:None/sales", _pg()),
    ("port-bool", {"database": "sales", "user": "etl", "port": True},
     "jdbc:postgresql://localhost:True/sales", _pg()),
    ("database-int-port-float", {"database": 7, "user": "etl", "port": 5432.0},
     "jdbc:postgresql://localhost:5432.0/7", _pg()),
    ("password-none", {"database": "sales", "user": "etl", "password": None},
     "jdbc:postgresql://localhost:5432/sales", _pg(password=None)),
    # the mode travels with the driver's own switch
    *[(f"sslmode-{mode}", {"database": "sales", "user": "etl", "sslmode": mode},
       "jdbc:postgresql://localhost:5432/sales", _pg("etl", "", *_ssl(mode, switch)))
      for mode, switch in [("require", "true"), ("verify-full", "true"), ("prefer", "true"),
                           ("DISABLE", "true"), ("disable", "false"), (1, "true")]],
    # no SSL properties without a mode
    ("sslmode-none", {"database": "sales", "user": "etl", "sslmode": None},
     "jdbc:postgresql://localhost:5432/sales", _pg()),
    ("sslmode-empty", {"database": "sales", "user": "etl", "sslmode": ""},
     "jdbc:postgresql://localhost:5432/sales", _pg()),
])

_PG_MISSING = "PostgreSQL credentials missing required field: "
POSTGRES_ERRORS = table(POSTGRES, [
    ("nothing", {}, _PG_MISSING + "database"),
    ("no-database", {"user": "u"}, _PG_MISSING + "database"),
    ("database-empty", {"database": "", "user": "u"}, _PG_MISSING + "database"),
    ("database-zero", {"database": 0, "user": "u"}, _PG_MISSING + "database"),
    ("no-user", {"database": "d"}, _PG_MISSING + "user"),
    ("user-empty", {"database": "d", "user": ""}, _PG_MISSING + "user"),
    ("user-none", {"database": "d", "user": None}, _PG_MISSING + "user"),
])

_PG_READS = [G("host", "localhost"), G("port", 5432), G("database"), G("user"),
             G("password", ""), G("sslmode")]
POSTGRES_READS = table(POSTGRES, [
    ("minimal", POSTGRES.minimal, _PG_READS),
    ("sslmode-read-again", {**POSTGRES.minimal, "sslmode": "require"},
     _PG_READS + [I("sslmode")]),
    ("all-read-before-checks", {}, _PG_READS[:-1]),
])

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


# A required field set to the int 0 is missing, as `not 0` says.
_REQUIRED = [
    (POSTGRES, "PostgreSQL", ["database", "user"]),
    (MYSQL, "MySQL", ["database", "user"]),
    (SNOWFLAKE, "Snowflake", ["account", "user"]),
    (REDSHIFT, "Redshift", ["host", "database", "user"]),
    (SQLSERVER, "SQL Server", ["database", "user"]),
    (BIGQUERY, "BigQuery", ["project"]),
    (ORACLE, "Oracle", ["database", "user"]),
    (DATABRICKS, "Databricks", ["host", "http_path", "token"]),
]
_SHOWN = {"database": "database/service_name"}  # Oracle's name for its field
ZERO_ERRORS = [
    pytest.param(b, {**b.minimal, key: 0},
                 f"{title} credentials missing required field: "
                 f"{_SHOWN.get(key, key) if b is ORACLE else key}",
                 id=f"{b.name}-{key}-zero")
    for b, title, keys in _REQUIRED for key in keys
]


CONFIGS = (POSTGRES_CONFIGS + MYSQL_CONFIGS + SNOWFLAKE_CONFIGS + REDSHIFT_CONFIGS + SQLSERVER_CONFIGS
           + BIGQUERY_CONFIGS + ORACLE_CONFIGS + DATABRICKS_CONFIGS)
ERRORS = (POSTGRES_ERRORS + MYSQL_ERRORS + SNOWFLAKE_ERRORS + REDSHIFT_ERRORS + SQLSERVER_ERRORS
          + BIGQUERY_ERRORS + ORACLE_ERRORS + DATABRICKS_ERRORS + ZERO_ERRORS)
NOTHING_MESSAGE = {p.values[0].name: p.values[2] for p in ERRORS if p.id.endswith("-nothing")}
READS = (POSTGRES_READS + MYSQL_READS + SNOWFLAKE_READS + REDSHIFT_READS + SQLSERVER_READS
         + BIGQUERY_READS + ORACLE_READS + DATABRICKS_READS)


# ---- cases that every builder shares ------------------------------------------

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
    pytest.param(POSTGRES, POSTGRES.minimal, "host", "jdbc:postgresql://{}:5432/sales", False,
                 id="postgres-host"),
    pytest.param(POSTGRES, POSTGRES.minimal, "port", "jdbc:postgresql://localhost:{}/sales",
                 False, id="postgres-port"),
    pytest.param(POSTGRES, POSTGRES.minimal, "database", "jdbc:postgresql://localhost:5432/{}",
                 True, id="postgres-database"),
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


class Boom(Exception):
    pass


# (builder, credentials that make it read every key, the keys it reads)
EVERY_READ = [
    (POSTGRES, {**POSTGRES.minimal, "sslmode": "require"},
     ["host", "port", "database", "user", "password", "sslmode"]),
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
        (POSTGRES, POSTGRES.minimal, "database"),
        (POSTGRES, POSTGRES.minimal, "user"),
        (POSTGRES, POSTGRES.minimal, "sslmode"),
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



SECRET = "S3cr3t-Zq9"
SECRETS = [
    pytest.param(POSTGRES, {**POSTGRES.minimal, "password": SECRET}, "password", id="postgres"),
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


