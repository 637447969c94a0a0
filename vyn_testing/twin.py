"""A plain-Python twin of vyn.compute.jdbc_utils.

Written straight from the module's documented behaviour, as ordinary
module-level functions, for two jobs: the baseline of the benchmarks
(``python -m bench.run``), and the oracle of the tests (the ``impl``
fixture runs the behaviour tests over the module and the twin alike, and
tests/jdbc_utils/test_differential.py compares the two on random inputs).
Everything is done the obvious Python way: module-level names are looked
up at each use, the rewriting imports re at each call, builders read
their settings with dict.get and join their URLs with f-strings.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Tuple

from vyn.adapters.base import BaseAdapter
from vyn.adapters.contracts.connection import Credentials
from vyn_common.exceptions import VynRuntimeError

JDBC_DRIVER_MAPPING = {
    "postgres": "org.postgresql.Driver",
    "postgresql": "org.postgresql.Driver",
    "snowflake": "net.snowflake.client.jdbc.SnowflakeDriver",
    "bigquery": "com.simba.googlebigquery.jdbc.Driver",
    "redshift": "com.amazon.redshift.jdbc.Driver",
    "databricks": "com.databricks.client.jdbc.Driver",
    "firebolt": "com.firebolt.FireboltDriver",
    "sqlserver": "com.microsoft.sqlserver.jdbc.SQLServerDriver",
    "mssql": "com.microsoft.sqlserver.jdbc.SQLServerDriver",
    "fabric": "com.microsoft.sqlserver.jdbc.SQLServerDriver",
    "synapse": "com.microsoft.sqlserver.jdbc.SQLServerDriver",
    "oracle": "oracle.jdbc.OracleDriver",
    "db2": "com.ibm.db2.jcc.DB2Driver",
    "teradata": "com.teradata.jdbc.TeraDriver",
    "exasol": "com.exasol.jdbc.EXADriver",
    "vertica": "com.vertica.jdbc.Driver",
    "spark": "org.apache.hive.jdbc.HiveDriver",
    "trino": "io.trino.jdbc.TrinoDriver",
    "presto": "io.prestosql.jdbc.PrestoDriver",
    "athena": "com.simba.athena.jdbc.Driver",
    "hive": "org.apache.hive.jdbc.HiveDriver",
    "impala": "com.cloudera.impala.jdbc.Driver",
    "dremio": "com.dremio.jdbc.Driver",
    "glue": "com.amazonaws.glue.sql.jdbc.Driver",
    "mysql": "com.mysql.cj.jdbc.Driver",
    "mariadb": "org.mariadb.jdbc.Driver",
    "sqlite": "org.sqlite.JDBC",
    "duckdb": "org.duckdb.DuckDBDriver",
    "cratedb": "io.crate.client.jdbc.CrateDriver",
    "clickhouse": "com.clickhouse.jdbc.ClickHouseDriver",
    "singlestore": "com.singlestore.jdbc.Driver",
    "starrocks": "com.mysql.cj.jdbc.Driver",
    "doris": "com.mysql.cj.jdbc.Driver",
    "greenplum": "org.postgresql.Driver",
    "monetdb": "org.monetdb.jdbc.MonetDriver",
    "timescaledb": "org.postgresql.Driver",
    "questdb": "org.postgresql.Driver",
    "materialize": "org.postgresql.Driver",
    "rockset": "com.rockset.jdbc.RocksetDriver",
    "neo4j": "org.neo4j.Driver",
    "delta": "org.apache.hive.jdbc.HiveDriver",
    "iceberg": "org.apache.hive.jdbc.HiveDriver",
    "hudi": "org.apache.hive.jdbc.HiveDriver",
    "alloydb": "org.postgresql.Driver",
}

DOCKER_HOST_ALIAS = "host.docker.internal"
SNOWFLAKE_DOMAIN = "snowflakecomputing.com"
BIGQUERY_URL = "jdbc:bigquery://https://www.googleapis.com/bigquery/v2:443"

_STATEMENT_INDENT = "\n            "
# PostgreSQL looks an operator up on the search path: its statements name
# pg_catalog's.
_PG_EQUALS = " OPERATOR(pg_catalog.=) "


def _require_str(param: str, value: Any) -> None:
    """The exact-str check of the compiled module's str parameters."""
    if type(value) is str:
        return
    cls = type(value)
    # What the compiled module prints is the C type name: the bare name for
    # classes written in Python and for builtins, module.name otherwise.
    if cls.__flags__ & (1 << 9) or cls.__module__ == "builtins":
        type_name = cls.__name__
    else:
        type_name = f"{cls.__module__}.{cls.__name__}"
    extra = ". Subclasses of built-in types are not accepted" if isinstance(value, str) else ""
    raise TypeError(f"Argument '{param}' has incorrect type (expected str, got {type_name}){extra}")


