"""The job's steps: a server (embedded unless one is named), the plan, the
Spark read, the check, the commit, and the report of each.  ``run`` lists
them in order; each is a method of ``Job``, which holds what they find."""

from __future__ import annotations

import os
import time
from contextlib import ExitStack
from dataclasses import dataclass
from typing import Any

import vyn.compute.jdbc_utils as jdbc_utils
from vyn.adapters.contracts.connection import Credentials
from vyn.compute.read_plan import read_snapshot

from jobs.partitioned_read import local_engine
from jobs.partitioned_read.console import Progress
from jobs.partitioned_read.demo_table import DEMO_SCHEMA, DEMO_TABLE, quoted, seed_demo_table
from jobs.partitioned_read.drivers import check_driver_in_jar, driver_class, driver_jar
from jobs.partitioned_read.embedded_postgres import running_postgres
from jobs.partitioned_read.errors import (OUTCOME, JobError, Target, UsageError, describe, held_snapshot, session_ended,
                                          translated, why_ended)
from jobs.partitioned_read.incremental import IncrementalOutput, State, Window, check_columns, plan_window, stop_point
from jobs.partitioned_read.output import OutputTarget, check_format, rows_per_partition, write
from jobs.partitioned_read.partitions import (and_where, auto_plan, check_columns_given, count_rows, local_cores,
                                              plan_given)
from jobs.partitioned_read.processes import hook_point, signals_held
from jobs.partitioned_read.report import consistency_line, moved_warning, plan_rows, render_partitions, render_plan
from jobs.partitioned_read.settings import Settings, size_bytes
from jobs.partitioned_read.spark_session import (PARQUET_DICTIONARY_KEY, PARQUET_ROW_GROUP_KEY, machine_memory,
                                                  parquet_row_group, sized_heap, spark_session)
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


@dataclass(frozen=True)
class RunOptions:
    """What one run is asked to do.  ``consistency``: "snapshot", "lock" or
    "none", already checked against the server's type
    (``cli.chosen_consistency``).  ``incremental``: the column of
    ``--incremental`` (``output`` is then given).  ``columns``: the columns
    of ``--columns`` (None: all); ``where``: ``--where``, the user's own
    SQL condition."""

    settings: Settings
    rows: int
    docker: bool
    plan_only: bool
    verbose: bool
    progress: Progress
    master: str = "local[*]"
    deploy: dict[str, str] | None = None
    driver_host: str = "127.0.0.1"
    output: OutputTarget | None = None
    progress_every: float = PROGRESS_EVERY
    consistency: str = "snapshot"
    incremental: str | None = None
    columns: tuple[str, ...] | None = None
    where: str | None = None
    quiet: bool = False  # no tables: only the result line (the plan with plan_only)
    engine: str = "spark"


def run(options: RunOptions) -> None:
    """The job's steps, in order; each is a method of ``Job``."""
    job = Job(options)
    # Errors are put into words inside the stack, before it stops Spark.
    with ExitStack() as stack, translated(job.target, options.verbose):
        job.stack = stack
        job.open_source()
        job.open_batches()
        job.connect()
        job.hold_snapshot()
        if not job.make_plan():
            job.say_nothing_new()
            return
        job.describe_plan()
        if options.plan_only:
            print(render_plan(job.report), flush=True)
            return
        if options.engine == "local":
            job.show(render_plan(job.report))
            job.read_locally()
        else:
            job.choose_driver()
            if job.cores is not None:
                job.show(render_plan(job.report))
            job.start_spark()
            if job.cores is None:
                job.replan_for_cluster()
                job.show(render_plan(job.report))
            job.read_table()
        job.check_count()
        stop_point("staged")
        hook_point("staged")
        if job.snapshot is not None:
            end_snapshot(job.snapshot, options.consistency, job.target)
        job.commit()


