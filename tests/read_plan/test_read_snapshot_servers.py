"""read_snapshot on real servers, against what changes a snapshot from
outside or from within: table rewrites in other sessions (PostgreSQL),
writes and transactions on the snapshot's own session, and a MariaDB lock
released by a BEGIN."""

from __future__ import annotations

import threading
import time

import pytest

from vyn.compute.read_plan import plan_read, read_snapshot
from vyn_common.exceptions import VynRuntimeError

pytestmark = pytest.mark.servers

ROWS = 5_000
TABLE = "vyn_snapshot_rewrites"
DEADLINE = 60.0  # seconds; generous, the waits below end on events


def _poll(check, what: str) -> None:
    end = time.monotonic() + DEADLINE
    while not check():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


@pytest.fixture
def pg_table(pg_engine):
    pg_engine.run(f"DROP TABLE IF EXISTS {TABLE} CASCADE")
    pg_engine.run(f"CREATE TABLE {TABLE} (id bigint PRIMARY KEY, v integer NOT NULL)")
    pg_engine.run(f"INSERT INTO {TABLE} SELECT g, g FROM pg_catalog.generate_series(1, {ROWS}) AS s(g)")
    pg_engine.analyze(TABLE)
    yield pg_engine
    pg_engine.run(f"DROP TABLE IF EXISTS {TABLE} CASCADE")


def _idle(engine) -> bool:
    """Whether the engine's session has no transaction open: each statement
    then starts one of its own."""
    return engine.rows("SELECT pg_catalog.now()") != engine.rows("SELECT pg_catalog.now()")


class Other:
    """A second session running one statement in a thread of its own."""

    def __init__(self, engine, sql: str, setup: str | None = None) -> None:
        self.adapter = engine.connect()
        if setup is not None:
            self.adapter.execute(setup, fetch=False)
        self.pid = self.adapter.execute("SELECT pg_catalog.pg_backend_pid()")[1].rows[0][0]
        self.error: BaseException | None = None
        self.thread = threading.Thread(target=self._run, args=(sql,), daemon=True)
        self.thread.start()

    def _run(self, sql: str) -> None:
        try:
            self.adapter.execute(sql, fetch=False)
        except BaseException as e:  # reported by the test
            self.error = e

    def waiting_on_lock(self, engine) -> bool:
        rows = engine.rows(f"SELECT wait_event_type FROM pg_catalog.pg_stat_activity WHERE pid = {self.pid}")
        return bool(rows) and rows[0][0] == "Lock"

    def finish(self) -> None:
        self.thread.join(DEADLINE)
        assert not self.thread.is_alive()
        self.adapter.close()
        assert self.error is None, self.error


def _joined_count(engine, snapshot) -> int:
    """Rows a partition's session sees, joined as Spark's sessions join."""
    with engine.connect() as session:
        session.execute(snapshot.session_statement, fetch=False)
        count: int = session.execute(f"SELECT pg_catalog.count(*) FROM {TABLE}")[1].rows[0][0]
        session.execute("ROLLBACK", fetch=False)
        return count


REWRITES = {
    "truncate": f"TRUNCATE {TABLE}",
    "vacuum full": f"VACUUM FULL {TABLE}",
    "cluster": f"CLUSTER {TABLE} USING {TABLE}_pkey",
    "alter type": f"ALTER TABLE {TABLE} ALTER COLUMN v TYPE bigint",
}
PLANS = {"single": {"num_partitions": 1}, "block": {"column": "ctid", "num_partitions": 4},
         "stride": {"num_partitions": 4}}