def _rewrite_localhost_for_docker(jdbc_url: str) -> str:
    """Rewrite localhost and 127.0.0.1 to the Docker host alias for Docker Spark clusters."""
    _require_str("jdbc_url", jdbc_url)
    import re

    jdbc_url = re.sub(r"//localhost([:/?])", r"//host.docker.internal\1", jdbc_url)
    jdbc_url = re.sub(r"//127\.0\.0\.1([:/?])", r"//host.docker.internal\1", jdbc_url)
    return jdbc_url


_docker_mode_enabled = False


def set_docker_mode(enabled: bool) -> None:
    """Enable or disable Docker mode for JDBC URL rewriting."""
    global _docker_mode_enabled
    _docker_mode_enabled = bool(enabled)


def build_jdbc_config(credentials: Credentials) -> Tuple[str, Dict[str, str]]:
    """Build JDBC configuration from vyn adapter credentials."""
    adapter_type = credentials.type.lower()
    if adapter_type not in JDBC_DRIVER_MAPPING:
        raise VynRuntimeError(
            f"JDBC connectivity not supported for adapter type '{adapter_type}'. "
            f"Supported types: {', '.join(JDBC_DRIVER_MAPPING.keys())}"
        )
    if adapter_type == "postgres" or adapter_type == "postgresql":
        builder = _build_postgres_jdbc_config
    elif adapter_type == "mysql":
        builder = _build_mysql_jdbc_config
    elif adapter_type == "snowflake":
        builder = _build_snowflake_jdbc_config
    elif adapter_type == "redshift":
        builder = _build_redshift_jdbc_config
    elif adapter_type == "bigquery":
        builder = _build_bigquery_jdbc_config
    elif adapter_type == "sqlserver" or adapter_type == "mssql":
        builder = _build_sqlserver_jdbc_config
    elif adapter_type == "oracle":
        builder = _build_oracle_jdbc_config
    elif adapter_type == "databricks":
        builder = _build_databricks_jdbc_config
    else:
        raise VynRuntimeError(f"JDBC configuration builder not implemented for adapter type '{adapter_type}'")
    jdbc_url, jdbc_properties = builder(credentials)
    if _docker_mode_enabled:
        jdbc_url = _rewrite_localhost_for_docker(jdbc_url)
    return jdbc_url, jdbc_properties


def _build_postgres_jdbc_config(credentials: Credentials) -> Tuple[str, Dict[str, str]]:
    """Build JDBC config for PostgreSQL."""
    creds_dict = credentials.to_dict()
    host = creds_dict.get("host", "localhost")
    port = creds_dict.get("port", 5432)
    database = creds_dict.get("database")
    user = creds_dict.get("user")
    password = creds_dict.get("password", "")
    if not database:
        raise VynRuntimeError("PostgreSQL credentials missing required field: database")
    if not user:
        raise VynRuntimeError("PostgreSQL credentials missing required field: user")
    jdbc_url = f"jdbc:postgresql://{host}:{port}/{database}"
    jdbc_properties = {
        "user": user,
        "password": password,
        "driver": JDBC_DRIVER_MAPPING["postgres"],
    }
    if creds_dict.get("sslmode"):
        sslmode = creds_dict["sslmode"]
        jdbc_properties["ssl"] = "true" if sslmode != "disable" else "false"
        jdbc_properties["sslmode"] = sslmode
    return jdbc_url, jdbc_properties


