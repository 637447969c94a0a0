"""The main job reading views, run as a user runs it on real PostgreSQL and
MariaDB with Spark: a view over a join in few partitions, its note printed,
every row once and the total checked against SELECT count(*)."""

from __future__ import annotations

import re

import pytest

from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, require_spark
from vyn_testing.job_runs import cells, conn_args, partition_rows, run_job
from vyn_testing.tables import quoted

pytestmark = [pytest.mark.servers, pytest.mark.spark]

ROWS = 6_000


@pytest.mark.parametrize("view, planned", [("vyn_job_joined", 4), ("vyn_job_filtered", 8)])
def test_a_view_reads_every_row_once(engine, view, planned):
    extra: list[str] = []
    if engine.name == "postgres":
        require_spark(PG_JAR)
        numbers = f"generate_series(1, {ROWS}) AS s(i)"
    else:
        require_spark(MARIADB_JAR)
        extra = ["--jdbc-jar", MARIADB_JAR, "--jdbc-driver", "org.mariadb.jdbc.Driver"]
        numbers = f"(SELECT seq AS i FROM seq_1_to_{ROWS}) AS s"
    schema = engine.default_schema
    t, g = quoted(engine.type, schema, "vyn_job_t"), quoted(engine.type, schema, "vyn_job_g")
    views = [quoted(engine.type, schema, v) for v in ("vyn_job_joined", "vyn_job_filtered")]

    def drop() -> None:
        for v in views:
            engine.run(f"DROP VIEW IF EXISTS {v}")
        engine.run(f"DROP TABLE IF EXISTS {t}")
        engine.run(f"DROP TABLE IF EXISTS {g}")

    drop()
    try:
        engine.run(f"CREATE TABLE {t} (id bigint PRIMARY KEY, g integer NOT NULL)")
        engine.run(f"INSERT INTO {t} SELECT i, i % 10 FROM {numbers}")
        engine.run(f"CREATE TABLE {g} (g integer PRIMARY KEY, name varchar(20))")
        engine.run(f"INSERT INTO {g} SELECT g, 'group' FROM {t} GROUP BY g")
        engine.run(f"CREATE VIEW {views[0]} AS SELECT t.id, g.name FROM {t} t JOIN {g} g ON g.g = t.g")
        engine.run(f"CREATE VIEW {views[1]} AS SELECT id, g FROM {t} WHERE g < 5")
        rows = engine.rows(f"SELECT count(*) FROM {quoted(engine.type, schema, view)}")[0][0]
        proc = run_job(*conn_args(engine.settings()), "--table", view, "--partitions", "8", *extra)
    finally:
        drop()
    assert proc.returncode == 0, proc.stderr
    table = cells(proc.stdout)
    counts = partition_rows(proc.stdout)
    assert len(counts) == planned and sum(counts) == rows and min(counts) > 0, counts
    assert table["total"] == [f"{rows:,}", "= SELECT count(*)", "", ""]
    notes = [line for line in proc.stdout.splitlines() if line.startswith("note: ")]
    assert any("each partition runs its whole query" in n for n in notes) == (planned == 4), notes
    # Advice names the view's table, never the view.
    assert not any(re.search(rf"ANALYZE[^.:]*{view}|an index on it", n) for n in notes), notes
