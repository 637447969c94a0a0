"""Child processes: ending them, free ports, cleanups that survive a crash.

The job's embedded server uses these, and so do the test suite's servers
(``vyn_testing`` imports them from here).  Every server is stopped by the
``with`` block that started it; the
cleanup registry catches the paths that never get back to that block
(an unhandled exception in a thread, ``sys.exit`` from a signal handler
during interpreter shutdown) through one atexit hook.
"""

from __future__ import annotations

import atexit
import os
import signal
import socket
import subprocess
import threading
import time
from contextlib import contextmanager
from typing import Any, Callable, Iterator

__all__ = ["PAUSE_AT_ENV", "SERVER_ENV", "SIGNAL_AT_ENV", "Unavailable", "cleanup_guard", "free_port", "hook_point",
           "signals_held", "terminate"]


class Unavailable(Exception):
    """This machine lacks what a server needs (binaries, a user to run as)."""


# Servers run without the sanitizer runtime that a sanitized test run
# preloads into the interpreter.
SERVER_ENV = {k: v for k, v in os.environ.items()
              if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def log_tail(path: str, limit: int = 4000) -> str:
    """The last ``limit`` characters of a server's log, for an error."""
    try:
        with open(path, errors="replace") as f:
            return f.read()[-limit:]
    except OSError as e:
        return f"<no log: {e}>"


def terminate(proc: subprocess.Popen[Any] | None, timeout: float) -> None:
    """Ends a child process: SIGTERM, then SIGKILL after timeout seconds."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def free_port() -> int:
    """A TCP port on 127.0.0.1 that was free a moment ago (callers retry)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


_pending: dict[int, Callable[[], None]] = {}


@atexit.register
def _run_leftovers() -> None:
    for key in list(_pending):
        fn = _pending.pop(key, None)
        if fn is not None:
            try:
                fn()
            except Exception:
                pass


@contextmanager
def cleanup_guard(fn: Callable[[], None]) -> Iterator[None]:
    """Run ``fn`` when the block ends, or at interpreter exit if it never does."""
    key = id(fn)
    _pending[key] = fn
    try:
        yield
    finally:
        if _pending.pop(key, None) is not None:
            fn()


@contextmanager
def signals_held(arrived: Callable[[int], None] | None = None) -> Iterator[None]:
    """Keep Ctrl-C, SIGTERM and SIGHUP from cutting a step short (a server
    shutdown, the job's commit): ignored, or passed to ``arrived`` for the
    caller to act on once the step is done.  A signal ignored already
    (SIGHUP under nohup) stays so."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    held = [s for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP) if signal.getsignal(s) != signal.SIG_IGN]

    def record(signum: int, frame: object) -> None:
        assert arrived is not None
        arrived(signum)

    previous = {s: signal.signal(s, signal.SIG_IGN if arrived is None else record) for s in held}
    try:
        yield
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


# For tests only, as incremental.py's VYN_JOB_TEST_STOP_AFTER: at the named
# point of a run the job sends itself a signal (VYN_JOB_TEST_SIGNAL_AT=
# "commit:SIGINT"), or creates a file and waits until it is removed
# (VYN_JOB_TEST_PAUSE_AT="staged:/tmp/flag"), so that a test can act on the
# run at that moment.  Points: "staged", "commit" (the output just moved in,
# inside the commit), "committed" (just after the commit).
SIGNAL_AT_ENV = "VYN_JOB_TEST_SIGNAL_AT"
PAUSE_AT_ENV = "VYN_JOB_TEST_PAUSE_AT"


def hook_point(point: str) -> None:
    at, _, name = os.environ.get(SIGNAL_AT_ENV, "").partition(":")
    if at == point:
        os.kill(os.getpid(), signal.Signals[name])
    at, _, flag = os.environ.get(PAUSE_AT_ENV, "").partition(":")
    if at == point:
        with open(flag, "w"):
            pass
        while os.path.exists(flag):
            time.sleep(0.05)
