"""Spark's own settings on the job's command line and in its profile
(--conf, --driver-memory, [spark]), the driver's heap and running out of
it, --version and --quiet."""

from __future__ import annotations

import importlib.metadata
import os
import re
import tomllib

import pyarrow.parquet as pq  # type: ignore[import-untyped]
import pytest

from jobs.partitioned_read.settings import load
from jobs.partitioned_read.spark_session import machine_memory, out_of_memory, parquet_row_group, sized_heap
from vyn_testing.fixtures import PG_JAR, require_spark
from vyn_testing.job_runs import ROOT, cells, conn_args, only_error_line, run_job

GiB, MiB = 2**30, 2**20


@pytest.fixture
def profile(tmp_path):
    """profile(text) -> the path of a profile (mode 600) holding ``text``."""
    def write(text: str) -> str:
        path = tmp_path / "spark.toml"
        path.write_text(text)
        os.chmod(path, 0o600)
        return str(path)
    return write


# -- before anything starts -----------------------------------------------------

def test_a_profiles_spark_table_is_read_as_spark_conf_with_conf_over_it(profile):
    path = profile('[spark]\nspark.executor.memory = "2g"\n"spark.sql.shuffle.partitions" = 8\n'
                   "sql.adaptive.enabled = false\n"
                   '[spark.sql.parquet]\ncompression.codec = "zstd"\n')
    chosen = load(path, [], {}, ["spark.executor.memory=3g", "spark.hadoop.x=a=b"])
    assert chosen.spark == {"spark.executor.memory": "3g", "spark.sql.shuffle.partitions": "8",
                            "spark.sql.adaptive.enabled": "false", "spark.sql.parquet.compression.codec": "zstd",
                            "spark.hadoop.x": "a=b"}


@pytest.mark.parametrize("args, spark_table, message", [
    (["--conf", "spark.master=local[2]"], "", "--conf: spark.master is set by the job itself; use --master"),
    (["--conf", "spark.jars=/x.jar"], "", "--conf: spark.jars is set by the job itself; use --jdbc-jar"),
    (["--conf", "spark.jars.packages=a:b:1"], "",
     "--conf: spark.jars.packages is set by the job itself; use --jdbc-jar"),
    (["--conf", "spark.driver.bindAddress=0.0.0.0"], "",
     "--conf: spark.driver.bindAddress is set by the job itself; use --driver-host"),
    (["--conf", "spark.app.name=x"], "", "--conf: spark.app.name is set by the job itself"),
    (["--conf", "spark.local.dir=/tmp"], "", "--conf: spark.local.dir is set by the job itself"),
    (["--conf", "spark.ui.enabled"], "", "--conf takes KEY=VALUE, not 'spark.ui.enabled'"),
    (["--conf", "spark.driver.memory=lots"], "",
     "--conf: spark.driver.memory must be a size such as 512m or 4g, not 'lots'"),
    (["--driver-memory", "4x"], "", "argument --driver-memory: must be a size such as 512m or 4g, not '4x' "
                                    "(see --help)"),
    (["--executor-memory", "1 g"], "", "argument --executor-memory: must be a size such as 512m or 4g, "
                                       "not '1 g' (see --help)"),
    ([], 'spark.driver.host = "10.0.0.1"',
     "profile {path} [spark]: spark.driver.host is set by the job itself; use --driver-host"),
    ([], "spark.executor.instances = [2]",
     "profile {path} [spark]: spark.executor.instances must be a string, number or boolean, not an array"),
    (["--quiet", "--verbose"], "", "--quiet and --verbose ask for opposite things; give one of them"),
])
def test_spark_settings_the_job_cannot_take_are_refused_before_it_starts(profile, args, spark_table, message):
    path = profile(f'type = "postgres"\ndatabase = "d"\nuser = "u"\nport = 9\n[spark]\n{spark_table}\n')
    proc = run_job("--profile", path, *args)
    assert proc.returncode == 2, proc.stderr
    assert only_error_line(proc) == "error: " + message.format(path=path)
    assert proc.stdout == ""


