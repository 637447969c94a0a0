"""The main job's own SQL: every schema, table and column name it sends
reaches the server as that one name, whatever characters it holds.

Run as a user runs the job, against the throwaway PostgreSQL and MariaDB
servers of vyn_testing.  Each name below would end an identifier or a
statement if the job sent it unquoted or quoted it without doubling; the
names are the job's plain names, never parsed.
"""

from __future__ import annotations

import pytest

from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, engine_for, require_spark
from vyn_testing.job_runs import cells, conn_args, only_error_line, partition_rows, run_job

pytestmark = pytest.mark.servers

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


SCHEMA = 'sch"ema`; DROP TABLE x; --'  # where the hostile tables live


@pytest.fixture(scope="module", params=["postgres", "mariadb"])
def engine(request):
    """A server whose hostile schema holds a table per HOSTILE name, with an
    id key and a column named like the table; and a victim table."""
    with engine_for(request, request.param) as engine:
        q = engine.quote
        engine.run(f"CREATE TABLE IF NOT EXISTS {q(VICTIM)} (id integer)")
        try:
            with engine.fresh_schema(SCHEMA) as schema:
                for name in HOSTILE:
                    engine.run(f"CREATE TABLE {schema}.{q(name)} (id integer PRIMARY KEY, {q(name)} integer)")
                    engine.run(f"INSERT INTO {schema}.{q(name)} VALUES {VALUES}")
                yield engine
        finally:
            engine.run(f"DROP TABLE IF EXISTS {q(VICTIM)}")


def conn(engine) -> list[str]:
    """The job's --conn arguments for the engine's server."""
    return list(conn_args(engine.settings()))


def victim_rows(engine) -> int:
    return engine.count(VICTIM)


@pytest.mark.parametrize("name", HOSTILE)
def test_job_plans_tables_and_columns_with_hostile_names(engine, name):
    args = [*conn(engine), "--schema", SCHEMA, "--table", name, "--partitions", "2", "--plan-only"]
    detected = run_job(*args)
    assert detected.returncode == 0, detected.stderr
    plan = cells(detected.stdout)
    assert plan["table"][0].startswith(f"{engine.quote(SCHEMA)}.{engine.quote(name)} ({ROWS} rows")
    assert plan["partition column"][0].startswith("id (")  # and the type the catalog reports
    assert plan["bounds"] == [f"lowerBound=1, upperBound={ROWS}"]

    given = run_job(*args, "--partition-column", name)
    assert given.returncode == 0, given.stderr
    # Stride or quantile ranges, as the statistics say: the bounds are the column's.
    assert cells(given.stdout)["bounds"][0] in ("lowerBound=-47, upperBound=70", "-47 .. 70, cut into 2 ranges")
    assert victim_rows(engine) == 0  # still there


def test_job_runs_no_statement_hidden_in_a_table_name(engine):
    for name in (f"{VICTIM}; DROP TABLE {VICTIM}; SELECT 1",
                 engine.quote(VICTIM)[1:] + f"; DROP TABLE {VICTIM}; --"):
        proc = run_job(*conn(engine), "--table", name, "--plan-only")
        assert proc.returncode == 1
        assert only_error_line(proc) == (f"error: missing table {engine.default_schema}.{name}: "
                                         "not in the catalog; check --schema and --table")
        assert victim_rows(engine) == 0


def test_embedded_server_seeds_and_plans_a_table_with_a_hostile_name(pg_server):
    # pg_server: the job's embedded server needs the same binaries.
    proc = run_job("--rows", "100", "--table", HOSTILE[1], "--plan-only")
    assert proc.returncode == 0, proc.stderr
    assert cells(proc.stdout)["table"][0].startswith(f'"public"."{HOSTILE[1].replace(chr(34), 2 * chr(34))}" (100 rows')


@pytest.mark.spark
def test_spark_reads_a_table_with_a_hostile_name(engine):
    """Spark gets the job's quoted table, and the column as a plain name,
    which it quotes itself."""
    name = HOSTILE[1] if engine.type == "postgres" else HOSTILE[2]
    if engine.type == "postgres":
        require_spark(PG_JAR)
        driver = ["--jdbc-jar", PG_JAR]
    else:
        require_spark(MARIADB_JAR)
        driver = ["--jdbc-jar", MARIADB_JAR, "--jdbc-driver", "org.mariadb.jdbc.Driver"]
    proc = run_job(*conn(engine), "--schema", SCHEMA, "--table", name, "--partitions", "3",
                   "--partition-column", name, *driver)
    assert proc.returncode == 0, proc.stderr
    table = cells(proc.stdout)
    assert sum(partition_rows(proc.stdout)) == ROWS
    assert table["total"] == [str(ROWS), "= SELECT count(*)", "", ""]
    assert victim_rows(engine) == 0
