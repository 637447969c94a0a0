"""The job's steps: a server (embedded unless one is named), the plan, the
Spark read, the report."""

from __future__ import annotations

import time
from contextlib import ExitStack
from typing import Any

import vyn.compute.jdbc_utils as jdbc_utils
from vyn.adapters.contracts.connection import Credentials
from vyn.compute.read_plan import plan_read

from jobs.partitioned_read.console import Progress
from jobs.partitioned_read.drivers import check_driver_in_jar, driver_jar
from jobs.partitioned_read.errors import JobError, Target, translated
from jobs.partitioned_read.report import plan_rows, render_partitions, render_plan
from jobs.partitioned_read.settings import Settings
from jobs.partitioned_read.spark_session import spark_session
from vyn_testing.postgres import running_postgres
from vyn_testing.tables import DEMO_SCHEMA, DEMO_TABLE, seed_demo_table


def open_adapter(credentials: Credentials) -> Any:
    if credentials.type == "postgres":
        from vyn.adapters.postgres import PostgresAdapter
        return PostgresAdapter(credentials)
    from vyn.adapters.mysql import MySQLAdapter
    return MySQLAdapter(credentials, type_name="mysql")


def partition_counts(df: Any) -> list[tuple[int, str]]:
    """(rows, executor id) per partition of ``df``, in partition order (one
    Spark job).  A standalone executor runs in its worker's app-*/<id>
    directory; in local mode the driver does the reading."""
    from pyspark.sql.functions import lit

    def count(index: int, rows: Any) -> Any:
        import os

        here = os.getcwd()
        on = os.path.basename(here) if os.path.basename(os.path.dirname(here)).startswith("app-") else "driver"
        yield index, sum(1 for _ in rows), on

    found = {i: (n, on) for i, n, on in df.select(lit(1)).rdd.mapPartitionsWithIndex(count).collect()}
    return [found.get(i, (0, "-")) for i in range(df.rdd.getNumPartitions())]


def run(settings: Settings, *, rows: int, docker: bool, plan_only: bool, verbose: bool,
        progress: Progress, master: str = "local[*]", deploy: dict[str, str] | None = None,
        driver_host: str = "127.0.0.1") -> None:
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
        source = source or f"{credentials.type} at {target.address}"
        adapter = stack.enter_context(open_adapter(credentials))
        schema = read.schema or (values["database"] if credentials.type == "mysql" else DEMO_SCHEMA)
        table = read.table or DEMO_TABLE
        target.table = f"{schema}.{table}"
        if settings.credentials is None:
            with progress.step(f"seeding {schema}.{table} with {rows:,} rows"):
                seed_demo_table(adapter, rows, schema, table)

        jdbc_utils.set_docker_mode(docker)
        url, properties = jdbc_utils.build_jdbc_config(credentials)
        target.url = url

        with progress.step(f"planning the read of {schema}.{table}"):
            given = read.partitions if isinstance(read.partitions, int) else None
            plan = plan_read(adapter, schema, table, column=read.partition_column, num_partitions=given)
            _, result = adapter.execute(f"SELECT count(*) FROM {plan.table}")
            expected = int(result.rows[0][0])

        report = plan_rows(source, url, properties, read.jdbc_driver, plan, expected, given is not None, docker)
        if plan_only:
            print(render_plan(report), flush=True)
            return

        jar, packages, jar_source = driver_jar(credentials.type, read.jdbc_jar)
        spark_properties = {k: str(v) for k, v in properties.items()}
        if read.jdbc_driver:
            spark_properties["driver"] = read.jdbc_driver
        target.jar, target.driver = jar or "", spark_properties.get("driver", "")
        if jar and spark_properties.get("driver"):
            check_driver_in_jar(jar, spark_properties["driver"])
        report.insert(3, ("JDBC driver", f"{jar or packages} ({jar_source})"))
        print(render_plan(report), flush=True)

        with progress.step(f"starting Spark ({master})"):
            spark = stack.enter_context(spark_session(jar, packages, verbose=verbose, master=master,
                                                      deploy=deploy, driver_host=driver_host))
        with progress.step(f"reading {schema}.{table} through JDBC in {plan.num_partitions} "
                           f"partition{'s' if plan.num_partitions > 1 else ''}"):
            read_started = time.monotonic()
            df = spark.read.jdbc(url, plan.table, **plan.jdbc_kwargs(spark_properties))
            counts = partition_counts(df)
            read_seconds = time.monotonic() - read_started

        print(render_partitions(counts, plan, expected, read_seconds, time.monotonic() - started), flush=True)
        total = sum(n for n, _ in counts)
        if total != expected:
            raise JobError(f"Spark read {total:,} rows but SELECT count(*) says {expected:,}")