def _build_mysql_jdbc_config(credentials: Credentials) -> Tuple[str, Dict[str, str]]:
    """Build JDBC config for MySQL."""
    creds_dict = credentials.to_dict()
    host = creds_dict.get("host", "localhost")
    port = creds_dict.get("port", 3306)
    database = creds_dict.get("database")
    user = creds_dict.get("user")
    password = creds_dict.get("password", "")
    if not database:
        raise VynRuntimeError("MySQL credentials missing required field: database")
    if not user:
        raise VynRuntimeError("MySQL credentials missing required field: user")
    jdbc_url = f"jdbc:mysql://{host}:{port}/{database}"
    jdbc_properties = {
        "user": user,
        "password": password,
        "driver": JDBC_DRIVER_MAPPING["mysql"],
    }
    return jdbc_url, jdbc_properties


def _build_snowflake_jdbc_config(credentials: Credentials) -> Tuple[str, Dict[str, str]]:
    """Build JDBC config for Snowflake."""
    creds_dict = credentials.to_dict()
    account = creds_dict.get("account")
    user = creds_dict.get("user")
    password = creds_dict.get("password", "")
    database = creds_dict.get("database")
    warehouse = creds_dict.get("warehouse")
    schema = creds_dict.get("schema", "public")
    if not account:
        raise VynRuntimeError("Snowflake credentials missing required field: account")
    if not user:
        raise VynRuntimeError("Snowflake credentials missing required field: user")
    jdbc_url = f"jdbc:snowflake://{account}.{SNOWFLAKE_DOMAIN}/?JDBC_QUERY_RESULT_FORMAT=JSON"
    jdbc_properties = {
        "user": user,
        "password": password,
        "driver": JDBC_DRIVER_MAPPING["snowflake"],
        "JDBC_QUERY_RESULT_FORMAT": "JSON",
        "jdbc_query_result_format": "json",
        "JDBC_USE_SESSION_TIMEZONE": "false",
    }
    if database:
        jdbc_properties["db"] = database
    if warehouse:
        jdbc_properties["warehouse"] = warehouse
    if schema:
        jdbc_properties["schema"] = schema
    return jdbc_url, jdbc_properties


def _build_redshift_jdbc_config(credentials: Credentials) -> Tuple[str, Dict[str, str]]:
    """Build JDBC config for Amazon Redshift."""
    creds_dict = credentials.to_dict()
    host = creds_dict.get("host")
    port = creds_dict.get("port", 5439)
    database = creds_dict.get("database")
    user = creds_dict.get("user")
    password = creds_dict.get("password", "")
    if not host:
        raise VynRuntimeError("Redshift credentials missing required field: host")
    if not database:
        raise VynRuntimeError("Redshift credentials missing required field: database")
    if not user:
        raise VynRuntimeError("Redshift credentials missing required field: user")
    jdbc_url = f"jdbc:redshift://{host}:{port}/{database}"
    jdbc_properties = {
        "user": user,
        "password": password,
        "driver": JDBC_DRIVER_MAPPING["redshift"],
    }
    return jdbc_url, jdbc_properties


def _build_bigquery_jdbc_config(credentials: Credentials) -> Tuple[str, Dict[str, str]]:
    """Build JDBC config for Google BigQuery."""
    creds_dict = credentials.to_dict()
    project = creds_dict.get("project")
    dataset = creds_dict.get("dataset")
    if not dataset:
        dataset = creds_dict.get("schema")
    if not project:
        raise VynRuntimeError("BigQuery credentials missing required field: project")
    jdbc_url = BIGQUERY_URL
    jdbc_properties = {
        "ProjectId": project,
        "driver": JDBC_DRIVER_MAPPING["bigquery"],
    }
    if dataset:
        jdbc_properties["DefaultDataset"] = dataset
    if creds_dict.get("keyfile"):
        jdbc_properties["OAuthType"] = "0"
        jdbc_properties["OAuthServiceAcctEmail"] = creds_dict.get("client_email", "")
        jdbc_properties["OAuthPvtKeyPath"] = creds_dict["keyfile"]
    return jdbc_url, jdbc_properties


