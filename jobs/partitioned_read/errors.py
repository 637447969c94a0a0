"""Errors as the user sees them: one line, an exit status, and a hint.

A failure inside Spark is a Java exception behind a Python one; its chain
is walked while the JVM is still up (``translated`` wraps the part of the
job that runs Spark, inside the block that stops it), and the root cause
is named from the whole chain, Python and Java alike.
"""

from __future__ import annotations

import os
import re
import sys
import traceback
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Iterator

EXIT_OK, EXIT_FAILURE, EXIT_USAGE = 0, 1, 2

# Host names that mean "this machine" to whoever connects.
LOOPBACK = ("localhost", "127.0.0.1")

# Files a container runtime leaves in its containers (Docker, Podman).
CONTAINER_MARKERS = ("/.dockerenv", "/run/.containerenv")


class Outcome:
    """What decides a run's exit status besides the exception it ends with:
    the stop signal that arrived, and whether the run passed its commit
    point (after it the run has succeeded, whatever stops its cleanup).
    One per process, as signals are: ``cli`` resets it and installs the
    handlers that record the signal; ``run`` marks the commit."""

    def __init__(self) -> None:
        self.reset()

    def reset(self) -> None:
        self.signal: int | None = None   # the first SIGINT, SIGTERM or SIGHUP
        self.committed = False

    def stopped_by(self, signum: int) -> None:
        if self.signal is None:
            self.signal = signum


OUTCOME = Outcome()


class JobError(Exception):
    """A failure with a message meant for the user as it is."""

    status = EXIT_FAILURE

    def __init__(self, message: str, details: str = "") -> None:
        super().__init__(message)
        self.details = details  # the full traces, shown with --verbose


class UsageError(JobError):
    """A command line the job cannot run."""

    status = EXIT_USAGE


class ProfileError(UsageError):
    """Connection or read settings the job cannot use."""


class SnapshotGone(JobError):
    """A partition could not join the read snapshot: the session that held
    it had ended (``held_snapshot`` then says why)."""

    def __init__(self, message: str, details: str, words: str) -> None:
        super().__init__(message, details)
        self.words = words  # the server's, naming the snapshot


@dataclass
class Target:
    """What the job is reading, as far as it knows yet: for the messages."""

    address: str = ""      # host:port the job's own connection uses
    url: str = ""          # the JDBC URL Spark's connections use
    table: str = ""
    jar: str = ""
    driver: str = ""
    docker: bool = False
    cluster: bool = False  # executors in processes of their own, maybe elsewhere
    kind: str = ""         # the credentials type: postgres or mysql
    user: str = ""
    password_from: str = ""  # where the password came from (settings.Settings.password_from)

    @property
    def spark_address(self) -> str:
        """host:port of the JDBC URL."""
        m = re.match(r"jdbc:\w+://([^/:?;]+)(?::(\d+))?", self.url)
        return "" if m is None else f"{m[1]}:{m[2]}" if m[2] else m[1]


@dataclass(frozen=True)
class Link:
    """One exception of a chain, Python or Java."""

    name: str      # class name, qualified
    message: str
    java: bool


# -- walking the chain ------------------------------------------------------

def _java_throwable(exc: BaseException) -> Any:
    """The Java exception behind ``exc``, if any.  PySpark raises its own
    exceptions ``from None`` inside the handler of py4j's, so that one is
    the context."""
    found = getattr(exc, "java_exception", None)
    if found is None and type(exc).__module__.startswith("pyspark"):
        found = getattr(exc.__context__, "java_exception", None)
    return found


def _python_message(exc: BaseException) -> str:
    if type(exc).__module__.startswith("pymysql") and len(exc.args) == 2:
        return f"{exc.args[1]} (MySQL error {exc.args[0]})"
    return str(exc)


def chain(exc: BaseException) -> list[Link]:
    """``exc`` and its causes, outermost first, Java throwables included."""
    links: list[Link] = []
    seen: set[int] = set()
    current: BaseException | None = exc
    while current is not None and id(current) not in seen and len(links) < 40:
        seen.add(id(current))
        java = _java_throwable(current)
        if java is not None:
            try:
                for _ in range(20):
                    if java is None:
                        break
                    links.append(Link(str(java.getClass().getName()), str(java.getMessage() or ""), True))
                    java = java.getCause()
                break
            except Exception:
                pass  # the JVM is gone: keep what Python knows
        links.append(Link(f"{type(current).__module__}.{type(current).__qualname__}",
                          _python_message(current), False))
        current = current.__cause__ or (None if current.__suppress_context__ else current.__context__)
    return links


