"""Times vyn.compute.jdbc_utils against its pure-Python twin, side by side.

    python bench/run.py [--repeat N] [--min-time SECONDS] [--case SUBSTRING]

Each case runs the same statement against the compiled module and against
bench/jdbc_utils_twin.py, after checking that both give the same result.
Every measurement is a timeit loop long enough to take --min-time; the
loops of the two sides alternate, --repeat times each, and the median is
reported as ns per call together with the ratio C++/twin and its target.
The exit status is 0 whether or not targets are met: this is a report, not
a test.
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import sys
import timeit
from dataclasses import dataclass
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import jdbc_utils_twin as twin  # noqa: E402
from memory_adapter import MemoryAdapter  # noqa: E402

import vyn.compute.jdbc_utils as cxx  # noqa: E402
from vyn.adapters.contracts.connection import Credentials  # noqa: E402
from vyn_common.exceptions import VynRuntimeError  # noqa: E402


@dataclass
class Case:
    name: str
    function: str  # module attribute under test
    args: dict[str, Any]  # names bound as locals of the timed loop
    stmt: str  # one or more calls of f
    calls: int  # calls of f per stmt
    target: float  # highest acceptable ratio C++/twin


# ---- the cases ---------------------------------------------------------------

POSTGRES = Credentials(
    type="postgres",
    host="localhost",
    port=5432,
    database="analytics",
    user="etl",
    password="s3cret",
    sslmode="require",
)
SNOWFLAKE = Credentials(
    type="snowflake",
    account="xy12345.eu-central-1",
    user="etl",
    password="s3cret",
    database="ANALYTICS",
    warehouse="COMPUTE_WH",
    schema="PUBLIC",
)
MYSQL = Credentials(type="mysql", host="127.0.0.1", port=3306, database="shop", user="etl", password="s3cret")
UNSUPPORTED = Credentials(type="MongoDB", host="localhost")

URL = "jdbc:postgresql://localhost:5432/analytics?sslmode=require"

TYPE_NAMES = [
    "integer",
    "bigint",
    "character varying",
    "timestamp without time zone",
    "numeric(12,2)",
    "text",
    "bigserial",
    "date",
]

# 20 columns; nothing qualifies for rules 1-3, so the detection walks the
# list three times and settles on the integer column at the end.
WIDE_COLUMNS = [
    ("customer_uuid", "uuid"),
    ("external_id", "character varying"),
    ("name", "text"),
    ("email", "character varying"),
    ("phone", "character varying"),
    ("country", "character(2)"),
    ("city", "text"),
    ("street", "text"),
    ("zip", "character varying"),
    ("price", "numeric(12,2)"),
    ("discount", "double precision"),
    ("tax_rate", "real"),
    ("is_active", "boolean"),
    ("tags", "jsonb"),
    ("notes", "text"),
    ("session_id", "uuid"),
    ("opened_at_local", "time without time zone"),
    ("currency", "character(3)"),
    ("checksum", "bytea"),
    ("quantity", "bigint"),
]
DETECT_ADAPTER = MemoryAdapter("postgres", columns=WIDE_COLUMNS, primary_key=())
BOUNDS_ADAPTER = MemoryAdapter("postgres", columns=[("event_id", "bigint")], bounds=(1, 1_000_000))


def unrolled(call: str, names: list[str]) -> str:
    return "\n".join(call.format(n) for n in names)


CASES = [
    Case("build_jdbc_config postgres, docker", "build_jdbc_config", {"c": POSTGRES}, "f(c)", 1, 0.35),
    Case("build_jdbc_config snowflake, docker", "build_jdbc_config", {"c": SNOWFLAKE}, "f(c)", 1, 0.35),
    Case("build_jdbc_config mysql, docker", "build_jdbc_config", {"c": MYSQL}, "f(c)", 1, 0.35),
    Case(
        "build_jdbc_config unsupported type",
        "build_jdbc_config",
        {"c": UNSUPPORTED, "E": VynRuntimeError},
        "try:\n    f(c)\nexcept E:\n    pass",
        1,
        0.4,
    ),
    Case("_rewrite_localhost_for_docker", "_rewrite_localhost_for_docker", {"u": URL}, "f(u)", 1, 0.05),
    Case(
        "_is_integer_type (8 type names)",
        "_is_integer_type",
        {f"t{i}": t for i, t in enumerate(TYPE_NAMES)},
        unrolled("f(t{})", [str(i) for i in range(len(TYPE_NAMES))]),
        len(TYPE_NAMES),
        0.2,
    ),
    Case(
        "auto_detect_partition_column, 20 cols",
        "auto_detect_partition_column",
        {"a": DETECT_ADAPTER, "s": "public", "t": "orders"},
        "f(a, s, t)",
        1,
        0.3,
    ),
    Case(
        "estimate_partition_bounds",
        "estimate_partition_bounds",
        {"a": BOUNDS_ADAPTER, "s": "analytics", "t": "events", "c": "event_id"},
        "f(a, s, t, c)",
        1,
        0.4,
    ),
]


# ---- measuring ---------------------------------------------------------------


def make_timer(case: Case, module: Any) -> timeit.Timer:
    # The arguments become locals of timeit's loop function, so that the
    # loop itself costs as little as possible on both sides.
    # (The global names avoid timeit's own _t0, _it, _timer.)
    env = {"bench_" + k: v for k, v in case.args.items()}
    env["bench_f"] = getattr(module, case.function)
    setup = "; ".join(["f = bench_f"] + [f"{k} = bench_{k}" for k in case.args])
    return timeit.Timer(case.stmt, setup=setup, globals=env)


def outcome(case: Case, module: Any) -> Any:
    f = getattr(module, case.function)
    env = dict(case.args)
    results = []
    # Evaluate the calls of the statement one by one, errors as text.
    for line in case.stmt.splitlines():
        line = line.strip()
        if not line.startswith("f("):
            continue
        try:
            results.append(eval(line, {"f": f}, env))
        except Exception as e:  # noqa: BLE001
            results.append((type(e), str(e)))
    return results


def measure(case: Case, repeat: int, min_time: float) -> tuple[float, float]:
    timers = {name: make_timer(case, module) for name, module in (("cxx", cxx), ("twin", twin))}
    # One loop length for both sides, fitted to the slower one.
    number, _ = timers["twin"].autorange()
    number = max(1, int(number * min_time / 0.2))
    samples: dict[str, list[float]] = {"cxx": [], "twin": []}
    for _ in range(repeat):
        for name, timer in timers.items():
            samples[name].append(timer.timeit(number) / (number * case.calls) * 1e9)
    return statistics.median(samples["cxx"]), statistics.median(samples["twin"])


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
    parser.add_argument("--repeat", type=int, default=7, help="timing loops per side (default 7)")
    parser.add_argument("--min-time", type=float, default=0.2, help="seconds per timing loop (default 0.2)")
    parser.add_argument("--case", default="", help="run only the cases whose name contains this")
    options = parser.parse_args()

    cxx.set_docker_mode(True)
    twin.set_docker_mode(True)

    print(f"machine: {machine()}")
    print(f"module:  {cxx.__file__}")
    print(f"timing:  median of {options.repeat} loops of >= {options.min_time:g} s per side\n")
    header = f"{'case':<40} {'C++ ns':>9} {'twin ns':>9} {'ratio':>7} {'target':>7}  result"
    print(header)
    print("-" * len(header))
    missed = []
    for case in CASES:
        if options.case not in case.name:
            continue
        mine, theirs = outcome(case, cxx), outcome(case, twin)
        if mine != theirs:
            print(f"{case.name:<40} results differ: C++ {mine!r} twin {theirs!r}")
            missed.append(case.name)
            continue
        ns_cxx, ns_twin = measure(case, options.repeat, options.min_time)
        ratio = ns_cxx / ns_twin
        ok = ratio <= case.target
        if not ok:
            missed.append(case.name)
        print(
            f"{case.name:<40} {ns_cxx:>9.1f} {ns_twin:>9.1f} {ratio:>7.3f} {case.target:>7.2f}  {'OK' if ok else 'MISS'}"
        )
    cxx.set_docker_mode(False)
    twin.set_docker_mode(False)
    print()
    print("all targets met" if not missed else f"targets missed: {', '.join(missed)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
