"""Throwaway PostgreSQL and MariaDB servers for tests.

Each server gets a fresh temp directory, listens on 127.0.0.1 on a free
port and is stopped and deleted afterwards, also when a test fails; an
atexit hook catches what a crashed session leaves behind.

Missing binaries or drivers skip the dependent tests, except under
CI=true, where the machine must be fully provisioned and they fail.
"""

from __future__ import annotations

import atexit
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from dataclasses import asdict, dataclass
from typing import Callable, Iterator

import pytest

# The repository root, for the jobs package, also when pytest is not run
# from there.
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if _ROOT not in sys.path:
    sys.path.insert(0, _ROOT)

from jobs import embedded_postgres  # noqa: E402

__all__ = [
    "ServerInfo",
    "running_postgres",
    "running_mariadb",
    "pg_server",
    "mariadb_server",
    "pg_credentials",
    "mysql_credentials",
    "pg_adapter",
    "mysql_adapter",
]

STARTUP_TIMEOUT = 60.0
TEST_DATABASE = "vyn_test"


@dataclass(frozen=True)
class ServerInfo:
    host: str
    port: int
    user: str
    password: str
    database: str

    def as_dict(self) -> dict:
        return asdict(self)


# The machine lacks what a server or driver needs.
Unavailable = embedded_postgres.Unavailable


# Servers run without the sanitizer runtime that a sanitized test run
# preloads into the interpreter.
_SERVER_ENV = {k: v for k, v in os.environ.items()
               if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def _unavailable(reason: str) -> None:
    if os.environ.get("CI") == "true":
        pytest.fail(f"{reason} (required under CI)", pytrace=False)
    pytest.skip(reason)


# -- process bookkeeping -------------------------------------------------

_cleanups: dict[int, Callable[[], None]] = {}


@atexit.register
def _run_leftover_cleanups() -> None:
    for key in list(_cleanups):
        fn = _cleanups.pop(key, None)
        if fn is not None:
            try:
                fn()
            except Exception:
                pass


@contextmanager
def _cleanup_guard(fn: Callable[[], None]) -> Iterator[None]:
    """Run ``fn`` on exit, or at interpreter exit if we never get there."""
    key = id(fn)
    _cleanups[key] = fn
    try:
        yield
    finally:
        if _cleanups.pop(key, None) is not None:
            fn()


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _read(path: str, limit: int = 8000) -> str:
    try:
        with open(path, errors="replace") as f:
            return f.read()[-limit:]
    except OSError as e:
        return f"<no log: {e}>"


def _run(cmd: list[str], cwd: str, what: str) -> None:
    proc = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, env=_SERVER_ENV, capture_output=True,
                          text=True, timeout=STARTUP_TIMEOUT)
    if proc.returncode != 0:
        raise RuntimeError(f"{what} failed ({proc.returncode}): {' '.join(cmd)}\n"
                           f"{proc.stdout}\n{proc.stderr}")


# -- PostgreSQL ----------------------------------------------------------

@contextmanager
def running_postgres() -> Iterator[ServerInfo]:
    """Start a private PostgreSQL cluster; yields how to reach it over TCP.

    The server is the main job's embedded one (jobs/embedded_postgres.py).
    """
    with embedded_postgres.running_postgres(database=TEST_DATABASE, password="vyn-pg-secret") as s:
        yield ServerInfo(s.host, s.port, s.user, s.password, s.database)


# -- MariaDB -------------------------------------------------------------

def _find_binary(*names: str) -> str | None:
    for name in names:
        for d in ("/usr/sbin", "/usr/bin"):
            path = os.path.join(d, name)
            if os.access(path, os.X_OK):
                return path
        path = shutil.which(name)
        if path:
            return path
    return None


