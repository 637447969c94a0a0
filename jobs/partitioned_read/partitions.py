"""How many partitions ``--partitions auto`` reads in: the table's size and
the cores that read it.

The planner sizes partitions by rows alone (about a million each); a read
is also bounded by its cores, each reading one partition at a time.  So:

- at least one partition per core once the table is big enough for every
  partition to keep ``MIN_ROWS`` rows (below that a partition's own cost,
  a connection and a query, outweighs what it reads);
- at most ``MAX_ROWS`` rows a partition (the planner's size, which bounds a
  task's memory and the cost of a retried task);
- above one per core, a whole number of waves (a multiple of the cores), so
  the last wave does not leave cores idle;
- never more than ``MAX_PARTITIONS``.

Beside it, the plan again at that count, the row count a plan's read
must match, and the plan of a column an option names (and the columns
``--columns`` names), refused as a usage error listing the table's columns
when the table has none of that name.
"""

from __future__ import annotations

import math
import os
import re
from typing import Any, Sequence

from vyn.compute.read_plan import VynRuntimeError, plan_read

from jobs.partitioned_read.demo_table import quoted
from jobs.partitioned_read.errors import UsageError

MIN_ROWS = 20_000
MAX_ROWS = 1_000_000
MAX_PARTITIONS = 256


def auto_partitions(rows: int | None, cores: int) -> int | None:
    """The partition count for about ``rows`` rows on ``cores`` cores; None
    when the size is unknown (the planner then decides)."""
    if rows is None or cores < 1:
        return None
    if rows <= MIN_ROWS:
        return 1
    by_size = math.ceil(rows / MAX_ROWS)
    by_cores = min(cores, rows // MIN_ROWS)
    n = max(by_size, by_cores)
    if n > cores:
        n = math.ceil(n / cores) * cores
        while n > MAX_PARTITIONS and n > cores:
            n -= cores
    return max(1, min(n, MAX_PARTITIONS))


def local_cores(master: str) -> int | None:
    """The cores of a ``local`` master (local, local[N], local[*], local[N,F]);
    None for a cluster, whose cores are known only once it runs."""
    m = re.fullmatch(r"local(?:\[(\*|\d+)(?:,\d+)?\])?", master)
    if m is None:
        return None
    if m.group(1) in (None,):
        return 1
    if m.group(1) == "*":
        return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    return int(m.group(1))


def plan_given(adapter: Any, server_type: str, option: str, schema: str, table: str, column: str | None,
               **kwargs: Any) -> Any:
    """``plan_read`` on the column ``option`` names.  A name the table
    lacks is the user's mistake, found here before Spark starts: one usage
    error whichever option named it, with the columns to choose from."""
    try:
        return plan_read(adapter, schema, table, column=column, **kwargs)
    except VynRuntimeError as e:
        # The planner's words for a name its column listing lacks.
        if column is None or not str(e).startswith(f"Column {column!r} not found in "):
            raise
        raise _no_such_column(option, column, schema, table, _columns_of(adapter, server_type, schema, table)) \
            from None


def check_columns_given(adapter: Any, server_type: str, schema: str, table: str, names: tuple[str, ...]) -> None:
    """``--columns``: each name one of the table's columns, as the table
    spells it; else the usage error that lists them."""
    columns = _columns_of(adapter, server_type, schema, table)
    for name in names:
        if name not in columns:
            raise _no_such_column("--columns", name, schema, table, columns)


def _columns_of(adapter: Any, server_type: str, schema: str, table: str) -> list[str]:
    # The columns as a query returns them (a table in the listing exists).
    _, result = adapter.execute(f"SELECT * FROM {quoted(server_type, schema, table)} LIMIT 0")
    return list(result.column_names)


def _no_such_column(option: str, name: str, schema: str, table: str, columns: list[str]) -> UsageError:
    # Each name a Python literal, so no name can end the line.
    listing = ", ".join(repr(c) for c in columns)
    return UsageError(f"{option} {name!r}: {schema}.{table} has no such column; its columns are {listing}")


def and_where(condition: str, where: str | None) -> str:
    """A condition of the job's own ANDed with ``--where``, in the form the
    planner gives every partition condition (a line comment at the end of
    ``where`` ends at its newline)."""
    return condition if where is None else f"({condition}) AND (\n{where}\n)"


def auto_plan(adapter: Any, schema: str, table: str, column: str | None, plan: Any, cores: int,
              snapshot: Any = None, since: Any = None, until: Any = None, rows: int | None = None,
              where: str | None = None) -> Any:
    """The plan again with ``auto_partitions`` for ``rows`` (the rows the
    read returns, where counted; else the plan's estimate) and ``cores``,
    where that differs from the planner's suggestion."""
    n = auto_partitions(plan.estimated_rows if rows is None else rows, cores)
    if n is None or n == plan.num_partitions or plan.column is None:
        return plan
    return plan_read(adapter, schema, table, column=column, num_partitions=n, snapshot=snapshot, since=since,
                     until=until, where=where)


def count_rows(adapter: Any, plan: Any, predicates: Sequence[str] | None = None) -> int:
    """The table's ``count(*)`` (within ``predicates``, where given), which
    the read must match.  Inside a snapshot (or under the lock) it runs on
    the adapter's session in the snapshot's state, beside the planning
    statements."""
    _, result = adapter.execute(plan.count_statement(adapter, predicates))
    return int(result.rows[0][0])
