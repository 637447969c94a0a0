"""Runnable jobs that drive vyn.compute.jdbc_utils against real databases.

- ``jobs.embedded_postgres``: a throwaway PostgreSQL server and the demo
  table, shared by the main job and the test suite.
- ``jobs.partitioned_read``: the main job, ``python -m jobs.partitioned_read``.
"""
