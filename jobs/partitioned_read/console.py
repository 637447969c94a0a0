"""What the job shows: timestamped progress on stderr, ASCII tables on stdout."""

from __future__ import annotations

import os
import sys
import threading
import time
from contextlib import contextmanager
from typing import Iterator, Sequence, TextIO


def _own_stderr() -> TextIO:
    """A stream on a copy of the stderr descriptor, so progress still shows
    while descriptor 2 is pointed elsewhere (Spark's start-up output goes to
    a log file that way)."""
    try:
        return open(os.dup(sys.stderr.fileno()), "w", buffering=1, errors="replace")
    except (AttributeError, OSError, ValueError):
        return sys.stderr


class Progress:
    """Timestamped progress lines on stderr; on a terminal a live line with
    a timer (and the read's bar, through ``show``)."""

    def __init__(self, stream: TextIO | None = None) -> None:
        self.stream = stream or _own_stderr()
        self.t0 = time.monotonic()
        self.live = self.stream.isatty()
        self._lock = threading.Lock()
        self._ticking = False
        self._detail = ""

    def _stamp(self) -> str:
        return f"[{time.monotonic() - self.t0:6.1f}s]"

    def _write(self, text: str) -> None:
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError):
            pass  # a closed stderr must not stop the job, nor its cleanup

    def _fit(self, line: str) -> str:
        """``line`` cut to the terminal's width: a line that wraps is not
        redrawn in place by a carriage return."""
        try:
            width = os.get_terminal_size(self.stream.fileno()).columns
        except (AttributeError, OSError, ValueError):
            width = 0
        return line[:(width or 80) - 1]  # 0: a terminal that does not say

    def show(self, detail: str) -> None:
        """What the current step's live line shows instead of its message
        ("": the message again); off a terminal nothing shows it."""
        with self._lock:
            self._detail = detail

    def say(self, message: str) -> None:
        with self._lock:
            clear = "\r\033[K" if self._ticking else ""
            self._write(f"{clear}{self._stamp()} {message}\n")

    @contextmanager
    def step(self, message: str) -> Iterator[None]:
        start = time.monotonic()
        stamp = self._stamp()
        done = threading.Event()
        ticker = None

        def tick() -> None:
            while not done.wait(0.25):
                with self._lock:
                    self._ticking = True
                    # A detail stands for the step's message while it is set.
                    line = f"{stamp} {self._detail or message} ... {time.monotonic() - start:.1f}s"
                    self._write(f"\r{self._fit(line)}\033[K")

        if self.live:
            ticker = threading.Thread(target=tick, daemon=True)
            ticker.start()
        else:
            self.say(f"{message} ...")
        outcome = "failed"
        try:
            yield
            outcome = "done"
        finally:
            done.set()
            line = f"{message}: {outcome} in {time.monotonic() - start:.1f}s"
            if ticker is not None:
                ticker.join()
                with self._lock:
                    self._ticking = False
                    self._write(f"\r\033[K{self._stamp()} {line}\n")
            else:
                self.say(line)


def render_table(rows: Sequence[Sequence[str] | None], header: Sequence[str] | None = None) -> str:
    """An ASCII table; a row of None draws a rule."""
    body = [[str(c) for c in r] for r in rows if r is not None]
    top = [list(header)] if header else []
    cols = len((top + body)[0])
    widths = [max(len(r[i]) for r in top + body) for i in range(cols)]
    rule = "+" + "+".join("-" * (w + 2) for w in widths) + "+"

    def line(r: Sequence[str]) -> str:
        return "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"

    out = [rule]
    if header:
        out += [line(header), rule]
    for r in rows:
        out.append(rule if r is None else line(r))
    out.append(rule)
    return "\n".join(out)
