"""The main job: a balanced, partitioned Spark JDBC read planned by
vyn.compute.read_plan.

    python -m jobs.partitioned_read [--partitions N|auto] [--rows N]
    python -m jobs.partitioned_read --profile mydb.toml [--table T]
    python -m jobs.partitioned_read --conn type=postgres --conn host=db ...

With no connection given it starts a throwaway PostgreSQL server, seeds
public.orders and reads that.  The files:

- ``cli``: the command line, exit statuses, the error line;
- ``settings``: profile and ``--conn`` loading and checks, secrets;
- ``run``: the steps (server, plan, read, report);
- ``report``: the plan and partition tables;
- ``console``: progress lines and ASCII tables;
- ``spark_session``: the local Spark session;
- ``drivers``: JDBC driver jars;
- ``errors``: error classes and their one-line translation.
"""
