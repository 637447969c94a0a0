"""--output: what the job read, written with real Spark from the test
PostgreSQL server, and moved into place only when the write and its row
count (from the written files) succeed."""

from __future__ import annotations

import json
import os
import shutil
import signal
import time

import pytest

from vyn_testing.fixtures import PG_JAR, require_spark
from vyn_testing.job_runs import (NOWHERE, REFUSED_AT_NOWHERE, ROOT, cells, conn_args, only_error_line,
                                  partition_rows, run_job, started_job, stderr_until)
from vyn_testing.tables import quoted, seed_demo_table

from jobs.partitioned_read.incremental import STOP_AFTER_ENV
from jobs.partitioned_read.output import OUTPUT_RECORD, STAGING_TAG, make_staging, write_record

ROWS = 5_000
TABLE = "output_orders"


@pytest.fixture(scope="module")
def source(pg_server):
    """The job's --conn arguments for a 5,000-row demo table on the test server."""
    require_spark(PG_JAR)
    from vyn.adapters.contracts.connection import Credentials
    from vyn.adapters.postgres import PostgresAdapter

    adapter = PostgresAdapter(Credentials(type="postgres", **pg_server.settings()))
    seed_demo_table(adapter, ROWS, "public", TABLE)
    yield [*conn_args({"type": "postgres", **pg_server.settings()}), "--table", TABLE, "--partitions", "3"]
    adapter.execute(f"DROP TABLE IF EXISTS {quoted('postgres', 'public', TABLE)}", fetch=False)
    adapter.close()


def written(spark, path, fmt="parquet"):
    """(rows, sum of order_id) of an output directory, read back by Spark."""
    reader = spark.read.format(fmt)
    if fmt == "csv":
        reader = reader.option("header", "true").option("inferSchema", "true")
    row = reader.load(str(path)).selectExpr("count(*)", "sum(order_id)").collect()[0]
    return int(row[0]), int(row[1] or 0)


def leftovers(path):
    """Staging directories the job left beside ``path``."""
    return [n for n in os.listdir(path.parent) if ".vyn-staging-" in n]


def data_files(path):
    return sorted(n for n in os.listdir(path) if not n.startswith((".", "_")))


def recorded(path):
    """The job's record in an output directory."""
    with open(path / OUTPUT_RECORD, encoding="utf-8") as f:
        return json.load(f)


