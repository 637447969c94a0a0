"""Starts Spark's JVM so that it dies with the job.

pyspark runs ``$SPARK_HOME/bin/spark-submit``; the job points SPARK_HOME,
for that one start, at a directory whose ``bin/spark-submit`` runs this
file::

    python -S jvm_launcher.py JOB_PID REAL_SPARK_HOME ARGS...

It asks the kernel for SIGKILL when its parent (the job) dies, checks the
job is still there (it may have died before the request), and then becomes
the real spark-submit, which becomes the JVM: the request holds across
those exec calls.  So a job stopped at any moment of Spark's start-up, even
before pyspark can talk to the JVM, leaves no JVM behind.  Standard
library only, Linux only (elsewhere it just runs spark-submit).
"""

import ctypes
import os
import signal
import sys

PR_SET_PDEATHSIG = 1


def main(argv: list[str]) -> None:
    job, home, args = int(argv[1]), argv[2], argv[3:]
    if sys.platform.startswith("linux"):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0) != 0:
            sys.exit(f"jvm_launcher: prctl failed: {os.strerror(ctypes.get_errno())}")
        if os.getppid() != job:
            sys.exit(0)  # the job is gone already
    os.environ["SPARK_HOME"] = home
    submit = os.path.join(home, "bin", "spark-submit")
    os.execv(submit, [submit, *args])


if __name__ == "__main__":
    main(sys.argv)
