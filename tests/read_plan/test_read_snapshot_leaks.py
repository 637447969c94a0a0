"""Read snapshots, windows and block plans, repeated on success and error
paths, leave memory flat (the method is in leaks.py)."""

from __future__ import annotations

import datetime

import pytest

from leaks import assert_no_leak
from plan_catalog import Catalog
from test_read_plan_blocks import catalog as block_catalog
from test_read_snapshot import mysql_answers, pg_answers
from test_refleaks import swallowing
from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_testing.fakes import SNAPSHOT_WHO, FakeAdapter, answer

CALLS = 1_000
DAY = datetime.date(2024, 1, 1)


def snapshot_plan():
    adapter = FakeAdapter("postgres", pg_answers())
    with read_snapshot(adapter) as snapshot:
        plan = plan_read(adapter, "public", "t", num_partitions=4, snapshot=snapshot)
    return plan.jdbc_kwargs({"user": "u"})


def locked_plan():
    adapter = FakeAdapter("mysql", mysql_answers())
    with read_snapshot(adapter, lock=True) as snapshot:
        plan_read(adapter, "db", "t", num_partitions=4, snapshot=snapshot)
        plan_read(adapter, "db", "other", num_partitions=4, snapshot=snapshot)  # one table per lock


def bad_snapshot_id():
    with read_snapshot(FakeAdapter("postgres", pg_answers(("not an id",)))):
        pass


def pg_with(**overrides):
    """A snapshot's PostgreSQL session whose answers to the statements
    named (by a word in them) are those given."""
    def route(sql: str):
        for word, given in overrides.items():
            if word in sql:
                return given() if callable(given) else given
        return pg_answers()(sql)
    return route


def in_snapshot(route, lock=False, raises=False):
    def run():
        adapter = FakeAdapter("mysql" if lock else "postgres", route)
        with read_snapshot(adapter, lock=lock) as snapshot:
            plan_read(adapter, "db", "t", num_partitions=4, snapshot=snapshot)
            if raises:
                raise KeyError("the block's own")
    return run


def lost_lock():
    adapter = FakeAdapter("mysql", lambda sql: answer() if "vyn_lock_probe" in sql else mysql_answers()(sql))
    with read_snapshot(adapter, lock=True) as snapshot:
        plan_read(adapter, "db", "t", num_partitions=4, snapshot=snapshot)
        plan_read(adapter, "db", "t", num_partitions=4, snapshot=snapshot)


WHO = "SELECT pg_catalog.now(), pg_catalog.pg_backend_pid()"


def aborted_once():
    """The transaction aborted: its first answer at the end fails, and
    rolling back to the savepoint lets it answer."""
    answers = [RuntimeError("current transaction is aborted"), answer(SNAPSHOT_WHO)]
    in_snapshot(pg_with(**{WHO: lambda: answers.pop(0)}))()


def window(**options):
    catalog = Catalog([("d", "date")], rows=(100_000, 0), bounds=(DAY, DAY + datetime.timedelta(days=90)))
    return lambda: plan_read(FakeAdapter("postgres", catalog), "s", "t", num_partitions=8, **options)


CASES = {
    "snapshot": snapshot_plan,
    "lock": locked_plan,
    "bad snapshot id": bad_snapshot_id,
    "mysql without lock": lambda: read_snapshot(FakeAdapter("mysql")),
    "a transaction open": in_snapshot(pg_with(**{"SELECT pg_catalog.now()": answer((1,))})),
    "ended in the block": in_snapshot(pg_with(**{WHO: answer((SNAPSHOT_WHO[0], 1))})),
    "aborted, then back to the savepoint": aborted_once,
    "failing end while the block raises": in_snapshot(pg_with(ROLLBACK=lambda: ConnectionError("gone")), raises=True),
    "lock lost": lost_lock,
    "lock lost while the block raises": in_snapshot(
        lambda sql: answer() if "vyn_lock_probe" in sql else mysql_answers()(sql), lock=True, raises=True),
    "window": window(since=DAY, until=DAY + datetime.timedelta(days=100)),
    "window of the wrong kind": window(since=1),
    "blocks": lambda: plan_read(FakeAdapter("postgres", block_catalog()), "public", "t", column="ctid",
                                num_partitions=8),
}


@pytest.mark.parametrize("name", list(CASES))
def test_flat(name):
    assert_no_leak(swallowing(CASES[name]), CALLS)
