"""The job's failures: one line naming the root cause, with a hint, and the
exit status; Java exceptions put into words while the JVM is still up."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time

import pytest

from jobs.partitioned_read import errors
from jobs.partitioned_read.errors import Target, describe
from vyn_testing.fixtures import MARIADB_JAR, PG_JAR, require_spark, unavailable
from vyn_testing.job_runs import (ROOT, conn_args, data_dir, only_error_line, processes_mentioning,
                                  run_job, started_job, stderr_until)
from vyn_testing.tables import seed_demo_table

DOCKER_OUTSIDE = "Docker mode is on but this machine is not a Docker container"
DOCKER_INSIDE = ("Docker mode is on and this container does not know host.docker.internal: "
                 "start it with --add-host=host.docker.internal:host-gateway")
AUTH_HINT = "check the user and password"
TABLE_HINT = "check --schema and --table"
JAR_HINT = "pass the jar that holds it with --jdbc-jar, or its own class with --jdbc-driver"


def docker_hint() -> str:
    return DOCKER_INSIDE if errors.in_container() else DOCKER_OUTSIDE


@pytest.fixture
def orders(mariadb_engine):
    """vyn_test.orders on the test MariaDB (three rows)."""
    mariadb_engine.run("CREATE OR REPLACE TABLE vyn_test.orders (id integer PRIMARY KEY)")
    mariadb_engine.run("INSERT INTO vyn_test.orders VALUES (1), (2), (3)")
    yield "orders"
    mariadb_engine.run("DROP TABLE IF EXISTS vyn_test.orders")


# -- before Spark: the job's own connection -----------------------------------

@pytest.mark.servers
@pytest.mark.parametrize("override, message", [
    ({"password": "wrong"}, 'authentication failed at 127.0.0.1:{port}: password authentication failed '
                            f'for user "postgres"; {AUTH_HINT}'),
    ({"port": 1}, "connection refused by 127.0.0.1:1: is the database running and listening there?"),
    ({"host": "no-such-host.invalid"}, "unknown host no-such-host.invalid: check the host name"),
    ({"table": "no_such_table"}, f"missing table public.no_such_table: not in the catalog; {TABLE_HINT}"),
    ({"password": None}, "no password given for 127.0.0.1:{port}: fe_sendauth: no password supplied; "
                         "set VYN_DB_PASSWORD or PGPASSWORD (or password in the profile), or add a line for it "
                         "to the password file (~/.pgpass or $PGPASSFILE, mode 600)"),
    ({"database": "shopz"}, 'missing database at 127.0.0.1:{port}: database "shopz" does not exist; choose one '
                            "with --conn database=NAME (or database in the profile); "
                            "psql -h 127.0.0.1 -p {port} -U postgres -l lists them"),
], ids=["authentication", "refused", "unknown-host", "missing-table", "no-password", "missing-database"])
def test_postgres_errors_end_with_one_line(pg_server, override, message):
    table = override.pop("table", None)
    settings = {"type": "postgres", **pg_server.settings(), **override}
    env = {k: v for k, v in os.environ.items() if k not in ("VYN_DB_PASSWORD", "PGPASSWORD", "PGPASSFILE")}
    proc = run_job(*conn_args({k: v for k, v in settings.items() if v is not None}),
                   *(["--table", table] if table else []), env={**env, "PGPASSFILE": os.devnull})
    assert proc.returncode == 1
    assert only_error_line(proc) == "error: " + message.format(port=pg_server.port)
    assert pg_server.password not in proc.stderr + proc.stdout


@pytest.mark.servers
@pytest.mark.parametrize("override, message", [
    ({"password": "wrong"}, "authentication failed at 127.0.0.1:{port}: Access denied for user "
                            f"'vyn'@'127.0.0.1' (using password: YES) (MySQL error 1045); {AUTH_HINT}"),
    ({"table": "no_such_table"}, f"missing table vyn_test.no_such_table: not in the catalog; {TABLE_HINT}"),
    ({"database": "shopz"}, "missing database at 127.0.0.1:{port}: Unknown database 'shopz' (MySQL error 1049); "
                            "choose one with --conn database=NAME (or database in the profile); "
                            "mysql -h 127.0.0.1 -P {port} -u vyn -p -e 'SHOW DATABASES' lists them"),
], ids=["authentication", "missing-table", "missing-database"])
def test_mariadb_errors_end_with_one_line(mariadb_server, override, message):
    table = override.pop("table", None)
    proc = run_job(*conn_args({"type": "mysql", **mariadb_server.settings()}, **override),
                   *(["--table", table] if table else []))
    assert proc.returncode == 1
    assert only_error_line(proc) == "error: " + message.format(port=mariadb_server.port)


@pytest.mark.servers
def test_a_driver_class_the_jar_lacks_is_refused_before_spark(mariadb_server, orders):
    if not os.path.isfile(MARIADB_JAR):
        unavailable(f"{MARIADB_JAR} not found (apt-get install libmariadb-java)")
    proc = run_job(*conn_args({"type": "mysql", **mariadb_server.settings()}), "--table", orders,
                   "--jdbc-jar", MARIADB_JAR)
    assert proc.returncode == 1
    assert only_error_line(proc) == (f"error: missing driver class: com.mysql.cj.jdbc.Driver is not in "
                                     f"{MARIADB_JAR} (it has org.mariadb.jdbc.Driver); {JAR_HINT}")
    assert "starting Spark" not in proc.stderr


# A column with quotes of both dialects in its name: listed as a Python
# literal, it cannot end the line or the list.
ODD_COLUMN = "it's a \"we`ird\" one"


@pytest.fixture
def columns_table(engine):
    """A table in the job's default schema with a key and an odd column."""
    q = engine.quote
    engine.run(f"CREATE TABLE {q('vyn_columns')} (id integer PRIMARY KEY, {q(ODD_COLUMN)} integer)")
    engine.run(f"INSERT INTO {q('vyn_columns')} VALUES (1, 1), (2, 2)")
    yield engine
    engine.run(f"DROP TABLE IF EXISTS {q('vyn_columns')}")