@contextmanager
def running_mariadb() -> Iterator[ServerInfo]:
    """Start a private MariaDB server; yields how to reach it over TCP."""
    mariadbd = _find_binary("mariadbd", "mysqld")
    install_db = _find_binary("mariadb-install-db", "mysql_install_db")
    if not mariadbd or not install_db:
        raise Unavailable("MariaDB server binaries not found (apt-get install mariadb-server)")

    user, password = "vyn", "vyn-maria-secret"
    tmp = tempfile.mkdtemp(prefix="vyn-maria-")
    data, log = os.path.join(tmp, "data"), os.path.join(tmp, "error.log")
    # mariadbd only runs as root when told so explicitly.
    run_as = ["--user=root"] if os.geteuid() == 0 else []
    proc: subprocess.Popen | None = None

    def stop() -> None:
        embedded_postgres.terminate(proc, timeout=30)
        shutil.rmtree(tmp, ignore_errors=True)

    with _cleanup_guard(stop):
        _run([install_db, "--no-defaults", f"--datadir={data}", *run_as,
              "--auth-root-authentication-method=normal", "--skip-test-db"], tmp, "mariadb-install-db")

        init_file = os.path.join(tmp, "init.sql")
        with open(init_file, "w") as f:
            f.write(
                f"CREATE DATABASE IF NOT EXISTS {TEST_DATABASE};\n"
                + "".join(
                    f"CREATE USER IF NOT EXISTS '{user}'@'{h}' IDENTIFIED BY '{password}';\n"
                    f"GRANT ALL PRIVILEGES ON *.* TO '{user}'@'{h}';\n"
                    for h in ("127.0.0.1", "localhost")
                )
            )

        port = _free_port()
        cmd = [
            mariadbd, "--no-defaults", f"--datadir={data}", *run_as,
            f"--port={port}", "--bind-address=127.0.0.1", f"--socket={tmp}/mysql.sock",
            f"--pid-file={tmp}/mariadbd.pid", f"--log-error={log}", f"--tmpdir={tmp}",
            f"--init-file={init_file}", "--skip-name-resolve", "--skip-log-bin",
            "--innodb-buffer-pool-size=32M", "--innodb-log-file-size=8M",
            "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0",
        ]
        proc = subprocess.Popen(cmd, cwd=tmp, stdin=subprocess.DEVNULL, env=_SERVER_ENV,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        # Ready once the log says so (the init file has run by then) and
        # the TCP port answers.
        deadline = time.monotonic() + STARTUP_TIMEOUT
        while True:
            if proc.poll() is not None:
                raise RuntimeError(f"MariaDB exited with {proc.returncode}:\n{_read(log)}")
            if "ready for connections" in _read(log, 100_000):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"MariaDB not ready after {STARTUP_TIMEOUT:.0f}s:\n{_read(log)}")
            time.sleep(0.1)

        yield ServerInfo("127.0.0.1", port, user, password, TEST_DATABASE)


# -- pytest fixtures -----------------------------------------------------

@pytest.fixture(scope="session")
def pg_server() -> Iterator[ServerInfo]:
    try:
        with running_postgres() as info:
            yield info
    except Unavailable as e:
        _unavailable(str(e))


@pytest.fixture(scope="session")
def mariadb_server() -> Iterator[ServerInfo]:
    try:
        with running_mariadb() as info:
            yield info
    except Unavailable as e:
        _unavailable(str(e))


def _require_driver(module: str, extra: str) -> None:
    try:
        __import__(module)
    except ImportError:
        _unavailable(f"{module} not installed (pip install './host[{extra}]')")


@pytest.fixture
def pg_credentials(pg_server: ServerInfo):
    _require_driver("psycopg", "postgres")
    from vyn.adapters.contracts.connection import Credentials

    return Credentials(type="postgres", **pg_server.as_dict())


@pytest.fixture
def mysql_credentials(mariadb_server: ServerInfo):
    _require_driver("pymysql", "mysql")
    from vyn.adapters.contracts.connection import Credentials

    return Credentials(type="mysql", **mariadb_server.as_dict())


@pytest.fixture
def pg_adapter(pg_credentials):
    from vyn.adapters.postgres import PostgresAdapter

    adapter = PostgresAdapter(pg_credentials)
    try:
        adapter.execute("SELECT 1")
        yield adapter
    finally:
        adapter.close()


@pytest.fixture
def mysql_adapter(mysql_credentials):
    from vyn.adapters.mysql import MySQLAdapter

    # The server is MariaDB; the module under test only knows "mysql".
    adapter = MySQLAdapter(mysql_credentials, type_name="mysql")
    try:
        adapter.execute("SELECT 1")
        yield adapter
    finally:
        adapter.close()