class Job:
    """One run's state, filled in by its steps as they find it out."""

    stack: ExitStack
    credentials: Credentials
    values: dict[str, Any]  # the credentials' keys
    source: str             # the server, for the report
    schema: str
    table: str
    adapter: Any
    url: str
    properties: dict[str, Any]
    plan: Any
    expected: int           # the count the read must match
    report: list[tuple[str, str]]
    jar: str | None
    packages: str | None
    spark_properties: dict[str, str]
    spark_conf: dict[str, str]  # Spark settings of the session (the heap sized where not given)
    spark: Any
    staged: ExitStack       # the staging directories, closed after Spark
    written: str
    counts: list[int]
    executors: Any
    read_seconds: float

    def __init__(self, options: RunOptions) -> None:
        self.options = options
        self.started = time.monotonic()
        self.read = options.settings.read
        self.target = Target(docker=options.docker, cluster=not options.master.startswith("local"))
        self.given = self.read.partitions if isinstance(self.read.partitions, int) else None
        self.cores = local_cores(options.master)
        self.batches: IncrementalOutput | None = None
        self.snapshot: Any = None
        self.window: Window | None = None

    def show(self, text: str) -> None:
        """A table of the report (none with --quiet)."""
        if not self.options.quiet:
            print(text, flush=True)

    def result(self, text: str) -> None:
        """The result line of --quiet, in place of the tables."""
        if self.options.quiet:
            print(text, flush=True)

    def open_source(self) -> None:
        """The server (the embedded one unless the settings name one) and
        the table to read."""
        settings, progress = self.options.settings, self.options.progress
        if settings.credentials is None:
            with progress.step("starting the embedded PostgreSQL server"):
                server = self.stack.enter_context(running_postgres(progress=progress.say))
            values = {"type": "postgres", **server.settings()}
            source = f"embedded PostgreSQL {server.version} on {server.host}:{server.port}"
        else:
            values = settings.credentials
            source = ""
        credentials = Credentials(**values)
        target = self.target
        target.address = f"{values.get('host', 'localhost')}:{values.get('port', '')}".rstrip(":")
        target.kind, target.user = credentials.type, str(values.get("user", ""))
        target.password_from = settings.password_from
        self.credentials, self.values = credentials, values
        self.source = source or f"{credentials.type} at {target.address}"
        self.schema = self.read.schema or (values["database"] if credentials.type == "mysql" else DEMO_SCHEMA)
        self.table = self.read.table or DEMO_TABLE
        target.table = f"{self.schema}.{self.table}"

    def open_batches(self) -> None:
        """``--incremental``: the output's batches and state, held for this
        run; a batch a stopped run moved in is recorded now."""
        output = self.options.output
        if self.options.incremental is None:
            return
        assert output is not None
        recorded = {"type": self.credentials.type, "address": self.target.address,
                    "database": str(self.values.get("database", ""))}
        self.batches = batches = self.stack.enter_context(IncrementalOutput(output.path, State(
            recorded, self.schema, self.table, self.options.incremental, output.format)))
        for name in batches.rolled:
            self.options.progress.say(f"{name} was moved into {output.path} by a run stopped before it could "
                                      "record it: recorded now")

    def connect(self) -> None:
        """The job's own session (the embedded server's table seeded) and
        the JDBC URL and properties of Spark's."""
        self.adapter = self.stack.enter_context(open_adapter(self.credentials))
        if self.options.settings.credentials is None:
            with self.options.progress.step(f"seeding {self.schema}.{self.table} with {self.options.rows:,} rows"):
                seed_demo_table(self.adapter, self.options.rows, self.schema, self.table)
        jdbc_utils.set_docker_mode(self.options.docker)
        self.url, self.properties = jdbc_utils.build_jdbc_config(self.credentials)
        self.target.url = self.url

    def hold_snapshot(self) -> None:
        """The snapshot (or the lock), held from the planning statements to
        the end of the read and the write: it ends before the commit
        (end_snapshot), or, on a failure, as the stack closes."""
        consistency = self.options.consistency
        if consistency != "none":
            self.snapshot = self.stack.enter_context(
                held_snapshot(read_snapshot(self.adapter, lock=consistency == "lock"), self.target))

    def make_plan(self) -> bool:
        """The plan and the count the read must match; False when an
        incremental run finds no row past its mark."""
        adapter, schema, table, given, cores = self.adapter, self.schema, self.table, self.given, self.cores
        where = self.options.where
        with self.options.progress.step(f"planning the read of {schema}.{table}"):
            if where is not None:
                self.check_where(where)
            if self.options.columns is not None:
                check_columns_given(adapter, self.credentials.type, schema, table, self.options.columns)
            if self.batches is None:
                plan = plan_given(adapter, self.credentials.type, "--partition-column", schema, table,
                                  self.read.partition_column, num_partitions=given, snapshot=self.snapshot,
                                  where=where)
                if given is None and cores is not None:
                    plan = auto_plan(adapter, schema, table, self.read.partition_column, plan, cores, self.snapshot,
                                     where=where)
                # With --where, the rows its conditions (each ANDed with it) take.
                self.plan, self.expected = plan, count_rows(adapter, plan, None if where is None else plan.predicates)
            else:
                self.window = plan_window(adapter, self.credentials.type, schema, table, self.batches.state, given,
                                          cores, self.snapshot, where)
                if self.window is not None:
                    self.plan, self.expected = self.window.plan, self.window.rows
        stop_point("planned")
        return self.batches is None or self.window is not None

    def check_where(self, where: str) -> None:
        """--where in a statement that reads no row (the server still
        resolves its names, syntax and rights): a condition the server
        refuses is the user's to mend, said before any planning."""
        table = quoted(self.credentials.type, self.schema, self.table)
        try:
            self.adapter.execute(f"SELECT 1 FROM {table} WHERE {and_where('false', where)}")
        except Exception as e:
            raise UsageError(f"--where: {describe(e, self.target)}; the condition is your own SQL, run as it is: "
                             "check its names and syntax for this server, and the rights it needs") from e

    def say_nothing_new(self) -> None:
        """An incremental run with no row past its mark: what it leaves as it was."""
        assert self.batches is not None
        state = self.batches.state
        if state.mark is None:
            print(f"nothing to read: {self.schema}.{self.table} has no {state.column} values yet; no output written",
                  flush=True)
        else:
            print(f"nothing new since {state.column} {state.mark}: {self.batches.path} and its mark are as they "
                  "were", flush=True)

    def describe_plan(self) -> None:
        """The report's rows for the plan."""
        plan, expected, window, output = self.plan, self.expected, self.window, self.options.output
        auto = f"auto: {self.cores} cores" if self.given is None and self.cores is not None else "planner suggestion"
        report = plan_rows(self.source, self.url, self.properties, self.read.jdbc_driver, plan, expected,
                           partitions_label(plan, self.given, auto, expected) + nulls_label(window),
                           self.options.docker, "rows" if window is None else "rows in the window")
        report.append(("consistency", consistency_line(self.options.consistency)))
        if self.options.where is not None:
            report.append(("where", " ".join(self.options.where.split())))
        if self.options.columns is not None:
            report.append(("columns", ", ".join(self.options.columns)))
        if self.options.engine == "local":
            report.append(("engine", local_engine.describe(self.credentials.type, self.cores or 1)))
        if output is not None:
            report.append(("output", f"{output.path} ({output.format}, mode {output.mode})"))
        self.spark_conf = dict(self.options.deploy or {})
        heap = self.spark_conf.get("spark.driver.memory")
        if self.options.engine == "local":
            pass  # no JVM
        elif heap is None and self.cores is not None:
            # In local mode the driver runs every task: its heap holds the
            # partitions read at once, and it is set before the JVM starts.
            tasks, memory = min(self.cores, plan.num_partitions), machine_memory()
            heap = f"{sized_heap(tasks, memory) // 2**20}m"
            self.spark_conf["spark.driver.memory"] = heap
            known = f"{memory / 2**30:.1f} GB of memory" if memory else "the machine's memory unknown"
            at_once = f"{tasks} partition{'s' if tasks > 1 else ''} at once"
            report.append(("driver heap", f"{heap} (sized: {at_once} on {self.cores} cores, {known})"))
        elif heap is not None:
            report.append(("driver heap", f"{heap} (given)"))
        if self.options.engine != "local" and output is not None and output.format == "parquet":
            self.spark_conf.setdefault(PARQUET_DICTIONARY_KEY, "false")
            if self.cores is not None and heap is not None:
                self.size_row_groups(heap, min(self.cores, plan.num_partitions), report)
        if window is not None and self.batches is not None:
            report.append(("incremental", f"{window.describe()}, {expected:,} rows; into "
                                          f"{self.batches.next_batch()}"))
            report.append(("state file", self.batches.state_path))
        self.report = report

    def size_row_groups(self, heap: str, tasks: int, report: list[tuple[str, str]]) -> None:
        """In local mode every Parquet writer shares the driver's heap: row
        groups small enough for ``tasks`` of them where Parquet's own are
        not (and the user sets none), said on the heap's row (the last)."""
        size = size_bytes(heap)
        group = None if size is None or PARQUET_ROW_GROUP_KEY in self.spark_conf else parquet_row_group(size, tasks)
        if group is None:
            return
        self.spark_conf[PARQUET_ROW_GROUP_KEY] = str(group)
        key, value = report[-1]
        report[-1] = (key, f"{value}; Parquet row groups of at most {group // 2**20} MB, for {tasks} partition"
                           f"{'s' if tasks > 1 else ''} at once")

    def choose_driver(self) -> None:
        """The JDBC driver's jar (or package) and class, checked, and the
        report's row for it."""
        properties = self.properties
        self.jar, self.packages, jar_source = driver_jar(self.credentials.type, self.read.jdbc_jar)
        self.spark_properties = {k: str(v) for k, v in properties.items()}
        driver = driver_class(self.jar, jar_source, self.spark_properties.get("driver", ""), self.read.jdbc_driver)
        if driver:
            self.spark_properties["driver"] = driver
        self.target.jar, self.target.driver = self.jar or "", driver
        if self.jar and driver:
            check_driver_in_jar(self.jar, driver)
        self.report.insert(3, ("JDBC driver", f"{self.jar or self.packages} ({jar_source})"))
        for i, (key, _) in enumerate(self.report):
            if key == "property driver" and driver != properties.get("driver"):
                self.report[i] = (key, f"{driver} (module: {properties.get('driver')})")

    def start_spark(self) -> None:
        # Staging directories go after Spark has stopped (or its JVM has been
        # killed), so that no task writes into one after it is removed.
        self.staged = self.stack.enter_context(ExitStack())
        options = self.options
        with options.progress.step(f"starting Spark ({options.master})"):
            self.spark = self.stack.enter_context(spark_session(self.jar, self.packages, verbose=options.verbose,
                                                                master=options.master, deploy=self.spark_conf,
                                                                driver_host=options.driver_host))
        # The heap the JVM got: spark.driver.memory holds only if it reached
        # the JVM's start.
        heap = self.spark.sparkContext._jvm.java.lang.Runtime.getRuntime().maxMemory()
        options.progress.say(f"Spark's driver heap: {int(heap) // 2**20:,} MB")

    def replan_for_cluster(self) -> None:
        """A cluster's cores are known once its executors have registered:
        the plan for them, and the report's partitions row."""
        self.cores = cores = max(1, int(self.spark.sparkContext.defaultParallelism))
        if self.given is not None:
            return
        window, args = self.window, (self.adapter, self.schema, self.table)
        if window is not None:
            self.window = window = window.replanned(auto_plan(*args, window.column, self.plan, cores, self.snapshot,
                                                              window.since, window.until, window.rows,
                                                              self.options.where))
            self.plan = window.plan
        else:
            self.plan = auto_plan(*args, self.read.partition_column, self.plan, cores, self.snapshot,
                                  where=self.options.where)
        label = partitions_label(self.plan, None, f"auto: {cores} cores", self.expected) + nulls_label(window)
        self.report = [(k, label if k == "partitions" else v) for k, v in self.report]

    def read_table(self) -> None:
        """Spark's read, counted or written to the staging output, with the
        rows per partition and their executors."""
        output, progress, window = self.options.output, self.options.progress, self.window
        n = self.plan.num_partitions if window is None or window.predicates is None else len(window.predicates)
        verb = f"writing {output.format} to {output.path}" if output is not None else "counting"
        with progress.step(f"reading {self.schema}.{self.table} through JDBC in {n} partition{'s' if n > 1 else ''} "
                           f"({verb})"):
            # The planner's notes (statistics, partitions, the columns read
            # in a type of the plan's customSchema), before the read they are about.
            for note in self.plan.notes:
                print(f"note: {note}", flush=True)
            read_started = time.monotonic()
            df = self.dataframe()
            status = ReadStatus(self.spark, n)
            self.written = ""
            staging = self.staging()
            with status.group(), reporting(status, progress, self.options.progress_every, self.expected,
                                           quiet=self.options.quiet):
                if output is None:
                    counts = partition_counts(df)
                else:
                    self.written = write(df, output, staging)
            self.executors = status.executors()
            if output is not None:
                # The rows written, from the files themselves.
                counts = rows_per_partition(self.written, output.format, n)
            self.read_seconds = time.monotonic() - read_started
            progress.say(progress_line(n, n, None) + f", {sum(counts):,} rows")
        self.counts = counts

    def read_locally(self) -> None:
        """The local engine's read (local_engine.py) in place of Spark's,
        counted or written to the staging output, with the rows per
        partition and the worker that read each."""
        output, progress, window, kind = self.options.output, self.options.progress, self.window, self.credentials.type
        local_engine.check_installed(kind)
        self.staged = self.stack.enter_context(ExitStack())
        conditions = local_engine.conditions(self.plan, window.predicates if window is not None else None, kind)
        n, workers = len(conditions), self.cores or 1
        self.written = local_engine.staging_for(output, self.staging()) or ""
        reader = local_engine.LocalRead(kind, self.values, self.plan.session_statement,
                                        output.format if output is not None else None, self.written or None,
                                        self.options.columns)
        name = f"{self.schema}.{self.table}"
        if output is not None:
            schema = reader.schema(self.plan.table)
            if self.batches is not None:
                check_columns(name, list(schema.names))
            check_format(output.format, local_engine.SchemaView(schema), name,
                         lambda column: has_null(self.adapter, self.plan.table, quoted(kind, column)))
        verb = f"writing {output.format} to {output.path}" if output is not None else "counting"
        with progress.step(f"reading {name} with the local engine in {n} partition{'s' if n > 1 else ''} "
                           f"({workers} workers, {verb})"):
            hook_point("local-read")
            read_started = time.monotonic()
            counts = reader.read(self.plan.table, conditions, workers, progress.say, self.options.progress_every)
            self.executors = reader.workers
            if output is not None:
                counts = rows_per_partition(self.written, output.format, n)
            self.read_seconds = time.monotonic() - read_started
            progress.say(progress_line(n, n, None) + f", {sum(counts):,} rows")
        self.counts = counts

    def dataframe(self) -> Any:
        """The JDBC read's DataFrame, its columns checked for the output."""
        kwargs = self.plan.jdbc_kwargs(self.spark_properties)
        if self.window is not None and self.window.predicates is not None:
            kwargs["predicates"] = self.window.predicates
        df = self.spark.read.jdbc(self.url, self.plan.table, **kwargs)
        if self.options.columns is not None:
            from pyspark.sql.functions import col

            # Each name quoted for Spark (a dot or a space in it is no
            # path); Spark's JDBC read then selects those columns alone.
            df = df.select(*(col("`" + c.replace("`", "``") + "`") for c in self.options.columns))
        name, output = f"{self.schema}.{self.table}", self.options.output
        if self.batches is not None:
            check_columns(name, list(df.columns))
        if output is not None:
            check_format(output.format, df.schema, name,
                         lambda column: has_null(self.adapter, self.plan.table, quoted(self.credentials.type, column)))
        return df

    def staging(self) -> str:
        """Where the output is written before its commit ("": no output)."""
        if self.batches is not None:
            return self.batches.new_staging()
        if self.options.output is not None:
            return self.staged.enter_context(self.options.output.staging())
        return ""

    def check_count(self) -> None:
        """The rows read (or written) against the count: the one warning of
        a read without a snapshot, else equal or the run fails."""
        total, expected, output = sum(self.counts), self.expected, self.options.output
        self.show(render_partitions(list(zip(self.counts, self.executors)), self.plan, expected, self.read_seconds,
                                    time.monotonic() - self.started, "written" if output is not None else "read",
                                    "local engine read" if self.options.engine == "local" else "Spark read"))
        if output is None:
            verdict = "= SELECT count(*)" if total == expected else f"!= SELECT count(*) = {expected:,}"
            n = len(self.counts)
            self.result(f"read {total:,} rows in {n} partition{'s' if n > 1 else ''} {verdict}")
        if total != expected and self.snapshot is None:
            # Without a snapshot the partitions read at their own moments:
            # a count that moved meanwhile is what such a read gives.
            print(moved_warning(total, expected, "written" if output is not None else "read"), flush=True)
        elif total != expected:
            where = f"wrote {total:,} rows to its files" if output is not None else f"read {total:,} rows"
            kept = "; the output is not moved into place" if output is not None else ""
            who = "the local engine" if self.options.engine == "local" else "Spark"
            raise JobError(f"{who} {where} but SELECT count(*) says {expected:,}{kept}")

    def commit(self) -> None:
        """The commit point.  A stop signal waits until the output is in
        place and the report says so; one that came meanwhile is only
        mentioned (cli), as is anything after it: the run has succeeded."""
        if self.batches is not None and self.window is not None:
            self.commit_batch(self.batches, self.window)
        elif self.options.output is not None:
            self.commit_output(self.options.output)

    def commit_batch(self, batches: IncrementalOutput, window: Window) -> None:
        total = sum(self.counts)
        with signals_held(OUTCOME.stopped_by):
            with self.options.progress.step(f"adding {batches.next_batch()} to {batches.path}"):
                name = batches.commit(self.written, window.kind, window.high, total)
                OUTCOME.committed = True
                hook_point("commit")
            self.show(render_plan([("incremental", f"{window.describe()}, {total:,} rows; mark {window.high} "
                                                   "recorded"),
                                   ("batch", os.path.join(batches.path, name)),
                                   ("state file", batches.state_path),
                                   ("committed", f"{total:,} rows in {batches.path}")]))
            self.result(f"committed {total:,} rows in {os.path.join(batches.path, name)}; mark {window.high} "
                        "recorded")
        hook_point("committed")
        if self.snapshot is None:
            print("note: not a snapshot (--consistency none): a row committed while this run read, with a "
                  f"{window.column} below {window.high}, may be in no batch; --consistency lock (MySQL/MariaDB) "
                  "or snapshot (PostgreSQL) reads each row exactly once", flush=True)

    def commit_output(self, output: OutputTarget) -> None:
        with signals_held(OUTCOME.stopped_by):
            with self.options.progress.step(f"moving the output into place at {output.path}"):
                output.commit(self.written)
                OUTCOME.committed = True
                hook_point("commit")
            committed = f"{sum(self.counts):,} rows in {output.path} (mode {output.mode})"
            self.show(render_plan([("committed", committed)]))
            self.result(f"committed {committed}")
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
