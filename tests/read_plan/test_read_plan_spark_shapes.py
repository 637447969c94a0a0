"""Spark's own read of plan_read's plans on every table shape, at 8, 64 and
256 partitions, on real PostgreSQL and MariaDB servers.

test_read_plan_servers.py counts on the server what each condition of a
plan selects; here Spark reads the plan through ``spark.read.jdbc`` in a
local[4] session (tests/spark_reads.py), and its own counts must show each
row read once, no partition empty, the balance the plan promises and an
``estimated_skew`` within a quarter of what Spark read.  Each shape's table
is built once per server (in a schema of this module's, dropped at the end)
and planned at every partition count.  Under CI=true nothing here skips.
"""

from __future__ import annotations

from typing import Any, Callable, Iterator

import pytest

from vyn.compute.read_plan import plan_read
from vyn_testing.fakes import Spy
from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, engine_for, require_spark
from vyn_testing.tables import PLANNING_SHAPES, SHAPES, Shape, create_shape, rows_per_partition
from spark_reads import SparkReader

pytestmark = pytest.mark.servers

SCHEMA = "vyn_spark_shapes"
PARTITION_COUNTS = (8, 64, 256)
DIALECT = {"postgres": "postgres", "mariadb": "mysql"}

# Every shape with a column to cut and rows to read.  Each column holds
# thousands of distinct values, more than the partitions asked for, so no
# partition may be empty.
READ_SHAPES = {name: s for name, s in {**SHAPES, **PLANNING_SHAPES}.items() if s.column and s.rows}

# Columns unique in each row of a shape: the distinct values Spark reads
# of them must be the table's rows.
ROW_KEYS: dict[str, str | list[str]] = {
    "integer key": "order_id", "long-tailed key": "id", "timestamp": "label", "date": "label",
    "NULL-holding": "label", "order lines": ["order_key", "line_number"],
    "composite key, skewed leader": ["tenant_id", "id"], "grown after analyze": "label",
    "sparse key thinned": "id", "bunched times unread": "label", "text key": "code",
}

# A MariaDB user as most are: all rights on the schema, none on mysql.*,
# so no statistics the planner can read.
PLAIN_USER = "vyn_shapes_plain"


def _build(setup: Any) -> None:
    for s in READ_SHAPES.values():
        create_shape(setup.adapter, DIALECT[setup.name], SCHEMA, s)


@pytest.fixture(scope="module")
def postgres_tables(request: pytest.FixtureRequest) -> Iterator[None]:
    with engine_for(request, "postgres") as setup, setup.fresh_schema(SCHEMA):
        _build(setup)
        yield None


@pytest.fixture(scope="module")
def mariadb_tables(request: pytest.FixtureRequest) -> Iterator[Any]:
    """The shapes, and the plain user's adapter (which plans the shapes
    without statistics)."""
    hosts = ("localhost", "127.0.0.1")
    with engine_for(request, "mariadb") as setup, setup.fresh_schema(SCHEMA):
        _build(setup)
        try:
            for h in hosts:
                setup.run(f"CREATE USER IF NOT EXISTS '{PLAIN_USER}'@'{h}' IDENTIFIED BY 'plain'")
                setup.run(f"GRANT ALL PRIVILEGES ON {setup.quote(SCHEMA)}.* TO '{PLAIN_USER}'@'{h}'")
            plain = setup.connect(user=PLAIN_USER, password="plain", database=SCHEMA)
            try:
                yield plain
            finally:
                plain.close()
        finally:
            for h in hosts:
                setup.run(f"DROP USER IF EXISTS '{PLAIN_USER}'@'{h}'")


@pytest.fixture
def planner(engine: Any, request: pytest.FixtureRequest) -> Callable[[Shape], Any]:
    """The adapter a shape is planned through on ``engine``, with the
    tables built: a shape without statistics is, on MariaDB (which always
    has them), one planned by a user who cannot read them."""
    plain = request.getfixturevalue(f"{engine.name}_tables")
    return lambda s: plain if plain is not None and not s.analyze else engine.adapter


@pytest.fixture(scope="module")
def spark() -> Iterator[SparkReader]:
    require_spark(PG_JAR, MARIADB_JAR)
    reader = SparkReader([PG_JAR, MARIADB_JAR])
    yield reader
    reader.close()


@pytest.mark.spark
@pytest.mark.parametrize("partitions", PARTITION_COUNTS)
@pytest.mark.parametrize("shape", list(READ_SHAPES))
def test_spark_reads_each_row_once_as_balanced_as_estimated(engine, planner, spark, shape, partitions):
    s = READ_SHAPES[shape]
    spy = Spy(planner(s))
    plan = plan_read(spy, SCHEMA, s.table, num_partitions=partitions)
    assert (plan.column, plan.kind) == (s.column, s.kind), plan
    if shape == "order lines":  # the composite key's leading column, not the unindexed date
        assert plan.rule == "primary key", plan
    assert len(spy.statements) <= partitions + 8, spy.statements

    url, properties = engine.jdbc()
    read = spark.read(url, plan.table, plan.jdbc_kwargs(properties), ROW_KEYS[shape])
    counts = read["partitions"]
    total = engine.count(SCHEMA, s.table)
    assert sum(counts) == read["rows"] == read["keys"] == total
    assert len(counts) == plan.num_partitions == partitions
    # Each partition what the server counts for its condition: the plan's
    # own, or for strides the ones Spark writes (in its own arithmetic).
    assert counts == rows_per_partition(engine.adapter, DIALECT[engine.name], plan), plan

    real = max(counts) * partitions / total
    assert min(counts) > 0, (counts, plan)
    assert plan.estimated_skew is not None and abs(plan.estimated_skew - real) <= 0.25 * real, (real, plan)
    if shape == "NULL-holding":  # one partition reads all the NULLs, and the plan says so
        assert any("NULL" in n for n in plan.notes), plan.notes
    elif shape in SHAPES or partitions <= 64:
        assert real <= 1.3, (real, counts, plan)
