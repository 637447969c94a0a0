"""The job's steps: a server (embedded unless one is named), the plan, the
Spark read, the report."""

from __future__ import annotations

import os
import time
from contextlib import ExitStack
from typing import Any

import vyn.compute.jdbc_utils as jdbc_utils
from vyn.adapters.contracts.connection import Credentials
from vyn.compute.read_plan import plan_read, read_snapshot

from jobs.partitioned_read.console import Progress
from jobs.partitioned_read.demo_table import DEMO_SCHEMA, DEMO_TABLE, quoted, seed_demo_table
from jobs.partitioned_read.drivers import check_driver_in_jar, driver_class, driver_jar
from jobs.partitioned_read.embedded_postgres import running_postgres
from jobs.partitioned_read.errors import (OUTCOME, JobError, Target, describe, held_snapshot, session_ended, translated,
                                          why_ended)
from jobs.partitioned_read.incremental import IncrementalOutput, State, Window, check_columns, plan_window, stop_point
from jobs.partitioned_read.output import OutputTarget, check_format, rows_per_partition, write
from jobs.partitioned_read.partitions import auto_plan, count_rows, local_cores
from jobs.partitioned_read.processes import hook_point, signals_held
from jobs.partitioned_read.report import consistency_line, moved_warning, plan_rows, render_partitions, render_plan
from jobs.partitioned_read.settings import Settings
from jobs.partitioned_read.spark_session import spark_session
from jobs.partitioned_read.spark_status import ReadStatus, progress_line, reporting

# Seconds between the progress lines of a long read.
PROGRESS_EVERY = 5.0


def open_adapter(credentials: Credentials) -> Any:
    if credentials.type == "postgres":
        from vyn.adapters.postgres import PostgresAdapter
        return PostgresAdapter(credentials)
    from vyn.adapters.mysql import MySQLAdapter
    return MySQLAdapter(credentials, type_name="mysql")


def partition_counts(df: Any) -> list[int]:
    """Rows per partition of ``df``, counted inside the JVM (no Python worker)."""
    from pyspark.sql.functions import spark_partition_id

    found = {int(p): int(n) for p, n in df.select(spark_partition_id().alias("p")).groupBy("p").count().collect()}
    return [found.get(i, 0) for i in range(df.rdd.getNumPartitions())]


def partitions_label(plan: Any, given: int | None, auto: str, rows: int) -> str:
    """The partition count and where it came from; when it is not the count
    given, why (``rows``: the table's count)."""
    n = plan.num_partitions
    if given is None:
        return f"{n} ({auto})"
    if n == given:
        return f"{n} (given)"
    # The job's own words where it knows the reason; else the planner's.
    notes = tuple(getattr(plan, "notes", ()) or ())
    if rows == 0:
        why = "the table is empty: one partition reads it"
    elif plan.column is None:
        why = "no column to split on: one partition reads the whole table"
    elif notes:
        why = notes[0]
    elif plan.estimated_rows is not None and plan.estimated_rows < given:
        why = f"no more partitions than the {plan.estimated_rows:,} rows the catalog estimates"
    else:
        why = "the planner's choice"
    return f"{n} ({given} given; {why})"


def nulls_label(window: Window | None) -> str:
    """What the partition count leaves out: the first incremental run's
    partition of the column's NULLs."""
    if window is None or window.after is not None or window.predicates is None:
        return ""
    return f", and 1 more for the NULLs of {window.column}"


def has_null(adapter: Any, table: str, column: str) -> bool:
    """Whether ``column`` (quoted) of ``table`` holds a NULL, in the state
    the read sees (on the adapter's session, like ``count_rows``)."""
    _, result = adapter.execute(f"SELECT 1 FROM {table} WHERE {column} IS NULL LIMIT 1")
    return bool(result.rows)


