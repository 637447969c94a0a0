"""A hot standby of a throwaway PostgreSQL server, for reads from a replica.

``running_standby(primary)`` takes a ``pg_basebackup -R`` copy of a server
that ``vyn_testing.postgres.running_postgres`` started, starts it as a hot
standby streaming from it (127.0.0.1 only, a free port, a data directory
of its own under the temp directory), and stops and deletes it when the
``with`` block ends, however it ends.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from contextlib import contextmanager
from dataclasses import replace
from typing import Iterator

from jobs.partitioned_read.embedded_postgres import _run, _run_as, start_on_free_port
from vyn_testing.postgres import PostgresServer, find_bindir
from vyn_testing.processes import SERVER_ENV, cleanup_guard, signals_held

__all__ = ["running_standby"]


@contextmanager
def running_standby(primary: PostgresServer, max_standby_streaming_delay: str = "30s",
                    hot_standby_feedback: bool = False) -> Iterator[PostgresServer]:
    """A hot standby of ``primary``, with the two settings that decide
    what happens to a read a replayed change conflicts with."""
    bindir = find_bindir()
    as_user, pw = _run_as()
    tmp = tempfile.mkdtemp(prefix="vyn-pg-standby-")
    data, sock, log = (os.path.join(tmp, n) for n in ("data", "sock", "server.log"))
    pg_ctl = [*as_user, os.path.join(bindir, "pg_ctl"), "-D", data]
    state = {"started": False}

    def stop() -> None:
        with signals_held():
            if state["started"]:
                subprocess.run([*pg_ctl, "stop", "-m", "immediate", "-w", "-t", "30"], cwd=tmp,
                               stdin=subprocess.DEVNULL, env=SERVER_ENV, capture_output=True,
                               start_new_session=True)
            shutil.rmtree(tmp, ignore_errors=True)

    with cleanup_guard(stop):
        os.mkdir(sock)
        if pw is not None:
            for p in (tmp, sock):
                os.chown(p, pw.pw_uid, pw.pw_gid)
        # Over the primary's socket, where initdb lets local connections in.
        _run([*as_user, os.path.join(bindir, "pg_basebackup"), "-D", data, "-R", "-X", "stream",
              "-c", "fast", "--no-sync", "-h", os.path.join(primary.data_dir, "sock"), "-p", str(primary.port),
              "-U", primary.user], tmp, "pg_basebackup")
        with open(os.path.join(data, "postgresql.conf"), "a") as f:
            f.write("\n# the standby: its own socket, a hot standby\n"
                    f"unix_socket_directories = '{sock}'\nhot_standby = on\n"
                    f"max_standby_streaming_delay = '{max_standby_streaming_delay}'\n"
                    f"hot_standby_feedback = {'on' if hot_standby_feedback else 'off'}\n")
        port = start_on_free_port(pg_ctl, tmp, log, "the standby", lambda port: state.update(started=True))
        yield replace(primary, port=port, data_dir=tmp)