def _build_sqlserver_jdbc_config(credentials: Credentials) -> Tuple[str, Dict[str, str]]:
    """Build JDBC config for Microsoft SQL Server."""
    creds_dict = credentials.to_dict()
    host = creds_dict.get("host", "localhost")
    port = creds_dict.get("port", 1433)
    database = creds_dict.get("database")
    user = creds_dict.get("user")
    password = creds_dict.get("password", "")
    if not database:
        raise VynRuntimeError("SQL Server credentials missing required field: database")
    if not user:
        raise VynRuntimeError("SQL Server credentials missing required field: user")
    jdbc_url = f"jdbc:sqlserver://{host}:{port};databaseName={database}"
    jdbc_properties = {
        "user": user,
        "password": password,
        "driver": JDBC_DRIVER_MAPPING["sqlserver"],
    }
    return jdbc_url, jdbc_properties


def _build_oracle_jdbc_config(credentials: Credentials) -> Tuple[str, Dict[str, str]]:
    """Build JDBC config for Oracle Database."""
    creds_dict = credentials.to_dict()
    host = creds_dict.get("host", "localhost")
    port = creds_dict.get("port", 1521)
    database = creds_dict.get("database")
    is_service = False
    if not database:
        database = creds_dict.get("service_name")
        is_service = True
    user = creds_dict.get("user")
    password = creds_dict.get("password", "")
    if not database:
        raise VynRuntimeError("Oracle credentials missing required field: database/service_name")
    if not user:
        raise VynRuntimeError("Oracle credentials missing required field: user")
    if is_service:
        jdbc_url = f"jdbc:oracle:thin:@//{host}:{port}/{database}"
    else:
        jdbc_url = f"jdbc:oracle:thin:@{host}:{port}:{database}"
    jdbc_properties = {
        "user": user,
        "password": password,
        "driver": JDBC_DRIVER_MAPPING["oracle"],
    }
    return jdbc_url, jdbc_properties


def _build_databricks_jdbc_config(credentials: Credentials) -> Tuple[str, Dict[str, str]]:
    """Build JDBC config for Databricks SQL Warehouse or Cluster."""
    creds_dict = credentials.to_dict()
    host = creds_dict.get("host")
    http_path = creds_dict.get("http_path")
    token = creds_dict.get("token")
    catalog = creds_dict.get("catalog", "hive_metastore")
    if not host:
        raise VynRuntimeError("Databricks credentials missing required field: host")
    if not http_path:
        raise VynRuntimeError("Databricks credentials missing required field: http_path")
    if not token:
        raise VynRuntimeError("Databricks credentials missing required field: token")
    jdbc_url = f"jdbc:databricks://{host}:443/{catalog};transportMode=http;ssl=1;httpPath={http_path};AuthMech=3"
    jdbc_properties = {
        "UID": "token",
        "PWD": token,
        "driver": JDBC_DRIVER_MAPPING["databricks"],
    }
    return jdbc_url, jdbc_properties


# ---- SQL text of the planning side ----------------------------------------

def _quoted_part_end(name: str, start: int, close: str, backslash_escapes: bool = False) -> int:
    """The index just past the quoted part opened at start, or -1.

    With backslash_escapes a backslash takes the next character literally,
    as MySQL reads "..." and `...` in some modes."""
    i = start + 1
    while i < len(name):
        if backslash_escapes and name[i] == "\\":
            i += 2
            continue
        if name[i] == close:
            if i + 1 < len(name) and name[i + 1] == close:
                i += 2
                continue
            return i + 1
        i += 1
    return -1


