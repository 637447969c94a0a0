"""The job's report: the plan before the read, the partitions after it."""

from __future__ import annotations

from typing import Any, Sequence

from jobs.partitioned_read.console import render_table
from jobs.partitioned_read.settings import masked

METHODS = {
    "stride": "stride: Spark splits lowerBound..upperBound into equal ranges",
    "predicates": "predicates: one WHERE condition per partition",
    "single": "single: one partition, the whole table",
}


CONSISTENCY = {
    "snapshot": "snapshot: planning, count(*) and every partition read one exported snapshot",
    "lock": "lock: LOCK TABLES ... READ held for the whole read (writers of the table wait)",
    "none": "none: NOT a snapshot; each partition reads the table at its own moment",
}


def consistency_line(consistency: str) -> str:
    return CONSISTENCY[consistency]


def moved_warning(total: int, expected: int, what: str = "read") -> str:
    """The line for a read without a snapshot whose total differs from the
    count taken before it: the table changed while it was read."""
    return (f"warning: {what} {total:,} rows but SELECT count(*) said {expected:,}; the read is not a snapshot "
            f"(--consistency none) and the table changed while it was read")


def _bounds(plan: Any) -> str:
    if plan.method == "stride":
        return f"lowerBound={plan.lower_bound}, upperBound={plan.upper_bound}"
    if plan.kind == "block" and plan.num_partitions > 1:
        return f"the table's pages, cut into {len(plan.predicates)} ranges"
    if plan.method == "predicates" and plan.lower_bound is None:
        # A window planned as one range (or with nothing inside it).
        return " OR ".join(plan.predicates)
    if plan.method == "predicates":
        return f"{plan.lower_bound} .. {plan.upper_bound}, cut into {len(plan.predicates)} ranges"
    return "none"


def plan_rows(source: str, url: str, properties: dict[str, Any], driver_override: str | None,
              plan: Any, expected: int, partitions: str, docker: bool,
              counted: str = "rows") -> list[tuple[str, str]]:
    """The plan as (label, value) rows, secrets masked; ``counted`` says
    what the ``expected`` rows are."""
    estimate = "unknown" if plan.estimated_rows is None else f"{plan.estimated_rows:,}"
    rows = [("source", source), ("table", f"{plan.table} ({expected:,} {counted}; catalog estimate {estimate})"),
            ("JDBC URL", url)]
    for key, value in masked(properties).items():
        if key == "driver" and driver_override and driver_override != value:
            value = f"{driver_override} (module: {value})"
        rows.append((f"property {key}", value))
    column = "(none)" if plan.column is None else plan.column
    if plan.column is not None and plan.column_type:
        column += f" ({plan.column_type})"
    skew = "unknown" if plan.estimated_skew is None else f"{plan.estimated_skew:.2f}x the mean"
    rows += [("partition column", column),
             ("kind", plan.kind or "-"),
             ("rule", plan.rule or "no usable column"),
             ("method", METHODS[plan.method]),
             ("bounds", _bounds(plan)),
             ("partitions", partitions),
             ("estimated skew", skew)]
    if getattr(plan, "custom_schema", None) is not None:
        rows.append(("column types", f"{plan.custom_schema} (customSchema)"))
    if docker:
        rows.append(("Docker mode", "on: the URL is for Spark workers in containers"))
    return rows


def render_plan(rows: Sequence[tuple[str, str]]) -> str:
    return render_table(rows)


def render_partitions(partitions: Sequence[tuple[int, str]], plan: Any, expected: int, read_seconds: float,
                      job_seconds: float, what: str = "read", reader: str = "Spark read") -> str:
    """Rows read (or ``what``: written) per partition, and the executor that
    read them, beside the plan's share; the largest over the mean both ways,
    and the total against SELECT count(*)."""
    counts = [n for n, _ in partitions]
    total = sum(counts)
    planned = 1 / len(counts) if counts else 0.0
    rows: list[Any] = []
    for i, (n, executor) in enumerate(partitions):
        share = n / total if total else 0.0
        rows.append((f"partition {i}", f"{n:,}", f"{share:6.1%} " + "#" * round(share * 40), f"{planned:6.1%}",
                     executor))
    mean = total / len(counts) if counts else 0
    read_skew = f"{max(counts) / mean:.2f}x" if mean else "-"
    planned_skew = "unknown" if plan.estimated_skew is None else f"{plan.estimated_skew:.2f}x"
    verdict = "= SELECT count(*)" if total == expected else f"!= SELECT count(*) = {expected:,}"
    rows += [None, ("total", f"{total:,}", verdict, "", ""),
             ("largest/mean", read_skew, what, f"{planned_skew} estimated", ""), None,
             ("elapsed", f"{read_seconds:.1f}s", f"{reader} (including schema lookup)"
              + (", write and file count" if what == "written" else ""), "", ""),
             ("", f"{job_seconds:.1f}s", "whole job", "", "")]
    return render_table(rows, header=("partition", "rows", f"share {what}", "planned", "executor"))