def traces(exc: BaseException) -> str:
    """The Python traceback, and the Java one when there is one."""
    text = "".join(traceback.format_exception(exc))
    java = None
    for e in (exc, exc.__cause__, exc.__context__):
        java = java or (e is not None and _java_throwable(e)) or None
    lines: list[str] = []
    try:
        caused = ""
        while java is not None and len(lines) < 2000:
            lines.append(f"{caused}{java.toString()}")
            lines += [f"\tat {frame.toString()}" for frame in java.getStackTrace()]
            java, caused = java.getCause(), "Caused by: "
    except Exception:
        pass
    return text + ("Java stack:\n" + "\n".join(lines) + "\n" if lines else "")


# MySQL/MariaDB client errors of a session that is gone: server gone away,
# connection lost, connection killed, idle client disconnected.
_MYSQL_SESSION_GONE = (2006, 2013, 1927, 4031)


def session_ended(exc: BaseException) -> bool:
    """Whether a statement failed because its session is gone: the server
    ended it (a FATAL error: a replay conflict on a standby,
    idle_in_transaction_session_timeout, pg_terminate_backend, KILL) or
    the connection broke; its transaction or lock went with it."""
    seen: set[int] = set()
    current: BaseException | None = exc
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        module = type(current).__module__
        if module.startswith("psycopg"):
            diag = getattr(current, "diag", None)
            if getattr(diag, "severity_nonlocalized", None) in ("FATAL", "PANIC"):
                return True
            # "server closed the connection unexpectedly": no message at all.
            if type(current).__name__ == "OperationalError" and getattr(current, "sqlstate", None) is None:
                return True
            # No transaction where the snapshot's was: the adapter had to
            # open a new session, the snapshot's having ended.
            if getattr(current, "sqlstate", None) == "25P01":
                return True
        if module.startswith("pymysql") and current.args and current.args[0] in _MYSQL_SESSION_GONE:
            return True
        current = current.__cause__ or current.__context__
    return False


# -- naming the cause -------------------------------------------------------

def one_line(text: str) -> str:
    return " ".join(str(text).split())


def _server_text(message: str) -> str:
    """A database's message without the client's wrapping: first line, no
    psycopg connection preamble, no severity word."""
    first = message.strip().splitlines()[0] if message.strip() else ""
    first = re.sub(r'^connection failed: (connection to server at "[^"]*"(, port \d+)? failed: )?', "", first)
    return one_line(re.sub(r"^(ERROR|FATAL):\s+", "", first))


def in_container() -> bool:
    return any(os.path.exists(p) for p in CONTAINER_MARKERS)


def _docker_hint(host: str, target: Target) -> str:
    if host != "host.docker.internal" or not target.docker:
        return "check the host name"
    if not in_container():
        return "Docker mode is on but this machine is not a Docker container"
    return ("Docker mode is on and this container does not know host.docker.internal: "
            "start it with --add-host=host.docker.internal:host-gateway")


def _database_hint(target: Target) -> str:
    host, _, port = target.address.rpartition(":") if ":" in target.address else (target.address, "", "")
    user = target.user or "USER"
    if target.kind == "mysql":
        listing = f"mysql -h {host} -P {port or 3306} -u {user} -p -e 'SHOW DATABASES'"
    else:
        listing = f"psql -h {host} -p {port or 5432} -U {user} -l"
    return f"choose one with --conn database=NAME (or database in the profile); {listing} lists them"


def _password_hint(target: Target) -> str:
    if target.kind == "mysql":
        return "set VYN_DB_PASSWORD (or password in the profile)"
    return ("set VYN_DB_PASSWORD or PGPASSWORD (or password in the profile), or add a line for it to the "
            "password file (~/.pgpass or $PGPASSFILE, mode 600)")


def _auth_hint(target: Target) -> str:
    # A password the user did not type here (an old PGPASSWORD, a stale
    # line of ~/.pgpass) is the one to suspect first.
    source = target.password_from
    if source and not source.startswith(("--conn", "profile ")):
        return f"check the user and the password, which came from {source}"
    return "check the user and password"


