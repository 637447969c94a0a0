"""Measuring one case: its outcome, its time per call, its instructions per call.

Instructions are counted by callgrind, which is deterministic and so gives
the same count on a loaded machine: a child process runs every case of one
implementation under valgrind and marks each interval (callgrind_marker.c);
a case runs its loop for n and then for 2n iterations, and the difference of
the two counts over n is the count per iteration, with everything constant
(loop set-up, the markers themselves) cancelled.

    python -m bench.measure IMPL PEER_DIR   # the child, under valgrind (from the root)
"""

from __future__ import annotations

import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import timeit
from pathlib import Path
from typing import Any

from bench import peers
from bench.cases import CASES, Case

ROOT = Path(__file__).resolve().parent.parent  # where `-m bench.measure` resolves
FLOOR = "floor"  # the pseudo-implementation that runs the floors
WARM_UP = 50


def make_timer(case: Case, module: Any) -> timeit.Timer:
    """The case's loop over module's function, or its floor for FLOOR."""
    # The arguments become locals of timeit's loop function, so that the
    # loop itself costs as little as possible.  (The global names avoid
    # timeit's own _t0, _it, _timer.)
    if module == FLOOR:
        args, stmt = {**case.args, **case.floor_args}, case.floor
        env: dict[str, Any] = {}
    else:
        args, stmt = case.args, case.stmt
        env = {"bench_f": getattr(module, case.function)}
    env.update({"bench_" + k: v for k, v in args.items()})
    setup = "; ".join((["f = bench_f"] if module != FLOOR else []) + [f"{k} = bench_{k}" for k in args])
    return timeit.Timer(stmt, setup=setup, globals=env)


def outcome(case: Case, module: Any) -> list:
    """The results of the calls of the case's statement, errors as text."""
    f = getattr(module, case.function)
    results = []
    module.set_docker_mode(case.docker)
    try:
        for line in case.stmt.splitlines():
            line = line.strip()
            if not line.startswith("f("):
                continue
            try:
                results.append(eval(line, {"f": f}, dict(case.args)))
            except Exception as e:  # noqa: BLE001
                results.append((type(e), str(e)))
    finally:
        module.set_docker_mode(False)
    return results


def times(case: Case, modules: dict[str, Any], repeat: int, min_time: float) -> dict[str, float]:
    """Median ns per call of each implementation (and of the floor)."""
    timers = {name: make_timer(case, m) for name, m in modules.items()}
    if case.floor:
        timers[FLOOR] = make_timer(case, FLOOR)
    number, _ = timers["twin"].autorange()  # one loop length, fitted to the twin
    number = max(1, int(number * min_time / 0.2))
    samples: dict[str, list[float]] = {name: [] for name in timers}
    for m in modules.values():
        m.set_docker_mode(case.docker)
    try:
        for _ in range(repeat):
            for name, timer in timers.items():
                samples[name].append(timer.timeit(number) / (number * case.calls) * 1e9)
    finally:
        for m in modules.values():
            m.set_docker_mode(False)
    return {name: statistics.median(s) for name, s in samples.items()}


# ---- callgrind -----------------------------------------------------------------


def instructions(implementations: list[str], peer_dir: Path, cases: list[Case]) -> dict[str, dict[str, float]]:
    """Instructions per call: {implementation: {case name: count}}."""
    runs = {}
    with tempfile.TemporaryDirectory(prefix="vyn-callgrind-") as out:
        for name in implementations:
            prefix = Path(out) / name
            cmd = [
                "valgrind",
                "--tool=callgrind",
                f"--callgrind-out-file={prefix}.out",
                sys.executable,
                "-m",
                "bench.measure",
                name,
                str(peer_dir),
                *[c.name for c in cases],
            ]
            env = dict(os.environ, PYTHONHASHSEED="0")
            runs[name] = (prefix, subprocess.Popen(cmd, env=env, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        counts = {}
        for name, (_prefix, proc) in runs.items():
            stdout, stderr = proc.communicate()
            if proc.returncode != 0:
                raise RuntimeError(f"callgrind run of {name} failed:\n{stderr.decode()[-3000:]}")
            plan = json.loads(stdout.decode().strip().splitlines()[-1])
            dumps = sorted(Path(out).glob(f"{name}.out.*"), key=lambda p: int(p.suffix[1:]))
            totals = [_summary(p) for p in dumps]
            counts[name] = {
                case: (totals[2 * i + 1] - totals[2 * i]) / per for i, (case, per) in enumerate(plan)
            }
    return counts


def _summary(dump: Path) -> int:
    with open(dump) as f:
        for line in f:
            if line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError(f"no summary in {dump}")


def child(name: str, peer_dir: Path, wanted: list[str]) -> None:
    marker = ctypes.CDLL(str(peer_dir / peers.MARKER))
    module = FLOOR if name == FLOOR else peers.load(name, peer_dir)
    plan = []
    for case in CASES:
        if case.name not in wanted or (module == FLOOR and not case.floor):
            continue
        if module != FLOOR:
            module.set_docker_mode(case.docker)
        timer = make_timer(case, module)
        n = case.callgrind_number
        timer.timeit(WARM_UP)
        for number in (n, 2 * n):
            marker.bench_zero()
            timer.timeit(number)
            marker.bench_dump()
        if module != FLOOR:
            module.set_docker_mode(False)
        plan.append((case.name, n * case.calls))
    print(json.dumps(plan))


if __name__ == "__main__":
    child(sys.argv[1], Path(sys.argv[2]), sys.argv[3:])
