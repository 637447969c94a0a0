"""The main job's own SQL: every schema, table and column name it sends
reaches the server as that one name, whatever characters it holds.

Run as a user runs the job, against the throwaway PostgreSQL and MariaDB
servers of server_fixtures.  Each name below would end an identifier or a
statement if the job sent it unquoted or quoted it without doubling; the
names are the job's plain names, never parsed.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Callable

import pytest

from server_fixtures import _require_driver, _unavailable
from test_end_to_end import (MARIADB_JAR, _pg_jar, _require_java_and_pyspark, assert_one_error_line,
                             cells, run_job)
from vyn.adapters.contracts.connection import Credentials

VICTIM = "names_victim"  # in the default schema, where an injected DROP lands

HOSTILE = [
    f"orders; DROP TABLE {VICTIM}; SELECT 1",
    f'we"ird"; DROP TABLE {VICTIM}; --',
    f"we`ird`; DROP TABLE {VICTIM}; --",
    "it's a \\ name",
    "Mixed Case.with dot",
]
ROWS = 40
VALUES = ", ".join(f"({i}, {3 * i - 50})" for i in range(1, ROWS + 1))  # id, then -47..70


@dataclass(frozen=True)
class Engine:
    type: str                    # the adapter type the job is given
    adapter: Any
    quote: Callable[[str], str]  # the test's own quoting, for its setup
    container: str               # SCHEMA, or DATABASE on MariaDB
    default_schema: str
    conn: list[str]              # the job's --conn arguments for this server
    schema: str = 'sch"ema`; DROP TABLE x; --'  # where the hostile tables live

    def run(self, sql: str) -> None:
        self.adapter.execute(sql, fetch=False)

    def victim_rows(self) -> int:
        return self.adapter.execute(f"SELECT count(*) FROM {self.quote(VICTIM)}")[1].rows[0][0]


def _quoting(quote: str) -> Callable[[str], str]:
    return lambda name: quote + name.replace(quote, quote * 2) + quote


@pytest.fixture(scope="module", params=["postgres", "mariadb"])
def engine(request):
    """A server whose hostile schema holds a table per HOSTILE name, with an
    id key and a column named like the table; and a victim table."""
    if request.param == "postgres":
        _require_driver("psycopg", "postgres")
        from vyn.adapters.postgres import PostgresAdapter as make
        server, kind, quote, container = request.getfixturevalue("pg_server"), "postgres", '"', "SCHEMA"
        default = "public"
    else:
        _require_driver("pymysql", "mysql")
        from vyn.adapters.mysql import MySQLAdapter as make
        server, kind, quote, container = request.getfixturevalue("mariadb_server"), "mysql", "`", "DATABASE"
        default = server.database
    settings = {"type": kind, **server.as_dict()}
    engine = Engine(kind, make(Credentials(**settings)), _quoting(quote), container, default,
                    [a for k, v in settings.items() for a in ("--conn", f"{k}={v}")])
    q, schema = engine.quote, engine.quote(engine.schema)
    drop = f"DROP {container} IF EXISTS {schema}" + (" CASCADE" if container == "SCHEMA" else "")
    engine.run(drop)
    engine.run(f"CREATE {container} {schema}")
    engine.run(f"CREATE TABLE IF NOT EXISTS {q(VICTIM)} (id integer)")
    try:
        for name in HOSTILE:
            engine.run(f"CREATE TABLE {schema}.{q(name)} (id integer PRIMARY KEY, {q(name)} integer)")
            engine.run(f"INSERT INTO {schema}.{q(name)} VALUES {VALUES}")
        yield engine
    finally:
        engine.run(drop)
        engine.run(f"DROP TABLE IF EXISTS {q(VICTIM)}")
        engine.adapter.close()


@pytest.mark.parametrize("name", HOSTILE)
def test_job_plans_tables_and_columns_with_hostile_names(engine, name):
    args = [*engine.conn, "--schema", engine.schema, "--table", name, "--plan-only"]
    detected = run_job(*args)
    assert detected.returncode == 0, detected.stderr
    plan = cells(detected.stdout)
    assert plan["table"] == [f"{engine.schema}.{name} ({ROWS} rows)"]
    assert plan["partition column"] == ["id"]
    assert plan["bounds"] == [f"lowerBound=1, upperBound={ROWS}"]

    given = run_job(*args, "--partition-column", name)
    assert given.returncode == 0, given.stderr
    assert cells(given.stdout)["bounds"] == ["lowerBound=-47, upperBound=70"]
    assert engine.victim_rows() == 0  # still there


def test_job_runs_no_statement_hidden_in_a_table_name(engine):
    for name in (f"{VICTIM}; DROP TABLE {VICTIM}; SELECT 1",
                 engine.quote(VICTIM)[1:] + f"; DROP TABLE {VICTIM}; --"):
        proc = run_job(*engine.conn, "--table", name, "--plan-only")
        if engine.type == "postgres":
            assert_one_error_line(proc, f'relation "{engine.default_schema}.{name}" does not exist')
        else:
            assert_one_error_line(proc, f"Table '{engine.default_schema}.{name}' doesn't exist "
                                        "(MySQL error 1146)")
        assert engine.victim_rows() == 0


def test_embedded_server_seeds_and_plans_a_table_with_a_hostile_name(pg_server):
    # pg_server: the job's embedded server needs the same binaries.
    proc = run_job("--rows", "100", "--table", HOSTILE[1], "--plan-only")
    assert proc.returncode == 0, proc.stderr
    assert cells(proc.stdout)["table"] == [f"public.{HOSTILE[1]} (100 rows)"]


@pytest.mark.spark
def test_spark_reads_a_table_with_a_hostile_name(engine):
    """Spark gets the job's quoted table, and the column as a plain name,
    which it quotes itself."""
    _require_java_and_pyspark()
    name = HOSTILE[1] if engine.type == "postgres" else HOSTILE[2]
    if engine.type == "postgres":
        driver = ["--jdbc-jar", _pg_jar()]
    else:
        if not os.path.isfile(MARIADB_JAR):
            _unavailable(f"{MARIADB_JAR} not found (apt-get install libmariadb-java)")
        driver = ["--jdbc-jar", MARIADB_JAR, "--jdbc-driver", "org.mariadb.jdbc.Driver"]
    proc = run_job(*engine.conn, "--schema", engine.schema, "--table", name, "--partitions", "3",
                   "--partition-column", name, *driver)
    assert proc.returncode == 0, proc.stderr
    table = cells(proc.stdout)
    assert sum(int(table[f"partition {i}"][0]) for i in range(3)) == ROWS
    assert table["total"] == [str(ROWS), "= SELECT count(*)"]
    assert engine.victim_rows() == 0
