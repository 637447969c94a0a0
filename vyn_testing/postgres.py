"""The embedded PostgreSQL server the tests start: the job's own."""

from jobs.partitioned_read.embedded_postgres import PostgresServer, find_bindir, running_postgres

__all__ = ["PostgresServer", "find_bindir", "running_postgres"]
