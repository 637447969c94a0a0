"""The test suite's shared parts: throwaway database servers, child-process
handling, adapter doubles and test tables.

- ``vyn_testing.processes``: the job's process helpers (ending child
  processes, free ports, cleanups that also run at interpreter exit).
- ``vyn_testing.postgres``: the job's embedded PostgreSQL server.
- ``vyn_testing.standby``: a hot standby of a test PostgreSQL server.
- ``vyn_testing.mariadb``: an embedded MariaDB server.
- ``vyn_testing.tables``: the table shapes the tests read, and the job's demo table.
- ``vyn_testing.engines``: a server, a connection and its dialect as one engine.
- ``vyn_testing.fakes``: a scripted stand-in for the host adapter, and a spy.
- ``vyn_testing.twin``: the plain-Python twin of vyn.compute.jdbc_utils.
- ``vyn_testing.job_runs``: the main job run as a user runs it.
- ``vyn_testing.spark_cluster``: a Spark standalone master and workers.
- ``vyn_testing.netns``: a network namespace that stands for a container.
- ``vyn_testing.fixtures``: the pytest fixtures over all of these (tests only).

The job's own modules are imported from ``jobs.partitioned_read``; the job
never imports this package.  Importing the package imports none of the
modules above.
"""

from jobs.partitioned_read.processes import Unavailable

__all__ = ["Unavailable"]