@pytest.mark.servers
@pytest.mark.parametrize("option", ["--partition-column", "--incremental"])
@pytest.mark.parametrize("given", ["idd", 'id"; DROP TABLE vyn_columns; --'])
def test_a_column_the_table_lacks_is_a_usage_error_listing_its_columns(columns_table, tmp_path, option, given):
    engine = columns_table
    output = ["--output", str(tmp_path / "out")] if option == "--incremental" else []
    proc = run_job(*conn_args(engine.settings()), "--table", "vyn_columns", *output, option, given)
    schema = engine.server.database if engine.name == "mariadb" else "public"
    assert proc.returncode == 2, proc.stderr[-3000:]
    assert only_error_line(proc) == (f"error: {option} {given!r}: {schema}.vyn_columns has no such column; its "
                                     f"columns are 'id', {ODD_COLUMN!r}")
    assert "starting Spark" not in proc.stderr
    assert not (tmp_path / "out").exists()
    assert engine.count("vyn_columns") == 2


# -- inside Spark ---------------------------------------------------------------

@pytest.mark.spark
@pytest.mark.parametrize("verbose", [False, True], ids=["plain", "verbose"])
def test_docker_mode_outside_docker_names_the_cause(verbose):
    require_spark(PG_JAR)
    proc = run_job("--rows", "1000", "--docker", *(["--verbose"] if verbose else []))
    assert proc.returncode == 1
    line = f"error: unknown host host.docker.internal: {docker_hint()}"
    if verbose:
        assert proc.stderr.rstrip().endswith("\n" + line)
        assert "Traceback (most recent call last)" in proc.stderr
        assert "Caused by: java.net.UnknownHostException: host.docker.internal" in proc.stderr
        assert "\tat org.postgresql." in proc.stderr
    else:
        assert only_error_line(proc) == line
        assert "spark " not in proc.stderr  # Spark's own log lines stay in its log file


@pytest.mark.servers
@pytest.mark.spark
def test_a_driver_that_refuses_the_url_is_named(mariadb_server, orders):
    require_spark(PG_JAR)
    proc = run_job(*conn_args({"type": "mysql", **mariadb_server.settings()}), "--table", orders,
                   "--jdbc-jar", PG_JAR, "--jdbc-driver", "org.postgresql.Driver")
    assert proc.returncode == 1
    assert only_error_line(proc) == (
        f"error: the driver org.postgresql.Driver does not accept jdbc:mysql://127.0.0.1:{mariadb_server.port}"
        "/vyn_test: pass the database's own driver with --jdbc-jar and --jdbc-driver")


