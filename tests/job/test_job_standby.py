"""Reads from a hot standby: the plan, the snapshot and the job there, and
a replayed change that ends the snapshot's session, named as such."""

from __future__ import annotations

import time
from contextlib import ExitStack

import pytest

from jobs.partitioned_read import errors
from test_job_errors import gone_words
from vyn_testing.fixtures import PG_JAR, require_spark
from vyn_testing.job_runs import cells, conn_args, partition_rows, run_job
from vyn_testing.standby import running_standby

pytestmark = pytest.mark.servers

ROWS = 6000


@pytest.fixture(scope="module")
def standby(request, pg_server):
    """(primary engine, standby server): a hot standby of the test server
    that cancels a conflicting read at once (max_standby_streaming_delay
    0), with public.h8_standby (ROWS rows, never analyzed) replayed there."""
    from vyn_testing.fixtures import engine_for

    with engine_for(request, "postgres") as primary:
        primary.run("DROP TABLE IF EXISTS public.h8_standby")
        primary.run("CREATE TABLE public.h8_standby (id integer PRIMARY KEY, v integer) "
                    "WITH (autovacuum_enabled = false)")
        primary.run(f"INSERT INTO public.h8_standby SELECT i, i FROM generate_series(1, {ROWS}) i")
        try:
            with running_standby(pg_server, max_standby_streaming_delay="0") as server:
                yield primary, server
        finally:
            primary.run("DROP TABLE IF EXISTS public.h8_standby")


def replayed(primary, replica) -> None:
    """Waits until ``replica`` has replayed everything ``primary`` wrote so far."""
    lsn = primary.rows("SELECT pg_catalog.pg_current_wal_lsn()::text")[0][0]
    deadline = time.monotonic() + 120
    while not replica.rows(f"SELECT pg_catalog.pg_last_wal_replay_lsn() >= '{lsn}'::pg_lsn")[0][0]:
        assert time.monotonic() < deadline, "the standby did not replay the primary's changes"
        time.sleep(0.05)


@pytest.fixture
def on_standby(standby):
    """(primary engine, standby engine), the standby up to date."""
    from vyn_testing.engines import connected

    primary, server = standby
    with connected("postgres", server) as replica:
        replayed(primary, replica)
        yield primary, replica


def test_the_analyze_note_on_a_standby_names_the_primary(on_standby):
    from vyn.compute.read_plan import plan_read

    _, replica = on_standby
    assert replica.rows("SELECT pg_catalog.pg_is_in_recovery()")[0][0]
    plan = plan_read(replica.adapter, "public", "h8_standby", num_partitions=3)
    assert plan.num_partitions == 3
    assert plan.notes == ("PostgreSQL keeps no statistics of column 'id': run ANALYZE on public.h8_standby (on a "
                          "standby: on its primary, whose statistics it has).",)


@pytest.mark.spark
def test_the_job_reads_a_standby_in_one_snapshot(standby, pg_server):
    require_spark(PG_JAR)
    # A standby set up for long reads, as the error line advises: the other
    # one cancels any query that a cleanup on the primary conflicts with
    # at once, whichever table the cleanup was of.
    with running_standby(pg_server, hot_standby_feedback=True) as server:  # standby: the table on the primary
        proc = run_job(*conn_args({"type": "postgres", **server.settings()}), "--table", "h8_standby",
                       "--partitions", "3")
    assert proc.returncode == 0, proc.stderr
    assert sum(partition_rows(proc.stdout)) == ROWS
    assert cells(proc.stdout)["total"] == [f"{ROWS:,}", "= SELECT count(*)", "", ""]


@pytest.mark.spark
def test_a_replay_conflict_before_the_partitions_join_says_what_to_do(on_standby, spark):
    from vyn.compute.read_plan import plan_read, read_snapshot

    primary, replica = on_standby
    reader = replica.connect()
    url, properties = replica.jdbc()
    server = replica.server
    target = errors.Target(address=f"127.0.0.1:{server.port}", url=url, kind="postgres", user="postgres")
    seen = {}
    try:
        pid = reader.execute("SELECT pg_catalog.pg_backend_pid()")[1].rows[0][0]
        with pytest.raises(errors.JobError) as caught:
            with ExitStack() as stack, errors.translated(target, False):
                snapshot = stack.enter_context(errors.held_snapshot(read_snapshot(reader), target))
                seen["id"] = snapshot.snapshot_id
                plan = plan_read(reader, "public", "h8_standby", num_partitions=2, snapshot=snapshot)
                # Rows the snapshot still sees, removed on the primary: their
                # removal, replayed, ends the session that holds it.
                primary.run("DELETE FROM public.h8_standby WHERE id % 2 = 0")
                primary.run("VACUUM public.h8_standby")
                replayed(primary, replica)
                deadline = time.monotonic() + 120
                while replica.rows(f"SELECT count(*) FROM pg_catalog.pg_stat_activity WHERE pid = {pid}")[0][0]:
                    assert time.monotonic() < deadline, "the replayed VACUUM did not end the snapshot's session"
                    time.sleep(0.05)
                spark.read.jdbc(url, plan.table, **plan.jdbc_kwargs(properties)).count()
    finally:
        reader.close()
        primary.run(f"INSERT INTO public.h8_standby SELECT i, i FROM generate_series(2, {ROWS}, 2) i")
    assert str(caught.value) == (
        f"a partition could not join the read snapshot ({gone_words(server, seen['id'])}): the job's "
        f"session that held it had ended first: a replay conflict on the standby 127.0.0.1:{server.port} ended "
        "the job's session (User query might have needed to see row versions that must be removed.); on the "
        "standby set hot_standby_feedback = on or a larger max_standby_streaming_delay, or read the primary")