def test_version_names_each_part_without_starting_anything():
    proc = run_job("--version", "--conn", "type=nonsense")  # answered before the settings are read
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    modules = f"{importlib.metadata.version(project['name'])} ({project['name']})"
    job, jdbc_utils, read_plan, host, pyspark = proc.stdout.splitlines()
    assert (job, jdbc_utils, read_plan) == (f"jobs.partitioned_read {project['version']}",
                                            f"vyn.compute.jdbc_utils {modules}", f"vyn.compute.read_plan {modules}")
    assert re.fullmatch(r"host layer \(vyn\.adapters\) \d\S* \(\S+\)", host), host
    try:  # the unit stages' venvs have no pyspark
        assert pyspark == f"pyspark {importlib.metadata.version('pyspark')} (pyspark)"
    except importlib.metadata.PackageNotFoundError:
        assert pyspark == "pyspark not installed"


@pytest.mark.parametrize("tasks, memory, heap", [
    (1, 64 * GiB, 1 * GiB),          # never below Spark's own default
    (15, 64 * GiB, 8 * GiB),         # a base and a share per task
    (15, 16 * GiB, 4 * GiB),         # at most a quarter of the memory
    (3, 2 * GiB, 1 * GiB),           # a small machine still gets Spark's default
    (15, None, 1 * GiB),             # memory unknown: Spark's default
    (7, 10 * GiB + 3, 2560 * MiB),   # whole MiB
])
def test_the_default_heap_follows_the_tasks_and_the_memory(tasks, memory, heap):
    assert sized_heap(tasks, memory) == heap


@pytest.mark.parametrize("heap, tasks, group", [
    (512 * MiB, 15, 8 * MiB),                   # measured: 16 MB groups ran out of this heap
    (sized_heap(15, 64 * GiB), 15, None),       # the sized heap holds Parquet's own
    (1 * GiB, 1, None),
    (512 * MiB, 256, 1 * MiB),                  # never below a page
])
def test_parquet_row_groups_shrink_to_share_a_small_heap(heap, tasks, group):
    assert parquet_row_group(heap, tasks) == group


# -- Spark --------------------------------------------------------------------------

def heap_in_effect(stderr: str) -> int:
    m = re.search(r"Spark's driver heap: ([\d,]+) MB", stderr)
    assert m, stderr
    return int(m[1].replace(",", ""))


@pytest.mark.spark
@pytest.mark.parametrize("args, spark_table, heap, row", [
    (["--driver-memory", "1536m"], 'spark.driver.memory = "2g"', 1536, "1536m (given)"),
    (["--conf", "spark.driver.memory=1280m"], 'spark.driver.memory = "2g"', 1280, "1280m (given)"),
    ([], 'spark.driver.memory = "1792m"', 1792, "1792m (given)"),
    (["--partitions", "3"], "", None, "sized: 3 partitions at once on"),
], ids=["flag-over-profile", "conf-over-profile", "profile", "sized"])
def test_the_driver_heap_asked_for_is_the_one_the_jvm_runs_with(profile, args, spark_table, heap, row):
    require_spark(PG_JAR)
    # A profile of Spark settings alone: the embedded server, and its demo table.
    proc = run_job("--profile", profile(f"[spark]\n{spark_table}\n"), "--rows", "60000", *args)
    assert proc.returncode == 0, proc.stderr
    shown = cells(proc.stdout)["driver heap"][0]
    assert row in shown, shown
    if heap is None:  # sized: what the report says, in whole MiB
        cores = len(os.sched_getaffinity(0))
        heap = sized_heap(min(cores, 3), machine_memory()) // MiB
        assert shown.startswith(f"{heap}m ")
    assert heap_in_effect(proc.stderr) == heap


@pytest.fixture
def wide_rows(pg_engine):
    """public.wide_rows: four rows of 100 MB of text each (TOAST keeps them
    small on disk)."""
    pg_engine.run("CREATE TABLE public.wide_rows (id integer PRIMARY KEY, body text)")
    pg_engine.run("INSERT INTO public.wide_rows SELECT i, pg_catalog.repeat(i::text, 100 * 1024 * 1024) "
                  "FROM pg_catalog.generate_series(1, 4) AS i")
    yield "wide_rows"
    pg_engine.run("DROP TABLE public.wide_rows")