def run(settings: Settings, *, rows: int, docker: bool, plan_only: bool, verbose: bool,
        progress: Progress, master: str = "local[*]", deploy: dict[str, str] | None = None,
        driver_host: str = "127.0.0.1", output: OutputTarget | None = None,
        progress_every: float = PROGRESS_EVERY, consistency: str = "snapshot",
        incremental: str | None = None) -> None:
    """``consistency``: "snapshot", "lock" or "none", already checked
    against the server's type (``cli.chosen_consistency``).  ``incremental``:
    the column of ``--incremental`` (``output`` is then given)."""
    started = time.monotonic()
    read = settings.read
    target = Target(docker=docker, cluster=not master.startswith("local"))
    # Errors are put into words inside the stack, before it stops Spark.
    with ExitStack() as stack, translated(target, verbose):
        if settings.credentials is None:
            with progress.step("starting the embedded PostgreSQL server"):
                server = stack.enter_context(running_postgres(progress=progress.say))
            values = {"type": "postgres", **server.settings()}
            source = f"embedded PostgreSQL {server.version} on {server.host}:{server.port}"
        else:
            values = settings.credentials
            source = ""
        credentials = Credentials(**values)
        target.address = f"{values.get('host', 'localhost')}:{values.get('port', '')}".rstrip(":")
        target.kind, target.user = credentials.type, str(values.get("user", ""))
        target.password_from = settings.password_from
        source = source or f"{credentials.type} at {target.address}"
        schema = read.schema or (values["database"] if credentials.type == "mysql" else DEMO_SCHEMA)
        table = read.table or DEMO_TABLE
        target.table = f"{schema}.{table}"
        batches = None
        if incremental is not None:
            assert output is not None
            recorded = {"type": credentials.type, "address": target.address,
                        "database": str(values.get("database", ""))}
            batches = stack.enter_context(IncrementalOutput(output.path, State(recorded, schema, table,
                                                                               incremental, output.format)))
            for name in batches.rolled:
                progress.say(f"{name} was moved into {output.path} by a run stopped before it could record "
                             "it: recorded now")
        adapter = stack.enter_context(open_adapter(credentials))
        if settings.credentials is None:
            with progress.step(f"seeding {schema}.{table} with {rows:,} rows"):
                seed_demo_table(adapter, rows, schema, table)

        jdbc_utils.set_docker_mode(docker)
        url, properties = jdbc_utils.build_jdbc_config(credentials)
        target.url = url

        given = read.partitions if isinstance(read.partitions, int) else None
        cores = local_cores(master)
        # The snapshot (or the lock) is held from the planning statements to
        # the end of the read and the write: it ends before the commit
        # (end_snapshot), or, on a failure, as the stack closes.
        snapshot = None
        if consistency != "none":
            snapshot = stack.enter_context(held_snapshot(read_snapshot(adapter, lock=consistency == "lock"), target))
        window = None
        with progress.step(f"planning the read of {schema}.{table}"):
            if batches is None:
                plan = plan_read(adapter, schema, table, column=read.partition_column, num_partitions=given,
                                 snapshot=snapshot)
                if given is None and cores is not None:
                    plan = auto_plan(adapter, schema, table, read.partition_column, plan, cores, snapshot)
                expected = count_rows(adapter, plan)
            else:
                window = plan_window(adapter, credentials.type, schema, table, batches.state, given, cores,
                                     snapshot)
                if window is not None:
                    plan, expected = window.plan, window.rows
        stop_point("planned")
        if batches is not None and window is None:
            state = batches.state
            if state.mark is None:
                print(f"nothing to read: {schema}.{table} has no {state.column} values yet; no output written",
                      flush=True)
            else:
                print(f"nothing new since {state.column} {state.mark}: {batches.path} and its mark are as they "
                      "were", flush=True)
            return

        auto = f"auto: {cores} cores" if given is None and cores is not None else "planner suggestion"
        report = plan_rows(source, url, properties, read.jdbc_driver, plan, expected,
                           partitions_label(plan, given, auto, expected) + nulls_label(window), docker,
                           "rows" if window is None else "rows in the window")
        report.append(("consistency", consistency_line(consistency)))
        if output is not None:
            report.append(("output", f"{output.path} ({output.format}, mode {output.mode})"))
        if window is not None and batches is not None:
            report.append(("incremental", f"{window.describe()}, {expected:,} rows; into "
                                          f"{batches.next_batch()}"))
            report.append(("state file", batches.state_path))
        if plan_only:
            print(render_plan(report), flush=True)
            return

        jar, packages, jar_source = driver_jar(credentials.type, read.jdbc_jar)
        spark_properties = {k: str(v) for k, v in properties.items()}
        driver = driver_class(jar, jar_source, spark_properties.get("driver", ""), read.jdbc_driver)
        if driver:
            spark_properties["driver"] = driver
        target.jar, target.driver = jar or "", driver
        if jar and driver:
            check_driver_in_jar(jar, driver)
        report.insert(3, ("JDBC driver", f"{jar or packages} ({jar_source})"))
        for i, (key, _) in enumerate(report):
            if key == "property driver" and driver != properties.get("driver"):
                report[i] = (key, f"{driver} (module: {properties.get('driver')})")
        if cores is not None:
            print(render_plan(report), flush=True)

        # Staging directories go after Spark has stopped (or its JVM has been
        # killed), so that no task writes into one after it is removed.
        staged = stack.enter_context(ExitStack())
        with progress.step(f"starting Spark ({master})"):
            spark = stack.enter_context(spark_session(jar, packages, verbose=verbose, master=master,
                                                      deploy=deploy, driver_host=driver_host))
        if cores is None:
            # A cluster's cores are known once its executors have registered.
            cores = max(1, int(spark.sparkContext.defaultParallelism))
            if given is None:
                if window is not None:
                    window = window.replanned(auto_plan(adapter, schema, table, window.column, plan, cores,
                                                        snapshot, window.since, window.until))
                    plan = window.plan
                else:
                    plan = auto_plan(adapter, schema, table, read.partition_column, plan, cores, snapshot)
                report = [(k, partitions_label(plan, None, f"auto: {cores} cores", expected) + nulls_label(window)
                           if k == "partitions" else v) for k, v in report]
            print(render_plan(report), flush=True)

        n = plan.num_partitions if window is None or window.predicates is None else len(window.predicates)
        verb = f"writing {output.format} to {output.path}" if output is not None else "counting"
        with progress.step(f"reading {schema}.{table} through JDBC in {n} partition{'s' if n > 1 else ''} "
                           f"({verb})"):
            read_started = time.monotonic()
            kwargs = plan.jdbc_kwargs(spark_properties)
            if window is not None and window.predicates is not None:
                kwargs["predicates"] = window.predicates
            df = spark.read.jdbc(url, plan.table, **kwargs)
            if batches is not None:
                check_columns(f"{schema}.{table}", list(df.columns))
            if output is not None:
                check_format(output.format, df.schema, f"{schema}.{table}",
                             lambda column: has_null(adapter, plan.table, quoted(credentials.type, column)))
            status = ReadStatus(spark, n)
            written = ""
            if batches is not None:
                staging = batches.new_staging()
            elif output is not None:
                staging = staged.enter_context(output.staging())
            with status.group(), reporting(status, progress.say, progress_every):
                if output is None:
                    counts = partition_counts(df)
                else:
                    written = write(df, output, staging)
            executors = status.executors()
            if output is not None:
                # The rows written, from the files themselves.
                counts = rows_per_partition(written, output.format, n)
            read_seconds = time.monotonic() - read_started
            progress.say(progress_line(n, n, None) + f", {sum(counts):,} rows")

        total = sum(counts)
        print(render_partitions(list(zip(counts, executors)), plan, expected, read_seconds,
                                time.monotonic() - started, "written" if output is not None else "read"),
              flush=True)
        if total != expected and snapshot is None:
            # Without a snapshot the partitions read at their own moments:
            # a count that moved meanwhile is what such a read gives.
            print(moved_warning(total, expected, "written" if output is not None else "read"), flush=True)
        elif total != expected:
            where = f"wrote {total:,} rows to its files" if output is not None else f"read {total:,} rows"
            kept = "; the output is not moved into place" if output is not None else ""
            raise JobError(f"Spark {where} but SELECT count(*) says {expected:,}{kept}")
        stop_point("staged")
        hook_point("staged")
        if snapshot is not None:
            end_snapshot(snapshot, consistency, target)
        # The commit point.  A stop signal waits until the output is in place
        # and the report says so; one that came meanwhile is only mentioned
        # (cli), as is anything after it: the run has succeeded.
        if batches is not None and window is not None:
            with signals_held(OUTCOME.stopped_by):
                with progress.step(f"adding {batches.next_batch()} to {batches.path}"):
                    name = batches.commit(written, window.kind, window.high, total)
                    OUTCOME.committed = True
                    hook_point("commit")
                print(render_plan([("incremental", f"{window.describe()}, {total:,} rows; mark {window.high} "
                                                   "recorded"),
                                   ("batch", os.path.join(batches.path, name)),
                                   ("state file", batches.state_path),
                                   ("committed", f"{total:,} rows in {batches.path}")]), flush=True)
            hook_point("committed")
            if snapshot is None:
                print("note: not a snapshot (--consistency none): a row committed while this run read, with a "
                      f"{window.column} below {window.high}, may be in no batch; --consistency lock (MySQL/MariaDB) "
                      "or snapshot (PostgreSQL) reads each row exactly once", flush=True)
        elif output is not None:
            with signals_held(OUTCOME.stopped_by):
                with progress.step(f"moving the output into place at {output.path}"):
                    output.commit(written)
                    OUTCOME.committed = True
                    hook_point("commit")
                print(render_plan([("committed", f"{total:,} rows in {output.path} (mode {output.mode})")]),
                      flush=True)
            hook_point("committed")


def end_snapshot(snapshot: Any, consistency: str, target: Target) -> None:
    """End the snapshot (or the lock) once every partition has read and the
    count check passed, before the commit: a failure to end it fails the
    run while nothing is visible yet.  A session the server has already
    ended (a standby's replay conflict, idle_in_transaction_session_timeout)
    took its transaction or lock with it, after the partitions had joined
    it and read: that is a warning, and the run goes on to its commit."""
    what = "read snapshot" if consistency == "snapshot" else "table lock"
    try:
        snapshot.__exit__(None, None, None)
    except Exception as e:
        if not session_ended(e):
            raise JobError(f"{describe(e, target)}; nothing was moved into place") from e
        print(f"warning: the {what}'s session had ended before the job ended it ({why_ended(e, target)}); every "
              "partition had read in it and the count matched, so the read is complete", flush=True)
