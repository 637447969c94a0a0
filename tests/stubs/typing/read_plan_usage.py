"""Uses the planner's public surface; checked with mypy --strict."""

import datetime
from typing import Any, Optional

from vyn.adapters.base import BaseAdapter
from vyn.compute.read_plan import ReadPlan, VynRuntimeError, plan_read


def kwargs(adapter: BaseAdapter, properties: dict[str, str]) -> dict[str, Any]:
    plan: ReadPlan = plan_read(adapter, "public", "orders", column=None, num_partitions=8,
                               rows_per_partition=500_000, max_partitions=64)
    table: str = plan.table
    count: int = plan.num_partitions
    skew: Optional[float] = plan.estimated_skew
    low = plan.lower_bound
    if isinstance(low, datetime.date):
        print(low.isoformat())
    print(table, count, skew, plan.predicates, plan.method)
    return plan.jdbc_kwargs(properties)


def refused(adapter: BaseAdapter) -> str:
    try:
        plan_read(adapter, "public", "orders", column="missing")
    except VynRuntimeError as error:
        return str(error)
    return ""
