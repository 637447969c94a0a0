"""Runnable jobs that drive vyn.compute against real databases.

- ``jobs.partitioned_read``: the main job, ``python -m jobs.partitioned_read``.

The embedded PostgreSQL server and the demo table it reads live in the
testing package (``vyn_testing``), which the test suite shares.
"""
