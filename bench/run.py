"""vyn.compute.jdbc_utils against its twin, plain and compiled, side by side.

    python -m bench.run [--repeat N] [--min-time SECONDS] [--case SUBSTRING]
                        [--no-callgrind]

The peers are vyn_testing/twin.py as plain Python, compiled by Cython 3
and compiled by mypyc (built into a throwaway directory first; see peers.py).
Each case first checks that all four give the same results, then measures
instructions per call under callgrind (deterministic) and ns per call
(median of --repeat timing loops, the implementations alternating).

For a case with a host floor (the calls on the host's objects that every
implementation must make, measured in the same harness), "own" is an
implementation's count minus the floor's, and the ratios compare own work;
otherwise they compare whole counts.  Targets: own work at most 0.25x the
twin's and at most 0.5x that of each compiled peer.  The exit status is 0
whether or not targets are met: this is a report, not a test.
"""

from __future__ import annotations

import argparse
import os
import platform
import shutil
import sys
import tempfile
from pathlib import Path

from bench import measure, peers
from bench.cases import CASES

TARGETS = {"twin": 0.25, "cython": 0.5, "mypyc": 0.5}


def machine() -> str:
    model = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (
        f"{model}, {os.cpu_count()} CPUs (nproc {len(os.sched_getaffinity(0))}), "
        f"{platform.system()} {platform.release()}, "
        f"Python {platform.python_version()} ({platform.python_implementation()})"
    )


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=7, help="timing loops per implementation (default 7)")
    parser.add_argument("--min-time", type=float, default=0.2, help="seconds per timing loop (default 0.2)")
    parser.add_argument("--case", default="", help="run only the cases whose name contains this")
    parser.add_argument("--no-callgrind", action="store_true", help="times only")
    options = parser.parse_args()
    cases = [c for c in CASES if options.case in c.name]
    use_callgrind = not options.no_callgrind and shutil.which("valgrind") is not None

    with tempfile.TemporaryDirectory(prefix="vyn-bench-peers-") as tmp:
        peer_dir = Path(tmp)
        print("building the compiled peers ...", file=sys.stderr)
        peers.build(peer_dir)
        modules = {name: peers.load(name, peer_dir) for name in peers.IMPLEMENTATIONS}

        print(f"machine: {machine()}")
        print(f"module:  {modules['module'].__file__}")
        print(f"timing:  median of {options.repeat} loops of >= {options.min_time:g} s each")
        print("counts:  callgrind instructions per call (own = count - host floor)\n")

        agreed = []
        for case in cases:
            results = {name: measure.outcome(case, m) for name, m in modules.items()}
            if any(r != results["module"] for r in results.values()):
                print(f"{case.name}: results differ: {results!r}")
            else:
                agreed.append(case)

        counts: dict[str, dict[str, float]] = {}
        if use_callgrind:
            print("counting instructions under callgrind ...", file=sys.stderr)
            counts = measure.instructions([*peers.IMPLEMENTATIONS, measure.FLOOR], peer_dir, agreed)

        header = (
            f"{'case':<34} {'floor':>7} {'module':>8} {'own':>7} {'twin':>8} {'cython':>8} {'mypyc':>8}"
            f"  {'own/twin':>8} {'/cython':>7} {'/mypyc':>7}  result"
        )
        print(header)
        print("-" * len(header))
        missed = []
        for case in agreed:
            ns = measure.times(case, modules, options.repeat, options.min_time)
            row = _row(case, counts, ns)
            print(row[0])
            print(row[1])
            if not row[2]:
                missed.append(case.name)
    print()
    if use_callgrind:
        print("all targets met" if not missed else f"targets missed: {', '.join(missed)}")
    return 0


def _row(case, counts, ns) -> tuple[str, str, bool]:
    """Two lines (instructions, then ns) and whether the targets are met."""
    names = peers.IMPLEMENTATIONS
    floor_ns = ns.get(measure.FLOOR, 0.0)
    times = f"{'':<34} {floor_ns:>7.0f} {ns['module']:>8.0f} {ns['module'] - floor_ns:>7.0f}" + "".join(
        f" {ns[n]:>8.0f}" for n in names[1:]
    )
    if not counts:
        return f"{case.name:<34}", times + "  ns", True
    floor = counts[measure.FLOOR].get(case.name, 0.0)
    own = {n: counts[n][case.name] - floor for n in names}
    ratios = {n: own["module"] / own[n] for n in TARGETS}
    ok = all(ratios[n] <= t for n, t in TARGETS.items())
    line = (
        f"{case.name:<34} {floor:>7.0f} {counts['module'][case.name]:>8.0f} {own['module']:>7.0f}"
        + "".join(f" {counts[n][case.name]:>8.0f}" for n in names[1:])
        + f"  {ratios['twin']:>8.3f} {ratios['cython']:>7.3f} {ratios['mypyc']:>7.3f}  {'OK' if ok else 'MISS'}"
    )
    return line, times + "  ns", ok


if __name__ == "__main__":
    sys.exit(main())