@pytest.fixture
def jvm_error(spark):
    """jvm_error(url, table, **properties) -> the exception of a Spark read."""
    def read(url: str, table: str, **properties: str) -> BaseException:
        with pytest.raises(Exception) as caught:
            spark.read.jdbc(url, table, properties=properties).count()
        return caught.value
    return read


@pytest.mark.servers
@pytest.mark.spark
@pytest.mark.parametrize("case, url, table, props, docker, message", [
    ("refused", "jdbc:postgresql://127.0.0.1:1/vyn_test", "pg_class", {}, False,
     "connection refused by 127.0.0.1:1: is the database running and listening there?"),
    ("unknown host", "jdbc:postgresql://no-such-host.invalid:{pg}/vyn_test", "pg_class", {}, False,
     "unknown host no-such-host.invalid: check the host name"),
    ("docker", "jdbc:postgresql://host.docker.internal:{pg}/vyn_test", "pg_class", {}, True,
     "unknown host host.docker.internal: {docker}"),
    ("authentication", "jdbc:postgresql://127.0.0.1:{pg}/vyn_test", "pg_class", {"password": "wrong"}, False,
     f'authentication failed at 127.0.0.1:{{pg}}: password authentication failed for user "postgres"; '
     f"{AUTH_HINT}"),
    ("missing table", "jdbc:postgresql://127.0.0.1:{pg}/vyn_test", "public.nope", {}, False,
     f'missing table public.nope: relation "public.nope" does not exist; {TABLE_HINT}'),
    ("missing table mariadb", "jdbc:mysql://127.0.0.1:{maria}/vyn_test", "vyn_test.nope",
     {"driver": "org.mariadb.jdbc.Driver", "user": "vyn", "password": "vyn-maria-secret"}, False,
     f"missing table vyn_test.nope: Table 'vyn_test.nope' doesn't exist; {TABLE_HINT}"),
    ("driver class", "jdbc:postgresql://127.0.0.1:{pg}/vyn_test", "pg_class",
     {"driver": "com.example.NoDriver"}, False,
     f"missing driver class: com.example.NoDriver is not on Spark's classpath; {JAR_HINT}"),
], ids=lambda v: v if isinstance(v, str) and " " not in v else None)
def test_java_exceptions_are_named_from_their_chain(jvm_error, pg_server, mariadb_server, case, url, table,
                                                     props, docker, message):
    url = url.format(pg=pg_server.port, maria=mariadb_server.port)
    base = {"user": "postgres", "password": pg_server.password, "driver": "org.postgresql.Driver"}
    exc = jvm_error(url, table, **{**base, **props})
    line = describe(exc, Target(address="unused:0", url=url, table=table, docker=docker))
    assert line == message.format(pg=pg_server.port, docker=docker_hint())


# -- a read snapshot whose session the server ends --------------------------------

@pytest.fixture
def ended_snapshot(pg_engine):
    """ended_snapshot(body) runs ``body(snapshot, target)`` inside the job's
    snapshot of a fresh table (as run.run holds it), the snapshot's session
    ended by its idle_in_transaction_session_timeout first; returns what
    ``body`` returned."""
    from contextlib import ExitStack

    from vyn.compute.read_plan import plan_read, read_snapshot

    pg_engine.run("DROP TABLE IF EXISTS public.h8_ended")
    pg_engine.run("CREATE TABLE public.h8_ended AS SELECT i AS id FROM generate_series(1, 1000) i")
    pg_engine.run("ALTER TABLE public.h8_ended ADD PRIMARY KEY (id)")
    adapter = pg_engine.connect()
    server = pg_engine.server
    url, _ = pg_engine.jdbc()
    target = Target(address=f"{server.host}:{server.port}", url=url, kind="postgres", user=server.user)

    def run(body):
        pid = adapter.execute("SELECT pg_backend_pid()")[1].rows[0][0]
        with ExitStack() as stack, errors.translated(target, False):
            snapshot = stack.enter_context(errors.held_snapshot(read_snapshot(adapter), target))
            plan = plan_read(adapter, "public", "h8_ended", num_partitions=2, snapshot=snapshot)
            adapter.execute("SET idle_in_transaction_session_timeout = '10ms'", fetch=False)
            deadline = time.monotonic() + 120
            while pg_engine.rows(f"SELECT count(*) FROM pg_stat_activity WHERE pid = {pid}")[0][0]:
                assert time.monotonic() < deadline, "the snapshot's session did not end"
                time.sleep(0.05)
            return body(plan, snapshot, target)

    try:
        yield run
    finally:
        adapter.close()
        pg_engine.run("DROP TABLE IF EXISTS public.h8_ended")