@pytest.mark.servers
@pytest.mark.spark
@pytest.mark.parametrize("java_options", [[], ["--conf", "spark.driver.extraJavaOptions=-Dvyn.probe=1"]],
                         ids=["job's", "and the user's"])
def test_a_driver_out_of_memory_ends_with_one_line_naming_the_setting(pg_server, wide_rows, tmp_path, java_options):
    require_spark(PG_JAR)
    proc = run_job(*conn_args({"type": "postgres", **pg_server.settings()}), "--table", wide_rows,
                   "--partitions", "1", "--driver-memory", "512m", "--output", str(tmp_path / "out"), *java_options)
    assert proc.returncode == 1, proc.stderr
    assert only_error_line(proc) == f"error: {out_of_memory('512m')}"
    assert "spark " not in proc.stderr  # the job's log configuration holds beside the user's options
    assert not (tmp_path / "out").exists()


@pytest.fixture
def kilobyte_rows(pg_engine):
    """public.kilobyte_rows: 600,000 rows of about 1 KB (600 MB) that neither
    a Parquet dictionary nor Snappy makes much smaller: each text is the row's
    key before one of a thousand random 1 KB blocks, in turn (no two alike
    within a Parquet page)."""
    pg_engine.run("CREATE TABLE public.kilobyte_blocks AS SELECT b, (SELECT pg_catalog.string_agg(pg_catalog.md5("
                  "pg_catalog.random()::text || j::text || b::text), '') FROM pg_catalog.generate_series(1, 32) "
                  "AS k(j)) AS block FROM pg_catalog.generate_series(0, 999) AS g(b)")
    pg_engine.run("CREATE TABLE public.kilobyte_rows (id integer PRIMARY KEY, body text)")
    pg_engine.run("INSERT INTO public.kilobyte_rows SELECT i, i::text || block FROM pg_catalog.generate_series(1, "
                  "600000) AS g(i) JOIN public.kilobyte_blocks ON b = i OPERATOR(pg_catalog.%) 1000 ORDER BY i")
    pg_engine.run("ANALYZE public.kilobyte_rows")
    yield "kilobyte_rows"
    pg_engine.run("DROP TABLE public.kilobyte_rows, public.kilobyte_blocks")


@pytest.mark.servers
@pytest.mark.spark
def test_auto_writes_parquet_at_one_partition_a_core_within_a_small_given_heap(pg_server, kilobyte_rows, tmp_path):
    # Fifteen Parquet writers at once, each of a 40 MB partition: with
    # Parquet's own 128 MB row groups 512m runs out of memory.
    require_spark(PG_JAR)
    out = tmp_path / "out"
    proc = run_job(*conn_args({"type": "postgres", **pg_server.settings()}), "--table", kilobyte_rows,
                   "--master", "local[15]", "--driver-memory", "512m", "--output", str(out))
    assert proc.returncode == 0, proc.stderr
    report = cells(proc.stdout)
    assert report["partitions"][0].startswith("15 "), report["partitions"]
    assert report["driver heap"][0] == "512m (given); Parquet row groups of at most 8 MB, for 15 partitions at once"
    assert sum(pq.ParquetFile(f).metadata.num_rows for f in out.glob("*.parquet")) == 600_000


@pytest.mark.spark
@pytest.mark.parametrize("args, result", [
    ([], "read 3,000 rows in 1 partition = SELECT count(*)\n"),
    (["--output", "{out}"], "committed 3,000 rows in {out} (mode error)\n"),
    (["--plan-only"], None),  # the plan is the result
], ids=["count", "output", "plan-only"])
def test_quiet_prints_only_the_result(tmp_path, args, result):
    require_spark(PG_JAR)
    out = str(tmp_path / "out")
    proc = run_job("--quiet", "--rows", "3000", *(a.format(out=out) for a in args))
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    if result is None:
        assert cells(proc.stdout)["table"][0].startswith('"public"."orders" (3,000 rows')
        assert proc.stdout.startswith("+") and proc.stdout.rstrip().endswith("+")
    else:
        assert proc.stdout == result.format(out=out)
