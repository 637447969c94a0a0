"""Memory-leak checks that hold on a loaded machine, every run.

A leak of one object per call grows memory by at least the size of the
smallest object Python allocates, 16 bytes, times the number of calls: in
every run of n calls, the same amount again.  What is not a leak (caches
filling, free lists, a dict resizing, garbage the collector reaches late)
happens once, or a few times at random.  So after a warm-up, each of a few
equal runs of n calls is measured on its own (traced bytes before and after,
with a full collection each time), and the check asks that one run at least
stay below half the smallest leak: n * 8 bytes.  No absolute count, no
timing.

tracemalloc sees every allocation of the interpreter's allocators, the
module's own included; a leaked reference to an object that already
exists (an interned name, None) allocates nothing and is not seen here.
"""

from __future__ import annotations

import gc
import tracemalloc
from typing import Callable

SMALLEST_OBJECT = 16  # bytes


def growth_per_run(call: Callable[[], object], n: int, runs: int = 3,
                   warmup: int = 500) -> list[int]:
    """Traced bytes gained by each of ``runs`` successive runs of ``n`` calls."""
    for _ in range(warmup):
        call()
    gc.collect()
    tracemalloc.start()
    try:
        def traced() -> int:
            gc.collect()
            return tracemalloc.get_traced_memory()[0]

        marks = [traced()]
        for _ in range(runs):
            for _ in range(n):
                call()
            marks.append(traced())
        return [after - before for before, after in zip(marks, marks[1:])]
    finally:
        tracemalloc.stop()


def assert_no_leak(call: Callable[[], object], n: int, **kwargs) -> None:
    growths = growth_per_run(call, n, **kwargs)
    limit = n * SMALLEST_OBJECT // 2
    assert min(growths) < limit, f"every run of {n:,} calls grew: {growths} bytes (limit {limit:,})"
