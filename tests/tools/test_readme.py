"""The README's example, run as a user runs it: a script of its own, on a
real PostgreSQL server and a local Spark."""

from __future__ import annotations

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from vyn_testing.engines import Engine
from vyn_testing.fixtures import PG_JAR, require_spark

README = Path(__file__).parents[2] / "README.md"
ROWS = 5_000


def readme_snippet() -> str:
    """The indented code block under "## In your own code"."""
    section = README.read_text().split("\n## In your own code\n", 1)[1]
    block = re.search(r"\n((?:(?: {4}.*)?\n)+)", section)
    assert block, "no code block under 'In your own code'"
    lines = block[1].splitlines()
    return "\n".join(line[4:] for line in lines).strip() + "\n"


def pointed_at(source: str, settings: dict[str, object], jar: str) -> str:
    """The snippet with its Credentials' literal settings and its JDBC jar
    replaced by the test server's; the rest runs as written."""
    tree = ast.parse(source)
    calls = [n for n in ast.walk(tree) if isinstance(n, ast.Call) and getattr(n.func, "id", None) == "Credentials"]
    assert len(calls) == 1, "the snippet builds one Credentials"
    literal = {k.arg for k in calls[0].keywords if isinstance(k.value, ast.Constant)}
    assert {"host", "port", "database", "user"} <= literal, literal
    for keyword in calls[0].keywords:
        if keyword.arg in literal and keyword.arg != "type":
            keyword.value = ast.Constant(settings[keyword.arg])
    jars = [n for n in ast.walk(tree) if isinstance(n, ast.Call) and n.args
            and isinstance(n.args[0], ast.Constant) and n.args[0].value == "spark.jars"]
    assert len(jars) == 1, "the snippet gives Spark the JDBC driver"
    jars[0].args[1] = ast.Constant(jar)
    return ast.unparse(tree)


@pytest.mark.servers
@pytest.mark.spark
def test_readme_snippet_reads_every_row(pg_engine: Engine, tmp_path: Path) -> None:
    require_spark(PG_JAR)
    settings = pg_engine.server.settings()
    with pg_engine.fresh_schema("analytics") as schema:
        pg_engine.run(f"CREATE TABLE {schema}.events (event_id integer PRIMARY KEY, payload text)")
        pg_engine.run(f"INSERT INTO {schema}.events SELECT g, md5(g::text) "
                      f"FROM pg_catalog.generate_series(1, {ROWS}) AS g")
        pg_engine.analyze("analytics", "events")
        script = tmp_path / "example.py"
        script.write_text(pointed_at(readme_snippet(), settings, PG_JAR))
        # Its own directory: only the installed packages, as a user's script has.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        env["VYN_DB_PASSWORD"] = str(settings["password"])
        proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout.split() == [str(ROWS)]