def _is_safe_name(name: str) -> bool:
    """Whether a name may be inserted into a statement verbatim.

    One or more parts separated by ".", each a bare word (str.isalnum()
    characters, "_", and "$" after a letter or "_" of the word) or a non-empty quoted identifier: "..." with ""
    inside, `...` with `` inside, or [...] with ]] inside.  A "..." or `...`
    part must end in the same place when backslashes escape, so that no
    database reads it differently.  No backtick or backslash may stand
    right after a non-ASCII character: in a MySQL session whose client
    character set is gbk, big5, sjis or cp932 that character's last byte
    can take it along.
    """
    if any(c in "`\\" and ord(p) > 127 for p, c in zip(name, name[1:])):
        return False
    i = 0
    n = len(name)
    while True:
        if i >= n:
            return False
        c = name[i]
        if c == '"' or c == "`" or c == "[":
            end = _quoted_part_end(name, i, "]" if c == "[" else c)
            if end < 0 or end == i + 2:
                return False
            if c != "[" and _quoted_part_end(name, i, c, True) != end:
                return False
            i = end
        else:
            # "$" only once a letter or "_" has been seen: elsewhere it can
            # open a PostgreSQL dollar-quoted string.
            start = i
            word_started = False
            while i < n:
                c = name[i]
                if c == "$":
                    if not word_started:
                        return False
                elif c == "_" or c.isalpha():
                    word_started = True
                elif not c.isalnum():
                    break
                i += 1
            if i == start:
                return False
        if i == n:
            return True
        if name[i] != ".":
            return False
        i += 1


def _sql_literal(value: str, adapter_type: Any) -> str:
    """value as an SQL string literal for the adapter type's database."""
    if adapter_type == "mysql":
        if value.isascii() and "\\" not in value:
            return "'" + value.replace("'", "''") + "'"
        # Hex digits read the same whatever sql_mode and the client
        # character set say.
        return f"CONVERT(X'{value.encode().hex().upper()}' USING utf8mb4)"
    if adapter_type == "redshift":
        return "'" + value.replace("\\", "\\\\").replace("'", "''") + "'"
    if "\\" in value:
        return "E'" + value.replace("\\", "\\\\").replace("'", "''") + "'"
    return "'" + value.replace("'", "''") + "'"


def auto_detect_partition_column(adapter: BaseAdapter, schema: str, table: str) -> Optional[str]:
    """Auto-detect the best column for partitioning parallel JDBC reads.

    Priority:
        1. Primary key (single-column primary keys only)
        2. Columns named 'id' or ending with '_id' (integer types)
        3. Timestamp/date columns
        4. Integer columns

    Within a priority the first column in table order wins.

    Args:
        adapter: The database adapter (its type() and execute()).
        schema: The schema name.
        table: The table name.

    Returns:
        A column name suitable for partitioning, or None if none is found
        (also when the table metadata cannot be read).

    Example:
        >>> auto_detect_partition_column(adapter, 'public', 'orders')
        'order_id'
    """
    _require_str("schema", schema)
    _require_str("table", table)
    try:
        pk_column = _get_primary_key_column(adapter, schema, table)
        if pk_column:
            return pk_column if type(pk_column) is str else None
        columns = _get_table_columns(adapter, schema, table)
        for col_name, col_type in columns:
            col_name_lower = col_name.lower()
            if (col_name_lower == "id" or col_name_lower.endswith("_id")) and _is_integer_type(col_type):
                return col_name if type(col_name) is str else None
        for col_name, col_type in columns:
            if _is_timestamp_type(col_type):
                return col_name if type(col_name) is str else None
        for col_name, col_type in columns:
            if _is_integer_type(col_type):
                return col_name if type(col_name) is str else None
        return None
    except Exception:
        return None