class TestPostgresRewrites:
    @pytest.mark.parametrize("plan_options", PLANS.values(), ids=PLANS)
    @pytest.mark.parametrize("rewrite", REWRITES.values(), ids=REWRITES)
    def test_a_rewrite_waits_until_the_block_ends(self, pg_table, rewrite, plan_options):
        engine = pg_table
        with read_snapshot(engine.adapter, lock_timeout=0.5) as snapshot:
            plan_read(engine.adapter, "public", TABLE, snapshot=snapshot, **plan_options)
            other = Other(engine, rewrite)
            _poll(lambda: other.waiting_on_lock(engine) or not other.thread.is_alive(), "the rewrite")
            assert other.thread.is_alive() and other.error is None, "the rewrite ran inside the snapshot"
            # A partition queued behind the waiting rewrite fails within the
            # snapshot's lock_timeout instead of waiting for the block.
            with pytest.raises(engine.driver_error, match="lock timeout"):
                _joined_count(engine, snapshot)
        other.finish()  # it ran once the block had ended
        assert engine.count(TABLE) == (0 if rewrite.startswith("TRUNCATE") else ROWS)

    def test_a_partitioned_table_holds_its_partitions(self, pg_engine):
        pg_engine.run("DROP TABLE IF EXISTS vyn_snapshot_parted CASCADE")
        pg_engine.run("CREATE TABLE vyn_snapshot_parted (id bigint NOT NULL) PARTITION BY RANGE (id)")
        pg_engine.run("CREATE TABLE vyn_snapshot_parted_1 PARTITION OF vyn_snapshot_parted FOR VALUES FROM (0) "
                      "TO (1000000)")
        pg_engine.run("INSERT INTO vyn_snapshot_parted SELECT g FROM pg_catalog.generate_series(1, 100) AS s(g)")
        try:
            with read_snapshot(pg_engine.adapter) as snapshot:
                plan_read(pg_engine.adapter, "public", "vyn_snapshot_parted", num_partitions=1, snapshot=snapshot)
                other = Other(pg_engine, "TRUNCATE vyn_snapshot_parted_1")
                _poll(lambda: other.waiting_on_lock(pg_engine) or not other.thread.is_alive(), "the truncate")
                assert other.thread.is_alive(), "the partition was truncated inside the snapshot"
            other.finish()
        finally:
            pg_engine.run("DROP TABLE IF EXISTS vyn_snapshot_parted CASCADE")

    def test_a_lock_that_cannot_be_had_is_one_error_naming_the_table(self, pg_table):
        engine = pg_table
        holder = engine.connect()
        holder.execute("BEGIN", fetch=False)
        holder.execute(f"LOCK TABLE {TABLE} IN ACCESS EXCLUSIVE MODE", fetch=False)
        try:
            with read_snapshot(engine.adapter, lock_timeout=0.2) as snapshot:
                with pytest.raises(VynRuntimeError) as e:
                    plan_read(engine.adapter, "public", TABLE, num_partitions=1, snapshot=snapshot)
        finally:
            holder.execute("ROLLBACK", fetch=False)
            holder.close()
        assert str(e.value) == (f'Could not lock "public"."{TABLE}" in ACCESS SHARE MODE for the read snapshot '
                                "(lock_timeout=0.2 s; a session holds or waits for a lock that conflicts, such as "
                                "TRUNCATE, VACUUM FULL or ALTER TABLE): canceling statement due to lock timeout")
        # The snapshot's transaction was ended, though the failed LOCK had
        # aborted it.
        assert _idle(engine)

    @pytest.mark.parametrize("lock_timeout", [0, -1.0, float("nan"), float("inf"), 1e12, "1"])
    def test_lock_timeout_is_checked(self, pg_engine, lock_timeout):
        with pytest.raises((ValueError, TypeError), match="lock_timeout"):
            read_snapshot(pg_engine.adapter, lock_timeout=lock_timeout)




class TestPostgresOwnSession:
    @pytest.mark.parametrize("auto_begin", [True, False])
    def test_a_write_inside_the_block_fails_at_once(self, pg_table, auto_begin):
        engine = pg_table
        with read_snapshot(engine.adapter) as snapshot:
            with pytest.raises(engine.driver_error, match="read-only transaction"):
                engine.adapter.execute(f"INSERT INTO {TABLE} VALUES (0, 0)", auto_begin=auto_begin)
            if auto_begin:  # the adapter's savepoint kept the snapshot usable
                assert _joined_count(engine, snapshot) == ROWS
        assert _idle(engine) and engine.count(TABLE) == ROWS

    @pytest.mark.parametrize("isolation", ["READ COMMITTED", "REPEATABLE READ"])
    def test_entering_with_a_transaction_open_is_refused_and_leaves_it(self, pg_table, isolation):
        engine = pg_table
        engine.run(f"BEGIN ISOLATION LEVEL {isolation}")
        engine.run(f"INSERT INTO {TABLE} VALUES (0, 0)")
        snapshot = read_snapshot(engine.adapter)
        with pytest.raises(VynRuntimeError) as e:
            snapshot.__enter__()
        assert str(e.value) == (
            "The adapter's session has a transaction open: end it (COMMIT or ROLLBACK) before read_snapshot(), "
            "which opens a READ ONLY transaction of its own")
        assert not snapshot.open and not _idle(engine)
        engine.run("COMMIT")
        assert engine.count(TABLE) == ROWS + 1

    def test_a_transaction_ended_in_the_block_is_not_ours_to_roll_back(self, pg_table):
        engine = pg_table
        with pytest.raises(VynRuntimeError) as e:
            with read_snapshot(engine.adapter):
                engine.run("COMMIT")  # ends the snapshot's transaction
                engine.run("BEGIN")
                engine.run(f"INSERT INTO {TABLE} VALUES (0, 0)")
        assert str(e.value).startswith("The read snapshot's transaction was ended inside the block"), str(e.value)
        engine.run("COMMIT")  # the caller's own transaction was left open, its write pending
        assert engine.count(TABLE) == ROWS + 1


