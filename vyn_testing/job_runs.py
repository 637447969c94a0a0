"""Running the main job as a user does, and reading what it printed."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from contextlib import contextmanager
from typing import Any, Iterator, Sequence

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A guard against a hung job, not a measure of speed: a niced CI stage on a
# loaded machine can take minutes for what takes seconds on a quiet one.
JOB_TIMEOUT = 600
# --conn arguments of a server that is never reached: a run that passes
# every check before its connection ends there, with exit 1.
NOWHERE = ("--conn", "type=postgres", "--conn", "host=127.0.0.1", "--conn", "port=9", "--conn", "user=u",
           "--conn", "database=d")
REFUSED_AT_NOWHERE = "connection refused by 127.0.0.1:9: is the database running and listening there?"


def run_job(*args: str, env: dict[str, str] | None = None, launcher: Sequence[str] = (),
            cwd: str | None = None) -> subprocess.CompletedProcess[str]:
    """``python -m jobs.partitioned_read ARGS`` from the repository root (or
    from ``cwd``, with the job found through ``env``'s PYTHONPATH), behind
    ``launcher`` when given."""
    try:
        return subprocess.run([*launcher, sys.executable, "-m", "jobs.partitioned_read", *args], cwd=cwd or ROOT,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=JOB_TIMEOUT,
                              env=env)
    except subprocess.TimeoutExpired as e:
        # Say where it stood: the progress lines name the step it was in.
        def tail(out: str | bytes | None) -> str:
            text = out.decode(errors="replace") if isinstance(out, bytes) else (out or "")
            return text[-3000:]
        raise AssertionError(f"the job ran over {JOB_TIMEOUT} s; its stderr ends:\n{tail(e.stderr)}\n"
                             f"and its stdout:\n{tail(e.output)}") from None


@contextmanager
def started_job(*args: str, env: dict[str, str] | None = None) -> Iterator[subprocess.Popen[str]]:
    """``python -m jobs.partitioned_read ARGS`` running in the background,
    its stderr a pipe (see ``stderr_until``); killed at the end if it still
    runs."""
    proc = subprocess.Popen([sys.executable, "-m", "jobs.partitioned_read", *args], cwd=ROOT,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, env=env)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def stderr_until(proc: subprocess.Popen[str], text: str) -> str:
    """What ``proc`` wrote to stderr up to the first line holding ``text``;
    an AssertionError with all of it if it ends first."""
    assert proc.stderr is not None
    stderr = ""
    while text not in stderr:
        line = proc.stderr.readline()
        assert line, stderr
        stderr += line
    return stderr


def cells(stdout: str) -> dict[str, list[str]]:
    """The printed tables' rows: first cell -> the other cells."""
    out = {}
    for line in stdout.splitlines():
        if line.startswith("| "):
            first, *rest = [c.strip() for c in line.strip("|").split("|")]
            out[first] = rest
    return out


def partition_rows(stdout: str) -> list[int]:
    """Rows read per partition, from the partition table."""
    table = cells(stdout)
    return [int(table[f"partition {i}"][0].replace(",", "")) for i in range(len(table))
            if f"partition {i}" in table]


def error_lines(stderr: str) -> list[str]:
    return [ln for ln in stderr.splitlines() if ln.startswith("error:")]


def only_error_line(proc: subprocess.CompletedProcess[str]) -> str:
    """The one error line the job ended with; fails on a traceback or more."""
    errors = error_lines(proc.stderr)
    assert len(errors) == 1 and proc.stderr.rstrip().endswith(errors[0]), proc.stderr
    assert "Traceback" not in proc.stderr and "\tat " not in proc.stderr, proc.stderr
    return errors[0]


def data_dir(stderr: str) -> str:
    """The embedded server's directory, from the progress lines."""
    m = re.search(r"cluster in (\S+)", stderr)
    assert m, stderr
    return m.group(1)


def processes_mentioning(text: str) -> list[int]:
    """Processes whose command line holds ``text``."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def conn_args(settings: dict[str, Any], **override: object) -> Sequence[str]:
    """``--conn KEY=VALUE`` arguments for ``settings`` with ``override``."""
    merged = {**settings, **override}
    return [a for k, v in merged.items() for a in ("--conn", f"{k}={v}")]