def estimate_partition_bounds(adapter: BaseAdapter, schema: str, table: str, column: str) -> Tuple[int, int]:
    """Estimate partition bounds (min/max) for a numeric partition column.

    Runs one SELECT MIN(column), MAX(column) statement through the adapter.
    Spark JDBC uses the MIN and MAX values as lowerBound and upperBound to
    distribute the reads of the table across its workers.

    The names are inserted into the statement as they are, so pass them
    quoted where the database needs it ("Order Items", `order items`,
    [order items]); a name that is not a plain or quoted identifier is
    refused before anything is sent.

    Args:
        adapter: The database adapter (its execute()).
        schema: The schema name.
        table: The table name.
        column: The partition column, numeric.

    Returns:
        A tuple (lower_bound, upper_bound) of ints.

    Raises:
        VynRuntimeError: If the query fails, returns no row or only NULLs,
            a name is refused, or the column is not numeric; the original
            error is its __cause__.

    Example:
        >>> estimate_partition_bounds(adapter, 'analytics', 'events',
        ...                           'event_id')
        (1, 1000000)
    """
    _require_str("schema", schema)
    _require_str("table", table)
    _require_str("column", column)
    try:
        if not _is_safe_name(schema):
            raise VynRuntimeError(f"Invalid schema name: {schema!r}")
        if not _is_safe_name(table):
            raise VynRuntimeError(f"Invalid table name: {table!r}")
        if not _is_safe_name(column):
            raise VynRuntimeError(f"Invalid column name: {column!r}")
        qualified_table = f"{schema}.{table}"
        sql = f"SELECT MIN({column}) as min_val, MAX({column}) as max_val FROM {qualified_table}"
        response, result_table = adapter.execute(sql, auto_begin=False, fetch=True)
        if not result_table or len(result_table.rows) == 0:
            raise VynRuntimeError(
                f"Failed to estimate partition bounds for {qualified_table}.{column}: Query returned no results"
            )
        row = result_table.rows[0]
        min_val = row[0]
        max_val = row[1]
        if min_val is None or max_val is None:
            raise VynRuntimeError(
                f"Failed to estimate partition bounds for {qualified_table}.{column}: "
                "Column contains only NULL values"
            )
        lower_bound = int(min_val)
        upper_bound = int(max_val)
        return lower_bound, upper_bound
    except Exception as e:
        raise VynRuntimeError(f"Failed to estimate partition bounds for {schema}.{table}.{column}: {str(e)}") from e


def _get_primary_key_column(adapter: BaseAdapter, schema: str, table: str) -> Optional[str]:
    """Get primary key column name (if single-column PK exists).

    The lookup is adapter-specific: PostgreSQL and Redshift read
    pg_index, MySQL information_schema.KEY_COLUMN_USAGE.

    Args:
        adapter: The database adapter (its type() and execute()).
        schema: The schema name.
        table: The table name.

    Returns:
        The key column's name, or None if there is no implementation for
        the adapter, the key is composite, the table has no primary key or
        the query fails.
    """
    _require_str("schema", schema)
    _require_str("table", table)
    adapter_type = adapter.type().lower()
    try:
        if adapter_type == "postgres" or adapter_type == "postgresql":
            # PostgreSQL's catalogs, operators and type named by their schema.
            eq = _PG_EQUALS
            sql = (
                f"{_STATEMENT_INDENT}SELECT a.attname"
                f"{_STATEMENT_INDENT}FROM pg_catalog.pg_index i"
                f"{_STATEMENT_INDENT}JOIN pg_catalog.pg_attribute a ON a.attrelid{eq}i.indrelid"
                f" AND a.attnum{eq}ANY(i.indkey)"
                f"{_STATEMENT_INDENT}WHERE i.indrelid{eq}{_sql_literal(f'{schema}.{table}', adapter_type)}"
                "::pg_catalog.regclass"
                f"{_STATEMENT_INDENT}AND i.indisprimary"
                f"{_STATEMENT_INDENT}"
            )
        elif adapter_type == "redshift":
            sql = (
                f"{_STATEMENT_INDENT}SELECT a.attname"
                f"{_STATEMENT_INDENT}FROM pg_index i"
                f"{_STATEMENT_INDENT}JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey)"
                f"{_STATEMENT_INDENT}WHERE i.indrelid = {_sql_literal(f'{schema}.{table}', adapter_type)}::regclass"
                f"{_STATEMENT_INDENT}AND i.indisprimary"
                f"{_STATEMENT_INDENT}"
            )
        elif adapter_type == "mysql":
            sql = (
                f"{_STATEMENT_INDENT}SELECT COLUMN_NAME"
                f"{_STATEMENT_INDENT}FROM information_schema.KEY_COLUMN_USAGE"
                f"{_STATEMENT_INDENT}WHERE TABLE_SCHEMA = {_sql_literal(schema, adapter_type)}"
                f"{_STATEMENT_INDENT}AND TABLE_NAME = {_sql_literal(table, adapter_type)}"
                f"{_STATEMENT_INDENT}AND CONSTRAINT_NAME = 'PRIMARY'"
                f"{_STATEMENT_INDENT}"
            )
        else:
            return None
        response, result = adapter.execute(sql, auto_begin=False, fetch=True)
        if result and len(result.rows) == 1:
            pk_column = result.rows[0][0]
            return pk_column if type(pk_column) is str else None
        return None
    except Exception:
        return None


