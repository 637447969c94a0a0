"""pytest plugin for CI logs: one line per test file when its last test
is done, instead of a dot per test.

    tests/jdbc_utils/test_builders.py                        996 passed                      4.1 s

Failures, errors and skips still print their letter (F, E, s) as they
happen, and pytest's own report and summary line follow at the end.  Works
with and without pytest-xdist (the lines then come from the controller, in
the order files finish).  Off under -v, which lists every test anyway.
Loaded by scripts/test.sh: ``-p pytest_progress`` with scripts/ on
PYTHONPATH.
"""

from __future__ import annotations

import time
from collections import Counter, defaultdict
from typing import Any

import pytest


class FileProgress:
    def __init__(self, config: pytest.Config) -> None:
        self.config = config
        self.total: Counter[str] = Counter()
        self.done: Counter[str] = Counter()
        self.outcomes: defaultdict[str, Counter[str]] = defaultdict(Counter)
        self.started: dict[str, float] = {}
        self.mid_line = False  # pytest wrote a letter (F, E, s) after the last line

    def _expect(self, nodeids: list[str]) -> None:
        if not self.total:
            self.total.update(nodeid.split("::")[0] for nodeid in nodeids)

    @pytest.hookimpl(trylast=True)
    def pytest_collection_finish(self, session: pytest.Session) -> None:
        self._expect([item.nodeid for item in session.items])

    # pytest-xdist's controller collects nothing itself: the workers say what
    # they collected (after deselection), all the same list.
    def pytest_xdist_node_collection_finished(self, node: Any, ids: list[str]) -> None:
        self._expect(ids)

    @pytest.hookimpl(tryfirst=True)
    def pytest_report_teststatus(self, report: pytest.TestReport, config: pytest.Config) -> Any:
        if report.when == "call" and report.passed and not hasattr(report, "wasxfail"):
            return "passed", "", "PASSED"  # no dot; the file's line counts it
        return None

    @pytest.hookimpl(trylast=True)  # after the terminal reporter's letter
    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        path = report.nodeid.split("::")[0]
        if report.failed or (report.skipped and report.when != "teardown"):
            self.mid_line = True
        self.started.setdefault(path, time.monotonic())
        if report.when == "call":
            outcome: str = report.outcome
            if hasattr(report, "wasxfail"):
                outcome = "xfailed" if report.skipped else "xpassed"
            self.outcomes[path][outcome] += 1
        elif report.failed:
            self.outcomes[path]["error"] += 1
        elif report.skipped:
            self.outcomes[path]["skipped"] += 1
        if report.when != "teardown":
            return
        self.done[path] += 1
        if self.done[path] == self.total.get(path):
            self._file_line(path)

    def _file_line(self, path: str) -> None:
        counts = self.outcomes[path]
        text = ", ".join(f"{n} {kind}" for kind, n in sorted(counts.items(), key=_order) if n)
        seconds = time.monotonic() - self.started[path]
        reporter = self.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            if self.mid_line:
                reporter.write("\n")
                self.mid_line = False
            reporter.write_line(f"{path:<56} {text:<28} {seconds:6.1f} s")


def _order(item: tuple[str, int]) -> int:
    order = ("passed", "failed", "error", "skipped", "xfailed", "xpassed")
    return order.index(item[0]) if item[0] in order else len(order)


def pytest_configure(config: pytest.Config) -> None:
    if config.get_verbosity() <= 0 and not hasattr(config, "workerinput"):
        config.pluginmanager.register(FileProgress(config), "file-progress")
