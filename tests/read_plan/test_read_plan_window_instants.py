"""Windows at the instant asked: a since/until whose time zone has an
offset of seconds and microseconds is written as that exact instant, and
an offset no datetime can have is refused before any statement, on a
scripted catalog and on real PostgreSQL and MariaDB, whose servers count
the rows at the window's edges."""

from __future__ import annotations

import datetime

import pytest

from plan_catalog import Catalog, pg
from vyn.compute.read_plan import plan_read
from vyn_testing.fakes import FakeAdapter

UTC = datetime.timezone.utc
MICRO = datetime.timedelta(microseconds=1)


def zone(**offset: int) -> datetime.timezone:
    return datetime.timezone(datetime.timedelta(**offset))


class FarOffset(datetime.datetime):
    """An aware datetime whose utcoffset() no time zone can give."""

    offset = datetime.timedelta(days=999_999_999)

    def utcoffset(self) -> datetime.timedelta:
        return self.offset


class NearOffset(FarOffset):
    offset = datetime.timedelta(days=-1, microseconds=-1)


def _window_plan(since, until, adapter_type="postgres"):
    low = datetime.datetime(2024, 1, 1, tzinfo=UTC)
    catalog = Catalog([("at", "timestamp with time zone")], rows=(1000, 0),
                      bounds=(low, low + datetime.timedelta(days=2)))
    adapter = FakeAdapter(adapter_type, catalog)
    return plan_read(adapter, "s", "t", num_partitions=1, since=since, until=until), adapter


class TestLiterals:
    @pytest.mark.parametrize("since, written", [
        # Less than a second off UTC: the instant in UTC, to the microsecond.
        (datetime.datetime(2024, 1, 1, 12, tzinfo=zone(microseconds=500)), "2024-01-01 11:59:59.999500+00:00"),
        (datetime.datetime(2024, 1, 1, 12, tzinfo=zone(microseconds=-500)), "2024-01-01 12:00:00.000500+00:00"),
        (datetime.datetime(2024, 1, 1, 0, 0, 0, 100, tzinfo=zone(hours=5, minutes=30, microseconds=250)),
         "2023-12-31 18:29:59.999850+00:00"),
        (datetime.datetime(2024, 1, 1, tzinfo=zone(hours=-23, minutes=-59, seconds=-59, microseconds=-999_999)),
         "2024-01-01 23:59:59.999999+00:00"),
        # Whole seconds: the offset as given, which carries the instant.
        (datetime.datetime(2024, 1, 1, 12, tzinfo=zone(hours=5, minutes=30, seconds=7)),
         "2024-01-01 12:00:00+05:30:07"),
    ])
    def test_the_exact_instant(self, since, written):
        plan, _ = _window_plan(since, None)
        assert plan.predicates == (pg(f"\"at\" >= TIMESTAMP WITH TIME ZONE '{written}'"),)

    def test_an_instant_that_utc_has_no_text_for(self):
        # Before year 1 in UTC: refused, not written at another instant.
        since = datetime.datetime(1, 1, 1, tzinfo=zone(microseconds=500))
        with pytest.raises(ValueError) as e:
            _window_plan(since, None)
        assert str(e.value) == (
            "datetime.datetime(1, 1, 1, 0, 0, tzinfo=datetime.timezone(datetime.timedelta(microseconds=500))) "
            "cannot be written exactly: its offset has a fraction of a second, and in UTC it falls outside years 1 "
            "to 9999")


FAR = FarOffset(2024, 1, 1, tzinfo=UTC)
NEAR = NearOffset(2024, 1, 1, tzinfo=UTC)