@pytest.fixture
def maria_table(mariadb_engine):
    engine = mariadb_engine
    engine.run(f"DROP TABLE IF EXISTS {TABLE}")
    engine.run(f"CREATE TABLE {TABLE} (id bigint PRIMARY KEY, v integer NOT NULL)")
    engine.run(f"INSERT INTO {TABLE} SELECT seq, seq FROM seq_1_to_{ROWS}")
    yield engine
    engine.run(f"DROP TABLE IF EXISTS {TABLE}")


class TestMariaDBLock:
    @pytest.mark.parametrize("found_by", ["next plan", "exit"])
    def test_a_lock_released_by_a_begin_raises(self, maria_table, found_by):
        engine = maria_table
        schema = engine.default_schema
        message = (f"The read snapshot's LOCK TABLES on `{schema}`.`{TABLE}` is no longer held: a BEGIN or COMMIT "
                   "on the adapter's session (execute(..., auto_begin=True)) releases it, and writers may have "
                   "changed the table since; run no transaction on the adapter inside the block, and read again")
        with pytest.raises(VynRuntimeError) as e:
            with read_snapshot(engine.adapter, lock=True) as snapshot:
                plan_read(engine.adapter, schema, TABLE, num_partitions=2, snapshot=snapshot)
                engine.adapter.execute("SELECT 1", auto_begin=True)
                writer = engine.connect()
                writer.execute(f"INSERT INTO {TABLE} VALUES (0, 0)")  # no longer waits
                writer.close()
                if found_by == "next plan":
                    with pytest.raises(VynRuntimeError) as again:
                        plan_read(engine.adapter, schema, TABLE, num_partitions=2, snapshot=snapshot)
                    assert str(again.value) == message
        assert str(e.value) == message

    def test_a_held_lock_passes_the_check_and_is_released(self, maria_table):
        engine = maria_table
        schema = engine.default_schema
        with read_snapshot(engine.adapter, lock=True) as snapshot:
            plan_read(engine.adapter, schema, TABLE, num_partitions=2, snapshot=snapshot)
            plan_read(engine.adapter, schema, TABLE, num_partitions=2, snapshot=snapshot)
            assert engine.rows(f"SHOW OPEN TABLES FROM `{schema}` LIKE '{TABLE}'")[0][2] > 0
        engine.run(f"INSERT INTO {TABLE} VALUES (0, 0)")


@pytest.mark.spark
def test_spark_reads_every_row_while_a_truncate_waits(pg_table):
    from vyn_testing.fixtures import PG_JAR, require_spark
    from spark_reads import SparkReader

    require_spark(PG_JAR)
    engine = pg_table
    url, properties = engine.jdbc()
    reader = SparkReader([PG_JAR])
    try:
        with read_snapshot(engine.adapter) as snapshot:
            plan = plan_read(engine.adapter, "public", TABLE, column="ctid", num_partitions=4, snapshot=snapshot)
            other = Other(engine, f"TRUNCATE {TABLE}")
            _poll(lambda: other.waiting_on_lock(engine) or not other.thread.is_alive(), "the truncate")
            assert other.thread.is_alive(), "the table was truncated inside the snapshot"
            # Given up, so that the partitions are not queued behind it.
            engine.rows(f"SELECT pg_catalog.pg_cancel_backend({other.pid})")
            other.thread.join(DEADLINE)
            assert isinstance(other.error, engine.driver_error)
            read = reader.read(url, plan.table, plan.jdbc_kwargs(properties), "id")
        assert read["rows"] == read["keys"] == ROWS and len(read["partitions"]) == 4
    finally:
        reader.close()


@pytest.mark.spark
def test_the_job_reads_every_row_while_a_truncate_waits(pg_table):
    from vyn_testing.fixtures import PG_JAR, require_spark
    from vyn_testing.job_runs import conn_args, started_job, stderr_until

    # The job counts in its snapshot as well, which holds ACCESS SHARE
    # from then on: this shows that its partitions, queued behind a
    # waiting TRUNCATE, neither hang nor miss a row.
    require_spark(PG_JAR)
    engine = pg_table
    with started_job(*conn_args(engine.settings()), "--table", TABLE, "--partitions", "4") as proc:
        stderr_until(proc, f"planning the read of public.{TABLE}: done")
        # It gives up on its own, so that the read's partitions, queued
        # behind it, go on.
        other = Other(engine, f"TRUNCATE {TABLE}", setup="SET lock_timeout = '2s'")
        other.thread.join(DEADLINE)
        assert isinstance(other.error, engine.driver_error) and "lock timeout" in str(other.error), other.error
        assert proc.stderr is not None
        stderr = proc.stderr.read()
        assert proc.wait(DEADLINE * 5) == 0, stderr[-3000:]
    other.adapter.close()
    assert engine.count(TABLE) == ROWS
