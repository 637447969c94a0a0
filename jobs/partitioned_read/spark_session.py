"""The job's Spark session: local[*] on the loopback, quiet, and gone at the end.

Only pyspark's public API is used.  The JVM's console output goes to a log
file in the session's own work directory (also the JVM's temp directory and
``spark.local.dir``) unless ``verbose``: descriptors 1 and 2 point there
while the JVM is launched, which it inherits.  The directory is deleted
when the session ends.
"""

from __future__ import annotations

import os
import shlex
import shutil
import signal
import sys
import tempfile
import threading
from contextlib import contextmanager
from typing import Any, Iterator

from jobs.partitioned_read.errors import JobError

_LOG4J = """\
rootLogger.level = {level}
rootLogger.appenderRef.out.ref = out
# The gateway's logger at the root's level keeps Spark from announcing a
# shell log level of its own.
logger.gateway.name = org.apache.spark.api.python.PythonGatewayServer
logger.gateway.level = {level}
appender.out.type = Console
appender.out.name = out
appender.out.target = SYSTEM_ERR
appender.out.layout.type = PatternLayout
appender.out.layout.pattern = spark %p %c{{1}}: %m%n
"""


# The driver's heap when not given: Spark's own default at least, else
# a base and a share per task it runs at once (in local mode every task
# runs in the driver: a Parquet writer buffers up to a 128 MB row group),
# and at most a quarter of the machine's memory.
SPARK_HEAP = 2**30
HEAP_BASE = 512 * 2**20
HEAP_PER_TASK = 512 * 2**20


def machine_memory() -> int | None:
    """The memory this process may use: the machine's (MemTotal), or its
    control group's limit where that is lower; None when unknown."""
    found: list[int] = []
    try:
        with open("/proc/meminfo") as f:
            found += [int(ln.split()[1]) * 1024 for ln in f if ln.startswith("MemTotal:")]
    except (OSError, ValueError, IndexError):
        pass
    for path in ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        try:
            with open(path) as f:
                found.append(int(f.read().strip()))
        except (OSError, ValueError):
            pass  # missing, or "max": no limit
    return min(found) if found else None


def sized_heap(tasks: int, memory: int | None) -> int:
    """The driver's heap in bytes for ``tasks`` tasks at once on a machine
    of ``memory`` bytes (see above)."""
    want = HEAP_BASE + HEAP_PER_TASK * max(1, tasks)
    cap = memory // 4 if memory else SPARK_HEAP
    return max(SPARK_HEAP, min(want, cap)) // 2**20 * 2**20


# A Parquet writer holds its row group in the heap until the group is full
# (parquet.block.size, 128 MB by default), so in a given heap smaller than
# the sized one, writers at one a core run it out of memory; smaller row
# groups keep them all in it.  Measured at 512m with 15 writers of 40 MB
# partitions: 16 MB groups ran out of memory, 8 MB ones did not.
PARQUET_ROW_GROUP_KEY = "spark.hadoop.parquet.block.size"
PARQUET_ROW_GROUP = 128 * 2**20


# Spark's Parquet writes without dictionary encoding took 0.67x (3M demo
# rows) and 0.77x (30M) the time, for files 2% smaller and 5% larger.
PARQUET_DICTIONARY_KEY = "spark.hadoop.parquet.enable.dictionary"