# What ends a session or a statement on the server's side: the words of its
# message, and the setting behind them.
_TIMEOUTS = {"idle-in-transaction timeout": "idle_in_transaction_session_timeout",
             "transaction timeout": "transaction_timeout", "idle-session timeout": "idle_session_timeout",
             "statement timeout": "statement_timeout", "lock timeout": "lock_timeout"}
_ENDED = re.compile(r"(terminating connection|canceling statement) due to (conflict with recovery|"
                    + "|".join(_TIMEOUTS) + ")")
# A partition's SET TRANSACTION SNAPSHOT once the exporting session is gone
# (PostgreSQL 18 words it as the second).
_SNAPSHOT_GONE = r'invalid snapshot identifier: "[^"]*"|snapshot "[^"]*" does not exist'
STANDBY_HINT = ("on the standby set hot_standby_feedback = on or a larger max_standby_streaming_delay, or read "
                "the primary")


def _detail(message: str) -> str:
    """The DETAIL line of a server message (psycopg's "DETAIL:", pgjdbc's
    "Detail:"), or ""."""
    m = re.search(r"^\s*DETAIL:\s*(.*?)\s*$", message, re.M | re.I)
    return m.group(1).rstrip(".") + "." if m else ""


def _ended(message: str, target: Target, address: str) -> str:
    m = _ENDED.search(message)
    assert m is not None
    what = "ended the job's session" if m[1] == "terminating connection" else "cancelled a read"
    if m[2] == "conflict with recovery":
        detail = _detail(message)
        return f"a replay conflict on the standby {address} {what}{f' ({detail})' if detail else ''}; {STANDBY_HINT}"
    setting, user = _TIMEOUTS[m[2]], target.user or "this user"
    return (f"the server {address} {what} at its {setting}; raise it for {user} "
            f"(ALTER ROLE {target.user or 'USER'} SET {setting} = 0 turns it off)")


def _find(links: list[Link], names: tuple[str, ...] = (), pattern: str | None = None) -> Link | None:
    """The innermost link whose class is one of ``names`` or whose message
    matches ``pattern``."""
    for link in reversed(links):
        if link.name.rsplit(".", 1)[-1] in names or (pattern and re.search(pattern, link.message, re.I)):
            return link
    return None


def describe(exc: BaseException, target: Target) -> str:
    """One line for ``exc``: the root cause named, a hint where one helps."""
    if isinstance(exc, JobError):
        return one_line(str(exc))
    links = chain(exc)
    in_jvm = any(link.java for link in links)
    address = (target.spark_address if in_jvm else target.address) or "the database"

    link = _find(links, pattern=r"fe_sendauth: no password supplied|"
                                r"requested \S+ authentication, but (no password was provided|the password "
                                r"is an empty string)")
    if link:
        return f"no password given for {address}: {_server_text(link.message)}; {_password_hint(target)}"
    link = _find(links, pattern=r"database \"[^\"]*\" does not exist|Unknown database '")
    if link:
        return f"missing database at {address}: {_server_text(link.message)}; {_database_hint(target)}"
    link = _find(links, pattern=r"password authentication failed|Access denied for user|"
                                r"authentication failed|no pg_hba\.conf entry")
    if link:
        return f"authentication failed at {address}: {_server_text(link.message)}; {_auth_hint(target)}"
    link = _find(links, ("UnknownHostException",),
                 r"could not translate host name|Name or service not known|nodename nor servname|"
                 r"Temporary failure in name resolution")
    if link:
        host = link.message.strip() if link.name.endswith("UnknownHostException") else address.rsplit(":", 1)[0]
        return f"unknown host {host}: {_docker_hint(host, target)}"
    if _find(links, ("ConnectException",), r"Connection refused"):
        if in_jvm and target.cluster and not target.docker and address.split(":")[0] in LOOPBACK:
            return (f"connection refused by {address} on an executor: an executor's localhost is its own "
                    "machine or container; use the database's address, or --docker for workers in Docker")
        return f"connection refused by {address}: is the database running and listening there?"
    link = _find(links, ("ClassNotFoundException",), r"No suitable driver")
    if link:
        where = f" in {target.jar}" if target.jar else " on Spark's classpath"
        return (f"missing driver class: {_server_text(link.message)} is not{where}; "
                "pass the jar that holds it with --jdbc-jar, or its own class with --jdbc-driver")
    if _find(links, pattern=r"The driver could not open a JDBC connection"):
        return (f"the driver {target.driver or '(none)'} does not accept {target.url}: "
                "pass the database's own driver with --jdbc-jar and --jdbc-driver")
    gone = _snapshot_gone(links)
    if gone:
        return _gone_line(gone)
    link = _find(links, pattern=_ENDED.pattern)
    if link:
        return _ended(link.message, target, address)
    link = _find(links, pattern=r"relation .* does not exist|Table '.*' doesn't exist|TABLE_OR_VIEW_NOT_FOUND")
    if link:
        return f"missing table {target.table or '?'}: {_server_text(link.message)}; check --schema and --table"
    # The planner looks the table up in the catalog before any statement on it.
    if _find(links, pattern=r"^Table .* not found$"):
        return f"missing table {target.table or '?'}: not in the catalog; check --schema and --table"

    root = next((lk for lk in reversed(links) if lk.message.strip()), None)
    if root is None:
        return links[0].name.rsplit(".", 1)[-1]
    outer = _server_text(links[0].message)
    text = _server_text(root.message)
    if root is not links[0] and outer and text not in outer:
        text = f"{outer}: {text}"
    if (root.java or root.name.startswith(("psycopg", "pymysql", "vyn"))
            or root.name.endswith(("VynRuntimeError", "LocalReadError"))):
        return text
    return f"{root.name.rsplit('.', 1)[-1]}: {text}"


