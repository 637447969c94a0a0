"""The shared engines of vyn_testing: throwaway schemas that go away, also
when the test in them fails, whatever their names."""

from __future__ import annotations

import pytest

pytestmark = pytest.mark.servers

NAME = 'vyn "eng`ine\'s \\ schema; DROP'


def _schemas(engine) -> set[str]:
    return {r[0] for r in engine.rows("SELECT schema_name FROM information_schema.schemata")}


class Stop(Exception):
    pass


def test_a_fresh_schema_is_empty_and_dropped_also_on_failure(engine):
    engine.run(f"CREATE {engine.container} IF NOT EXISTS {engine.quote(NAME)}")
    engine.run(f"CREATE TABLE {engine.quote(NAME, 'left over')} (id integer)")
    with pytest.raises(Stop):
        with engine.fresh_schema(NAME) as schema:
            assert schema == engine.quote(NAME)
            assert NAME in _schemas(engine)
            engine.run(f"CREATE TABLE {engine.quote(NAME, 't')} (id integer)")
            engine.run(f"INSERT INTO {engine.quote(NAME, 't')} VALUES (1), (2)")
            assert engine.count(NAME, "t") == 2
            # What was there before is gone.
            with pytest.raises(engine.driver_error):
                engine.count(NAME, "left over")
            raise Stop
    assert NAME not in _schemas(engine)

