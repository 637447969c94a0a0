"""The read plan, until the planner module lands: detection and bounds of
vyn.compute.jdbc_utils behind the planner's interface (stride plans only)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import vyn.compute.jdbc_utils as jdbc_utils

from vyn_testing.tables import quoted


@dataclass(frozen=True)
class ReadPlan:
    table: str
    column: str | None
    column_type: str | None
    kind: str | None
    rule: str | None
    method: str
    lower_bound: Any
    upper_bound: Any
    num_partitions: int
    predicates: tuple[str, ...] | None = None
    estimated_rows: int | None = None
    estimated_skew: float | None = None

    def jdbc_kwargs(self, properties: dict[str, Any]) -> dict[str, Any]:
        props = {"fetchsize": "10000", **properties}
        if self.method == "single":
            return {"properties": props}
        return {"column": self.column, "lowerBound": self.lower_bound, "upperBound": self.upper_bound,
                "numPartitions": self.num_partitions, "properties": props}


def plan_read(adapter: Any, schema: str, table: str, *, column: str | None = None,
              num_partitions: int | None = None) -> ReadPlan:
    rule = "given" if column else "detected"
    column = column or jdbc_utils.auto_detect_partition_column(adapter, schema, table)
    name = quoted(adapter.type(), schema, table)
    if column is None:
        return ReadPlan(name, None, None, None, None, "single", None, None, 1)
    # The bounds take names as SQL writes them; detection takes plain names.
    lower, upper = jdbc_utils.estimate_partition_bounds(
        adapter, *(quoted(adapter.type(), n) for n in (schema, table, column)))
    return ReadPlan(name, column, None, "integer", rule, "stride", lower, upper, num_partitions or 4)