def gone_words(server, snapshot_id: str) -> str:
    """The server's words for a snapshot that is gone (PostgreSQL 18 has
    its own)."""
    if int(server.version.split(".")[0]) >= 18:
        return f'snapshot "{snapshot_id}" does not exist'
    return f'invalid snapshot identifier: "{snapshot_id}"'


def idle_timeout_line(target: Target) -> str:
    return (f"the server {target.address} ended the job's session at its idle_in_transaction_session_timeout; "
            f"raise it for {target.user} (ALTER ROLE {target.user} SET idle_in_transaction_session_timeout = 0 "
            "turns it off)")


@pytest.mark.servers
@pytest.mark.spark
def test_a_partition_that_joins_after_the_snapshot_ended_says_why(ended_snapshot, spark, pg_engine):
    _, properties = pg_engine.jdbc()
    seen = {}

    def read(plan, snapshot, target):
        seen.update(id=snapshot.snapshot_id, target=target)
        spark.read.jdbc(target.url, plan.table, **plan.jdbc_kwargs(properties)).count()

    with pytest.raises(errors.JobError) as caught:
        ended_snapshot(read)
    assert str(caught.value) == (f"a partition could not join the read snapshot "
                                 f"({gone_words(pg_engine.server, seen['id'])}): the job's session that held it had "
                                 "ended first: " + idle_timeout_line(seen["target"]))


@pytest.mark.servers
def test_a_snapshot_that_ended_does_not_hide_the_outcome(ended_snapshot, capsys):
    # After a read that succeeded: a warning, and the success stands.
    target = ended_snapshot(lambda plan, snapshot, target: target)
    assert capsys.readouterr().err == ("warning: the read snapshot's session had ended before the job closed it ("
                                       + idle_timeout_line(target) + "); the run no longer needed it\n")

    # After a failure: that failure, not the snapshot's.
    def fail(plan, snapshot, target):
        raise errors.JobError("Spark read 3 rows but SELECT count(*) says 4")

    with pytest.raises(errors.JobError) as caught:
        ended_snapshot(fail)
    assert str(caught.value) == "Spark read 3 rows but SELECT count(*) says 4"


@pytest.mark.parametrize("markers, hint", [
    ((), DOCKER_OUTSIDE),
    (("/",), DOCKER_INSIDE),
], ids=["host", "container"])
def test_the_docker_hint_depends_on_where_the_job_runs(monkeypatch, markers, hint):
    monkeypatch.setattr(errors, "CONTAINER_MARKERS", markers)
    cause = OSError("could not translate host name \"host.docker.internal\" to address: Name or service "
                    "not known")
    target = Target(address="host.docker.internal:5432", docker=True)
    assert describe(cause, target) == f"unknown host host.docker.internal: {hint}"
    assert describe(cause, Target(address="host.docker.internal:5432")) == \
        "unknown host host.docker.internal: check the host name"


# -- signals --------------------------------------------------------------------

# Started as a shell starts a background job: SIGINT ignored.
SIGINT_IGNORED = ["sh", "-c", 'trap "" INT; exec "$@"', "sh"]
# Started under nohup: SIGHUP ignored, and it must stay so.
SIGHUP_IGNORED = ["sh", "-c", 'trap "" HUP; exec "$@"', "sh"]


