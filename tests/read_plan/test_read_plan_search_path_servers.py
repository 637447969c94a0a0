"""The statements of windows, block plans and read snapshots call nothing
on the search path: the same planted objects as tests/jdbc_utils/test_sql_injection_servers.py
(and a planted pg_export_snapshot and count) stand in for any unqualified
name, and a clean run shows that none was reached."""

from __future__ import annotations

import pytest

from test_sql_injection_servers import PLANT, TARGET, _calls, hijacked  # noqa: F401  (the fixture)
from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_testing.fakes import Spy


pytestmark = pytest.mark.servers


@pytest.fixture(scope="module")
def planted(hijacked):  # noqa: F811
    ex = lambda sql: hijacked.execute(sql, fetch=False)  # noqa: E731
    ex(f"CREATE FUNCTION {PLANT}.pg_export_snapshot() RETURNS pg_catalog.text LANGUAGE sql AS"
       f" $$ SELECT '00000003-0000001B-1' WHERE {PLANT}.record('pg_export_snapshot') $$")
    ex(f"CREATE FUNCTION {PLANT}.count_step(pg_catalog.int8) RETURNS pg_catalog.int8 LANGUAGE sql AS"
       f" $$ SELECT $1 + 1 WHERE {PLANT}.record('count') $$")
    ex(f"CREATE AGGREGATE {PLANT}.count(*) (SFUNC = {PLANT}.count_step, STYPE = pg_catalog.int8, INITCOND = '0')")
    hijacked.execute("SELECT pg_export_snapshot(), count(*) FROM pg_catalog.pg_class")
    assert set(_calls(hijacked)) == {"pg_export_snapshot", "count"}  # the plants work
    return hijacked


@pytest.mark.parametrize("options", [
    dict(column="id", since=100, until=15_000),
    dict(column="atz", until=None, since=None),
    dict(column="ctid"),
])
def test_planning_in_a_snapshot_calls_nothing_on_the_search_path(planted, options):
    _calls(planted)
    spy = Spy(planted)
    with read_snapshot(spy) as snapshot:
        plan = plan_read(spy, TARGET, "t", num_partitions=4, snapshot=snapshot, **options)
        counts = [planted.execute(f"SELECT pg_catalog.count(*) FROM {TARGET}.t WHERE {c}")[1].rows[0][0]
                  for c in plan.predicates or ()]
    assert spy.errors == [] and plan.num_partitions == 4
    assert sum(counts) == (14_900 if "since" in options and options["since"] else 20_000)
    assert _calls(planted) == []
