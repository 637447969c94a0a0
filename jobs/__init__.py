"""Runnable jobs that drive vyn.compute against real databases.

- ``jobs.partitioned_read``: the main job, ``python -m jobs.partitioned_read``.

A job stands on its own: what it needs at run time (the embedded
PostgreSQL server, the demo table) is its own module.  The testing package
(``vyn_testing``) imports from the jobs, never the other way.
"""