def _get_table_columns(adapter: BaseAdapter, schema: str, table: str) -> list[Tuple[str, str]]:
    """Get list of (column_name, column_type) for a table.

    PostgreSQL and Redshift read information_schema.columns, MySQL
    information_schema.COLUMNS, in ordinal order, with the schema and the
    table as string literals.  Other adapter types run
    SELECT * FROM schema.table LIMIT 0 and report every column with the
    type 'unknown'; there the names are inserted as they are (quoted by
    the caller where the database needs it), and a name that is not a
    plain or quoted identifier is not sent.

    Args:
        adapter: The database adapter (its type() and execute()).
        schema: The schema name.
        table: The table name.

    Returns:
        The (column_name, column_type) pairs in column order, as the
        database reports them; an empty list when the query fails.
    """
    _require_str("schema", schema)
    _require_str("table", table)
    adapter_type = adapter.type().lower()
    try:
        if adapter_type == "postgres" or adapter_type == "postgresql" or adapter_type == "redshift":
            eq = " = " if adapter_type == "redshift" else _PG_EQUALS
            sql = (
                f"{_STATEMENT_INDENT}SELECT column_name, data_type"
                f"{_STATEMENT_INDENT}FROM information_schema.columns"
                f"{_STATEMENT_INDENT}WHERE table_schema{eq}{_sql_literal(schema, adapter_type)}"
                f"{_STATEMENT_INDENT}AND table_name{eq}{_sql_literal(table, adapter_type)}"
                f"{_STATEMENT_INDENT}ORDER BY ordinal_position"
                f"{_STATEMENT_INDENT}"
            )
        elif adapter_type == "mysql":
            sql = (
                f"{_STATEMENT_INDENT}SELECT COLUMN_NAME, DATA_TYPE"
                f"{_STATEMENT_INDENT}FROM information_schema.COLUMNS"
                f"{_STATEMENT_INDENT}WHERE TABLE_SCHEMA = {_sql_literal(schema, adapter_type)}"
                f"{_STATEMENT_INDENT}AND TABLE_NAME = {_sql_literal(table, adapter_type)}"
                f"{_STATEMENT_INDENT}ORDER BY ORDINAL_POSITION"
                f"{_STATEMENT_INDENT}"
            )
        else:
            if not _is_safe_name(schema) or not _is_safe_name(table):
                return []
            response, result = adapter.execute(f"SELECT * FROM {schema}.{table} LIMIT 0", auto_begin=False, fetch=True)
            return [(col, "unknown") for col in result.column_names]
        response, result = adapter.execute(sql, auto_begin=False, fetch=True)
        columns = []
        for row in result.rows:
            columns.append((row[0], row[1]))
        return columns
    except Exception:
        return []


def _is_integer_type(sql_type: str) -> bool:
    """Check if SQL type is an integer type.

    True when the upper-cased type name contains INT, INTEGER, BIGINT,
    SMALLINT or SERIAL anywhere, e.g. int4, bigint, bigserial; also
    interval and point, which contain INT.

    Args:
        sql_type: The type name as the catalog reports it.

    Returns:
        True or False.
    """
    _require_str("sql_type", sql_type)
    sql_type_upper = sql_type.upper()
    for int_type in ("INT", "INTEGER", "BIGINT", "SMALLINT", "SERIAL"):
        if int_type in sql_type_upper:
            return True
    return False


def _is_timestamp_type(sql_type: str) -> bool:
    """Check if SQL type is a timestamp/date type.

    True when the upper-cased type name contains TIMESTAMP, DATETIME or
    DATE anywhere, e.g. timestamp with time zone, datetime2, date; not
    time.

    Args:
        sql_type: The type name as the catalog reports it.

    Returns:
        True or False.
    """
    _require_str("sql_type", sql_type)
    sql_type_upper = sql_type.upper()
    for time_type in ("TIMESTAMP", "DATETIME", "DATE"):
        if time_type in sql_type_upper:
            return True
    return False