@contextmanager
def translated(target: Target, verbose: bool) -> Iterator[None]:
    """Turn any failure in the block into a ``JobError`` with its one line
    (and, for --verbose, its traces), while the JVM can still be asked."""
    try:
        yield
    except JobError:
        raise
    except Exception as e:
        details = traces(e) if verbose else ""
        words = _snapshot_gone(chain(e))
        if words:
            raise SnapshotGone(describe(e, target), details, words) from e
        raise JobError(describe(e, target), details) from e


def _snapshot_gone(links: list[Link]) -> str:
    """The server's words for a partition that found the read snapshot
    gone, or ""."""
    link = _find(links, pattern=_SNAPSHOT_GONE)
    found = re.search(_SNAPSHOT_GONE, link.message) if link else None
    return found[0] if found else ""


def _gone_line(words: str, why: str = "") -> str:
    head = f"a partition could not join the read snapshot ({words}): the job's session that held it had ended first"
    if why:
        return f"{head}: {why}"
    return f"{head}; see the server's log for why (a timeout of this user's, or on a standby a replay conflict)"


def why_ended(end: BaseException, target: Target) -> str:
    """Why ending the snapshot failed, from that failure and its causes
    alone (its context is the failure it happened under)."""
    messages: list[str] = []
    current: BaseException | None = end
    while current is not None and len(messages) < 10:
        messages.append(str(current))
        current = current.__cause__
    found = next((m for m in reversed(messages) if _ENDED.search(m)), None)
    if found is not None:
        return _ended(found, target, target.address or "the database")
    return _server_text(messages[-1]) or type(end).__name__


@contextmanager
def held_snapshot(snapshot: Any, target: Target) -> Iterator[Any]:
    """``snapshot`` (a read snapshot) entered; when ending it fails, because
    the server ended its session first, that failure does not hide the
    outcome: after a read that succeeded it is a warning, after one that
    failed the first error stands, and a partition that could not join the
    snapshot is told why."""
    entered = snapshot.__enter__()
    try:
        yield entered
    except BaseException as first:
        if isinstance(first, SnapshotGone):
            # Ended as if nothing were in flight, so that its failure, which
            # says why the session went, is raised rather than noted.
            try:
                snapshot.__exit__(None, None, None)
            except Exception as end:
                raise JobError(_gone_line(first.words, why_ended(end, target)), first.details) from first
            raise
        try:
            snapshot.__exit__(type(first), first, first.__traceback__)
        except Exception:
            pass  # the first error stands
        raise
    try:
        snapshot.__exit__(None, None, None)
    except Exception as end:
        print(f"warning: the read snapshot's session had ended before the job closed it "
              f"({why_ended(end, target)}); the run no longer needed it", file=sys.stderr, flush=True)