ALL = (ROWS, ROWS * (ROWS + 1) // 2)


@pytest.mark.servers
@pytest.mark.spark
def test_output_is_committed_refused_appended_and_replaced_only_on_success(source, spark, tmp_path):
    out = tmp_path / "orders"

    proc = run_job(*source, "--output", str(out))
    assert proc.returncode == 0, proc.stderr
    assert written(spark, out) == ALL
    table = cells(proc.stdout)
    assert table["output"] == [f"{out} (parquet, mode error)"]
    assert table["total"][:2] == [f"{ROWS:,}", "= SELECT count(*)"]
    assert table["largest/mean"][1] == "written"
    # One file per partition, and the report's counts are theirs.
    assert len(data_files(out)) == 3 and sum(partition_rows(proc.stdout)) == ROWS
    assert f"moving the output into place at {out}: done" in proc.stderr
    assert recorded(out)["format"] == "parquet"
    first = data_files(out)

    proc = run_job(*source, "--output", str(out))
    assert proc.returncode == 2
    assert only_error_line(proc) == (f"error: --output {out} exists: pass --mode overwrite to replace it, "
                                     "or --mode append to add to it")
    assert "starting Spark" not in proc.stderr and data_files(out) == first

    proc = run_job(*source, "--output", str(out), "--mode", "append")
    assert proc.returncode == 0, proc.stderr
    assert written(spark, out) == (2 * ALL[0], 2 * ALL[1])
    assert len(data_files(out)) == 6 and set(first) < set(data_files(out))
    appended = data_files(out)

    # A run that fails (no avro package in this Spark) leaves the old output as it was.
    proc = run_job(*source, "--output", str(out), "--mode", "overwrite", "--format", "avro")
    assert proc.returncode == 1
    assert "avro" in only_error_line(proc)
    assert data_files(out) == appended and written(spark, out) == (2 * ALL[0], 2 * ALL[1])

    proc = run_job(*source, "--output", str(out), "--mode", "overwrite")
    assert proc.returncode == 0, proc.stderr
    assert written(spark, out) == ALL and not set(data_files(out)) & set(appended)
    assert recorded(out)["format"] == "parquet"
    assert leftovers(out) == []


@pytest.mark.servers
@pytest.mark.spark
@pytest.mark.parametrize("fmt", ["orc", "json", "csv"])
def test_other_formats_are_written_and_counted_from_their_files(source, spark, tmp_path, fmt):
    out = tmp_path / "orders"
    proc = run_job(*source, "--output", str(out), "--format", fmt)
    assert proc.returncode == 0, proc.stderr
    assert written(spark, out, fmt) == ALL
    assert all(n.endswith("." + fmt) for n in data_files(out))
    assert sum(partition_rows(proc.stdout)) == ROWS and leftovers(out) == []


def test_append_refuses_output_of_another_format(tmp_path):
    out = tmp_path / "orders"
    out.mkdir()
    (out / "part-00000-x.c000.json").write_text("{}\n")
    write_record(str(out), "json")
    proc = run_job(*NOWHERE, "--output", str(out), "--mode", "append")
    assert proc.returncode == 2
    assert only_error_line(proc) == (f"error: --output {out} holds files of another format "
                                     "(part-00000-x.c000.json); --mode append adds parquet files to parquet "
                                     "output only")


@pytest.mark.servers
@pytest.mark.spark
def test_ctrl_c_while_writing_leaves_neither_output_nor_staging(pg_server, pg_adapter, tmp_path):
    require_spark(PG_JAR)
    seed_demo_table(pg_adapter, 1_000_000, "public", "output_big")
    out = tmp_path / "orders"
    try:
        with started_job(*conn_args({"type": "postgres", **pg_server.settings()}), "--table", "output_big",
                         "--partitions", "2", "--output", str(out)) as proc:
            stderr = stderr_until(proc, "(writing parquet")
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            rest = proc.communicate(timeout=120)[1]
    finally:
        pg_adapter.execute(f"DROP TABLE IF EXISTS {quoted('postgres', 'public', 'output_big')}", fetch=False)
    if proc.returncode == 0:  # a fast machine: the run was over before the signal
        assert len(data_files(out)) == 2
    else:
        assert proc.returncode == 130, stderr + rest
        assert not out.exists()
    time.sleep(1)  # anything still writing would show by now
    assert leftovers(out) == []


# -- paths the job never writes over ------------------------------------------------

class World:
    """A throwaway machine for the job: a home holding the working directory
    (a file in each), a copy of the job's source tree elsewhere, a directory
    another Spark job wrote, and a symlink to the working directory."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.home = tmp / "home"
        self.work = self.home / "work"
        self.src = tmp / "src"
        self.checkout = self.src / "checkout"
        self.other = tmp / "other"
        self.work.mkdir(parents=True)
        (self.home / "notes.txt").write_text("mine\n")
        (self.work / "keep.txt").write_text("mine\n")
        shutil.copytree(os.path.join(ROOT, "jobs"), self.checkout / "jobs",
                        ignore=shutil.ignore_patterns("__pycache__"))
        self.other.mkdir()
        (self.other / "_SUCCESS").write_text("")
        (self.other / "part-00000-x.snappy.parquet").write_text("")
        (tmp / "link").symlink_to(self.work)

    def run(self, *args, launcher=()):
        env = {**os.environ, "HOME": str(self.home), "PYTHONPATH": str(self.checkout),
               "PYTHONDONTWRITEBYTECODE": "1"}
        return run_job(*NOWHERE, *args, env=env, cwd=str(self.work), launcher=launcher)

    def files(self):
        return sorted((root, sorted(dirs), sorted(files)) for root, dirs, files in os.walk(self.tmp))


@pytest.fixture
def world(tmp_path):
    return World(tmp_path)


NEW = "; name a new directory for the output"
FOREIGN = (" exists and is not an output of this job (it has no " + OUTPUT_RECORD + " of the job): it is left "
           "alone; name a new directory, or remove it yourself")


@pytest.mark.parametrize("mode, path, line", [
    # Where an empty or a stray path lands: the working directory, what holds it, the home, the root.
    ("overwrite", "", "--output is an empty path (an unset variable?): it would be the working directory" + NEW),
    ("overwrite", ".", "--output . is the working directory {work}" + NEW),
    ("append", "../work/", "--output ../work/ is the working directory {work}" + NEW),
    ("overwrite", "{tmp}/link", "--output {tmp}/link is the working directory {work}" + NEW),
    ("overwrite", "../..", "--output ../.. holds the working directory {work}" + NEW),
    ("overwrite", "/", "--output / is the filesystem root" + NEW),
    ("overwrite", "{home}", "--output {home} is the home directory {home}" + NEW),
    # The job's own source tree, what is in it and what holds it.
    ("overwrite", "{checkout}", "--output {checkout} is the job's source tree {checkout}" + NEW),
    ("overwrite", "{checkout}/jobs", "--output {checkout}/jobs is inside the job's source tree {checkout}" + NEW),
    ("error", "{checkout}/out", "--output {checkout}/out is inside the job's source tree {checkout}" + NEW),
    ("overwrite", "{src}", "--output {src} holds the job's source tree {checkout}" + NEW),
    # A directory the job did not write, whatever its files say.
    ("overwrite", "{other}", "--output {other}" + FOREIGN),
    ("append", "{other}", "--output {other}" + FOREIGN),
    ("error", "{other}", "--output {other}" + FOREIGN),
])
def test_a_path_the_job_did_not_write_is_refused_and_left_as_it_was(world, mode, path, line):
    path = path.format(**vars(world))
    before = world.files()
    proc = world.run("--output", path, "--mode", mode)
    assert proc.returncode == 2, proc.stderr
    assert only_error_line(proc) == "error: " + line.format(**vars(world))
    assert world.files() == before


@pytest.mark.parametrize("make", [
    lambda d: (d / OUTPUT_RECORD).write_text("{not json"),
    lambda d: (d / OUTPUT_RECORD).write_text('{"version": 1}'),
    lambda d: (d / "_vyn_incremental.json").write_text("{}"),
], ids=["not JSON", "not the job's", "no incremental state"])
def test_a_record_the_job_did_not_write_is_not_one(world, make):
    make(world.other)
    proc = world.run("--output", str(world.other), "--mode", "overwrite")
    assert proc.returncode == 2
    assert only_error_line(proc) == f"error: --output {world.other}" + FOREIGN


@pytest.mark.parametrize("mode", ["overwrite", "append"])
def test_an_earlier_output_of_the_job_may_be_replaced_or_added_to(world, mode):
    out = world.tmp / "orders"
    out.mkdir()
    write_record(str(out), "parquet")
    proc = world.run("--output", str(out), "--mode", mode)
    assert proc.returncode == 1
    assert only_error_line(proc) == f"error: {REFUSED_AT_NOWHERE}"


@pytest.fixture
def read_only():
    """read_only(directory) -> a launcher under which the job sees
    ``directory`` read-only: a read-only bind mount in a mount namespace of
    its own for root (whom permissions do not stop), else its mode."""
    changed = []

    def make(directory):
        if os.geteuid() == 0:
            return ("unshare", "--mount", "--", "sh", "-c",
                    'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', str(directory))
        directory.chmod(0o555)
        changed.append(directory)
        return ()

    yield make
    for directory in changed:
        directory.chmod(0o755)


@pytest.mark.parametrize("mode", ["error", "append"])
def test_a_place_the_job_cannot_write_is_refused_before_spark(world, read_only, mode):
    # The output goes beside PATH (its staging) and, appended, into it.
    parent = world.tmp / "mount"
    out = parent / "orders"
    parent.mkdir()
    if mode == "append":
        out.mkdir()
        write_record(str(out), "parquet")
    blocked = out if mode == "append" else parent
    why = "a read-only filesystem" if os.geteuid() == 0 else "permission denied"
    proc = world.run("--output", str(out), "--mode", mode, launcher=read_only(blocked))
    assert proc.returncode == 2, proc.stderr
    assert only_error_line(proc) == (f"error: --output {out}: the directory {blocked} cannot be written ({why}); "
                                     "name a place the job can write")


# -- staging left by runs that were stopped -----------------------------------------

@pytest.mark.servers
@pytest.mark.spark
def test_a_killed_runs_staging_goes_at_the_next_run_and_nothing_else(source, spark, tmp_path):
    out = tmp_path / "orders"
    proc = run_job(*source, "--output", str(out), env={**os.environ, STOP_AFTER_ENV: "staged"})
    assert proc.returncode == -signal.SIGKILL, proc.stderr[-3000:]
    (stale,) = leftovers(out)
    assert len(data_files(tmp_path / stale / "data")) == 3 and not out.exists()

    # Beside it: a live run's staging, a stopped run's staging of another
    # PATH, and a directory of the staging's name that the job did not make.
    live, fd = make_staging(str(out), STAGING_TAG)
    other, other_fd = make_staging(str(tmp_path / "other"), STAGING_TAG)
    os.close(other_fd)
    lookalike = tmp_path / f".orders{STAGING_TAG}0000cafe"
    (lookalike / "data").mkdir(parents=True)
    try:
        proc = run_job(*source, "--output", str(out))
        assert proc.returncode == 0, proc.stderr
        assert written(spark, out) == ALL
        assert sorted(leftovers(out)) == sorted(os.path.basename(d) for d in (live, other, str(lookalike)))
    finally:
        os.close(fd)
