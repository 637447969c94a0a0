"""What the main job and the test suite share: throwaway database servers,
child-process handling, adapter doubles and test tables.

- ``vyn_testing.processes``: ending child processes, free ports, cleanups
  that also run at interpreter exit, signals held during a shutdown.
- ``vyn_testing.postgres``: an embedded PostgreSQL server (the job's own).
- ``vyn_testing.mariadb``: an embedded MariaDB server.
- ``vyn_testing.tables``: the demo table and the table shapes the tests read.
- ``vyn_testing.engines``: a server, a connection and its dialect as one engine.
- ``vyn_testing.fakes``: a scripted stand-in for the host adapter, and a spy.
- ``vyn_testing.twin``: the plain-Python twin of vyn.compute.jdbc_utils.
- ``vyn_testing.job_runs``: the main job run as a user runs it.
- ``vyn_testing.spark_cluster``: a Spark standalone master and workers.
- ``vyn_testing.netns``: a network namespace that stands for a container.
- ``vyn_testing.fixtures``: the pytest fixtures over all of these (tests only).

Importing the package imports none of them.
"""


class Unavailable(Exception):
    """This machine lacks what a server needs (binaries, a user to run as)."""