@pytest.mark.parametrize("signum, code, message, launcher", [
    (signal.SIGINT, 130, "error: interrupted", []),
    (signal.SIGINT, 130, "error: interrupted", SIGINT_IGNORED),
    (signal.SIGTERM, 143, "error: stopped by signal 15", []),
    # The hangup is ignored; only the SIGTERM after it stops the job.
    ((signal.SIGHUP, signal.SIGTERM), 143, "error: stopped by signal 15", SIGHUP_IGNORED),
    # A reader of the progress lines that goes away is no reason to leave
    # the server behind either.
    (None, None, None, []),
], ids=["ctrl-c", "ctrl-c-started-with-sigint-ignored", "sigterm", "sighup-under-nohup", "stderr-closed"])
def test_main_job_removes_its_server_when_stopped(signum, code, message, launcher):
    # For a signal: big enough that seeding is still running when it lands.
    rows = "5000000" if signum else "1000"
    proc = subprocess.Popen([*launcher, sys.executable, "-m", "jobs.partitioned_read", "--rows", rows,
                             "--plan-only"],
                            cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        stderr = ""
        deadline = time.monotonic() + 60
        while "seeding" not in stderr and time.monotonic() < deadline:
            line = proc.stderr.readline()
            if not line:
                break
            stderr += line
        if "seeding" not in stderr:
            if "PostgreSQL server binaries not found" in stderr or "no 'postgres' system user" in stderr:
                unavailable(stderr.strip().splitlines()[-1])
            pytest.fail(f"the job did not start its server:\n{stderr}")
        directory = data_dir(stderr)
        assert processes_mentioning(directory)
        if signum is None:
            proc.stderr.close()
            proc.stdout.read()
            proc.wait(timeout=60)
        else:
            for s in signum if isinstance(signum, tuple) else (signum,):
                proc.send_signal(s)
            rest = proc.communicate(timeout=60)[1]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if signum is not None:
        # 128 + N, or (rarely, when the interpreter takes the signal again
        # while it exits) death by the signal itself: a shell reports both
        # as the same status.
        last = signum[-1] if isinstance(signum, tuple) else signum
        assert proc.returncode in (code, -last), stderr + rest
        assert rest.rstrip().endswith(message)
    assert not os.path.exists(directory) and not processes_mentioning(directory)


def children(pid: int) -> list[int]:
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found += [int(p) for p in f.read().split()]
    return found


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


@pytest.mark.spark
@pytest.mark.parametrize("signum, code, message", [
    (signal.SIGINT, 130, "error: interrupted"),
    (signal.SIGTERM, 143, "error: stopped by signal 15"),
], ids=["ctrl-c", "sigterm"])
def test_a_signal_during_the_read_leaves_no_jvm_nor_server(signum, code, message):
    require_spark(PG_JAR)
    with started_job("--rows", "2000000", "--partitions", "2") as proc:
        stderr = stderr_until(proc, "reading")
        spawned = children(proc.pid)
        assert spawned  # the JVM, at least
        proc.send_signal(signum)
        rest = proc.communicate(timeout=120)[1]
    assert proc.returncode == code, stderr + rest
    assert rest.rstrip().endswith(message)
    directory = data_dir(stderr)
    deadline = time.monotonic() + 30  # the JVM ends once it sees the job's pipe close
    while any(alive(p) for p in spawned) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not [p for p in spawned if alive(p)]
    assert not os.path.exists(directory) and not processes_mentioning(directory)


def marked(marker: str) -> list[int]:
    """Live processes whose environment holds ``marker`` (the job's
    children inherit it, wherever they were reparented to)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker.encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return [p for p in found if alive(p)]


@pytest.fixture(scope="module")
def small_table(pg_server):
    """--conn arguments for a 1,000-row table on the test server."""
    require_spark(PG_JAR)
    from vyn.adapters.contracts.connection import Credentials
    from vyn.adapters.postgres import PostgresAdapter

    adapter = PostgresAdapter(Credentials(type="postgres", **pg_server.settings()))
    seed_demo_table(adapter, 1000, "public", "startup_orders")
    yield [*conn_args({"type": "postgres", **pg_server.settings()}), "--table", "startup_orders"]
    adapter.execute('DROP TABLE IF EXISTS "public"."startup_orders"', fetch=False)
    adapter.close()


@pytest.mark.servers
@pytest.mark.spark
@pytest.mark.parametrize("delay", [0.0, 0.4, 1.2, 2.5, 5.0])
def test_ctrl_c_at_any_moment_of_spark_start_up_leaves_no_jvm(small_table, delay):
    # The delays cover the launcher, spark-submit, the JVM's start and the
    # gateway's first calls (Spark's start takes some seconds here).
    marker = f"VYN_STARTUP_TEST={os.getpid()}-{delay}-{time.monotonic_ns()}"
    key, value = marker.split("=", 1)
    with started_job(*small_table, env={**os.environ, key: value}) as proc:
        stderr = stderr_until(proc, "starting Spark")
        time.sleep(delay)
        stopped = proc.poll() is None
        proc.send_signal(signal.SIGINT)
        rest = proc.communicate(timeout=120)[1]
    if stopped and proc.returncode != 0:  # a fast machine may have finished the read first
        assert proc.returncode == 130, stderr + rest
        assert rest.rstrip().endswith("error: interrupted")
    deadline = time.monotonic() + 20
    while marked(marker) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert marked(marker) == []