def parquet_row_group(heap: int, tasks: int) -> int | None:
    """The row group size in bytes for ``tasks`` Parquet writers at once in
    a heap of ``heap`` bytes: half of each one's share of the heap past half
    the sized heap's base, in whole MiB (at least one); None where Parquet's
    own size fits."""
    share = (heap - HEAP_BASE // 2) // max(1, tasks) // 2
    if share >= PARQUET_ROW_GROUP:
        return None
    return max(2**20, share // 2**20 * 2**20)


def out_of_memory(heap: str) -> str:
    return (f"Spark's driver ran out of memory (java.lang.OutOfMemoryError in a heap of {heap}): give it more "
            "with --driver-memory SIZE (spark.driver.memory), or read fewer partitions at once")


def find_java() -> str:
    home = os.environ.get("JAVA_HOME")
    if home and os.access(os.path.join(home, "bin", "java"), os.X_OK):
        return os.path.join(home, "bin", "java")
    java = shutil.which("java")
    if not java:
        raise JobError("Java not found: Spark needs Java 17 "
                       "(apt-get install openjdk-17-jre-headless, or set JAVA_HOME)")
    return java


@contextmanager
def _output_to(path: str | None) -> Iterator[None]:
    """Descriptors 1 and 2 on ``path`` for the block (None: unchanged)."""
    if path is None:
        yield
        return
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    log = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        os.dup2(log, 1)
        os.dup2(log, 2)
        yield
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in (*saved, log):
            os.close(fd)


def _real_spark_home() -> str:
    home = os.environ.get("SPARK_HOME")
    if home:
        return home
    import pyspark

    return os.path.dirname(os.path.abspath(pyspark.__file__))


@contextmanager
def _jvm_bound_to_this_process(work: str) -> Iterator[None]:
    """For the block, SPARK_HOME names a directory whose bin/spark-submit
    starts the JVM through ``jvm_launcher``, which ties the JVM's life to
    this process (see there)."""
    home = os.path.join(work, "spark-home")
    os.makedirs(os.path.join(home, "bin"))
    launcher = os.path.join(os.path.dirname(os.path.abspath(__file__)), "jvm_launcher.py")
    submit = os.path.join(home, "bin", "spark-submit")
    with open(submit, "w") as f:
        f.write("#!/bin/sh\n"
                f"exec {shlex.quote(sys.executable)} -S {shlex.quote(launcher)} {os.getpid()} "
                f"{shlex.quote(_real_spark_home())} \"$@\"\n")
    os.chmod(submit, 0o700)
    previous = os.environ.get("SPARK_HOME")
    os.environ["SPARK_HOME"] = home
    try:
        yield
    finally:
        if previous is None:
            os.environ.pop("SPARK_HOME", None)
        else:
            os.environ["SPARK_HOME"] = previous


def _children() -> set[int]:
    """This process's child processes."""
    found: set[int] = set()
    try:
        for task in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{task}/children") as f:
                found.update(int(p) for p in f.read().split())
    except OSError:
        pass
    return found


def _jvm_problem(log_path: str) -> str:
    """The last error line of the JVM's log."""
    try:
        with open(log_path, errors="replace") as f:
            lines = [ln.strip() for ln in f if ln.strip()]
    except OSError:
        return ""
    for line in reversed(lines):
        if not line.startswith("at ") and ("Exception" in line or "Error" in line or "unresolved" in line):
            return line
    return ""


@contextmanager
def spark_session(jar: str | None = None, packages: str | None = None, verbose: bool = False,
                  app: str = "vyn-partitioned-read", master: str = "local[*]",
                  deploy: dict[str, str] | None = None, driver_host: str = "127.0.0.1") -> Iterator[Any]:
    """A quiet session on ``master`` (local[*] by default), its driver bound
    to ``driver_host`` (127.0.0.1 unless executors elsewhere must reach it),
    stopped at the end.  ``deploy``: more Spark settings
    (executor cores and memory, the driver's heap, ``--conf``); its
    spark.driver.extraJavaOptions go after the job's own.  A failure after
    the JVM ran out of memory says so.  The driver jar goes to the executors
    through ``spark.jars``.  On a cluster the read waits (up to Spark's 30 s)
    for every executor asked for, so that the partitions spread over them.

    After an interrupt (a call into the JVM may be half done) the session is
    not stopped in order: the JVM is killed as the block ends.  Whatever
    happens, it ends with this process (the kernel kills it when this
    process ends, at any moment of its start-up too).
    """
    find_java()
    try:
        from pyspark.sql import SparkSession
    except ImportError:
        raise JobError("pyspark is not installed (pip install pyspark)") from None
    os.environ.setdefault("SPARK_LOCAL_IP", driver_host)
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    work = tempfile.mkdtemp(prefix="vyn-spark-")
    log4j = os.path.join(work, "log4j2.properties")
    log_path = os.path.join(work, "jvm.log")
    # The JVM touches this file at its first OutOfMemoryError (whatever it
    # logs, and however it then ends).
    oom = os.path.join(work, "out-of-memory")
    deploy = dict(deploy or {})
    java_options = (f"-Dlog4j.configurationFile=file:{log4j} -Djava.io.tmpdir={work} "
                    f'"-XX:OnOutOfMemoryError=touch {oom}" ' + deploy.pop("spark.driver.extraJavaOptions", ""))
    with open(log4j, "w") as f:
        f.write(_LOG4J.format(level="warn" if verbose else "error"))
    builder = (SparkSession.builder.master(master).appName(app)
               .config("spark.ui.enabled", "false")
               .config("spark.ui.showConsoleProgress", "false")
               .config("spark.sql.shuffle.partitions", "4")
               # Running tasks' rows reach the driver with each heartbeat
               # (spark_status); it stays far below spark.network.timeout (120s).
               .config("spark.executor.heartbeatInterval", "1s")
               .config("spark.driver.host", driver_host)
               .config("spark.driver.bindAddress", driver_host)
               .config("spark.driver.extraJavaOptions", java_options.strip())
               .config("spark.local.dir", work))
    if not master.startswith("local"):
        builder = builder.config("spark.scheduler.minRegisteredResourcesRatio", "1.0")
    for key, value in deploy.items():
        builder = builder.config(key, value)
    if jar:
        builder = builder.config("spark.jars", jar)
    if packages:
        builder = builder.config("spark.jars.packages", packages)

    # PySpark installs a SIGINT handler that calls into the JVM from inside
    # a pending call; plain KeyboardInterrupt is what the job wants.
    main_thread = threading.current_thread() is threading.main_thread()
    previous_sigint = signal.getsignal(signal.SIGINT)
    before = _children()
    try:
        with _output_to(None if verbose else log_path), _jvm_bound_to_this_process(work):
            spark = builder.getOrCreate()
        jvm = _children() - before
    except Exception as e:
        problem = _jvm_problem(log_path)
        shutil.rmtree(work, ignore_errors=True)
        if packages:
            raise JobError(f"Spark could not fetch {packages} (offline?): install the driver jar "
                           f"and pass --jdbc-jar{'; ' + problem if problem else ''}") from e
        if problem:
            raise JobError(f"Spark did not start: {problem}") from e
        raise
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    finally:
        if main_thread:
            signal.signal(signal.SIGINT, previous_sigint)

    graceful = True
    try:
        yield spark
    except BaseException as e:
        graceful = isinstance(e, Exception)
        if graceful and os.path.exists(oom):
            # Spark's own words say only that its context was shut down.
            raise JobError(out_of_memory(deploy.get("spark.driver.memory", "1g")), getattr(e, "details", "")) from e
        raise
    finally:
        if graceful:
            try:
                spark.stop()
            except Exception:
                pass
        else:
            # Stopped by a signal: the JVM goes now, so that none of its
            # tasks writes on while the job cleans up after it.
            for pid in jvm:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        shutil.rmtree(work, ignore_errors=True)