class TestOffsetsNoTimeZoneHas:
    @pytest.mark.parametrize("since, until", [(FAR, None), (None, FAR), (NEAR, None)],
                             ids=["since", "until", "a day and a microsecond west"])
    def test_refused_before_any_statement(self, since, until):
        adapter = FakeAdapter("postgres", Catalog([("at", "timestamp with time zone")]))
        with pytest.raises(ValueError) as e:
            plan_read(adapter, "s", "t", since=since, until=until)
        assert str(e.value) == ("utcoffset() must return a timedelta strictly between -timedelta(hours=24) and "
                                f"timedelta(hours=24), not {(since or until).utcoffset()!r}")
        assert adapter.statements == []


# ---- real servers -----------------------------------------------------------

SCHEMA = "vyn_window_instants"
EDGE = datetime.datetime(2024, 3, 1, 12, tzinfo=UTC)
# Rows a microsecond apart around both edges of the window, and a day of
# rows a minute apart between them.
AROUND = range(-1_000, 1_001)
DAY = datetime.timedelta(days=1)


def _instants() -> list[datetime.datetime]:
    edges = [edge + k * MICRO for edge in (EDGE, EDGE + DAY) for k in AROUND]
    inner = [EDGE + datetime.timedelta(minutes=m) for m in range(1, 24 * 60)]
    return sorted(edges + inner)


@pytest.fixture(scope="module")
def instants():
    return _instants()


def _create(engine, name: str, instants: list[datetime.datetime]) -> None:
    aware = engine.name == "postgres"
    engine.run(f"CREATE TABLE {name} (id integer PRIMARY KEY, at {'timestamptz' if aware else 'datetime(6)'})")
    values = ", ".join(
        f"({i}, '{(t if aware else t.replace(tzinfo=None)).isoformat(' ')}')" for i, t in enumerate(instants))
    engine.run(f"INSERT INTO {name} VALUES {values}")
    engine.analyze(SCHEMA, "instants")


@pytest.fixture
def table(engine, instants):
    with engine.fresh_schema(SCHEMA) as schema:
        _create(engine, f"{schema}.{engine.quote('instants')}", instants)
        yield engine


# Offsets of a fraction of a second either way, and with hours.
OFFSETS = [zone(microseconds=500), zone(microseconds=-500), zone(microseconds=1),
           zone(hours=5, minutes=30, microseconds=250), zone(hours=-9, seconds=-1, microseconds=-999_999)]


@pytest.mark.servers
class TestEdgesOnServers:
    @pytest.mark.parametrize("offset", OFFSETS, ids=["+500us", "-500us", "+1us", "+05:30+250us", "-09:00:01.999999"])
    def test_rows_at_the_edges_read_exactly(self, table, instants, offset):
        engine = table
        # The window's ends in the offset's zone, at a wall clock of whole
        # seconds: instants a fraction of a second off EDGE and EDGE + DAY.
        delta = offset.utcoffset(None)
        since = (EDGE + round(delta / datetime.timedelta(seconds=1)) * datetime.timedelta(seconds=1)).replace(
            tzinfo=offset)
        until = since + DAY
        if engine.name == "mariadb":
            # A naive column: the same instants as its wall clock in UTC.
            since, until = (v.astimezone(UTC).replace(tzinfo=None) for v in (since, until))
            instants = [t.replace(tzinfo=None) for t in instants]
        expected = {i for i, t in enumerate(instants) if since <= t < until}
        # (The first rows are those around EDGE: the window starts among them.)
        assert 0 < len(expected & set(range(len(AROUND)))) < len(AROUND)
        plan = plan_read(engine.adapter, SCHEMA, "instants", column="at", num_partitions=4, since=since, until=until)
        read: list[int] = []
        for condition in plan.predicates:
            read += [row[0] for row in engine.rows(f"SELECT id FROM {plan.table} WHERE {condition}")]
        assert len(read) == len(set(read)) and set(read) == expected
        assert plan.num_partitions == 4

    def test_an_offset_no_time_zone_has_is_refused(self, table):
        with pytest.raises(ValueError, match=r"^utcoffset\(\) must return a timedelta strictly between"):
            plan_read(table.adapter, SCHEMA, "instants", column="at", since=FAR)
