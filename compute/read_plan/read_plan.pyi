"""Read plans for Spark's JDBC reader."""

import datetime
from typing import Any, Literal, Mapping, Optional, Union, final

from vyn.adapters.base import BaseAdapter
from vyn_common.exceptions import VynRuntimeError as VynRuntimeError

_Bound = Union[int, datetime.date, datetime.datetime]

@final
class ReadPlan:
    @property
    def table(self) -> str: ...
    @property
    def column(self) -> Optional[str]: ...
    @property
    def column_type(self) -> Optional[str]: ...
    @property
    def kind(self) -> Optional[Literal["integer", "date", "timestamp"]]: ...
    @property
    def rule(
        self,
    ) -> Optional[
        Literal["given", "primary key", "unique index", "index", "identifier name", "date/timestamp", "integer"]
    ]: ...
    @property
    def method(self) -> Literal["stride", "predicates", "single"]: ...
    @property
    def lower_bound(self) -> Optional[_Bound]: ...
    @property
    def upper_bound(self) -> Optional[_Bound]: ...
    @property
    def num_partitions(self) -> int: ...
    @property
    def predicates(self) -> Optional[tuple[str, ...]]: ...
    @property
    def estimated_rows(self) -> Optional[int]: ...
    @property
    def estimated_skew(self) -> Optional[float]: ...
    @property
    def notes(self) -> tuple[str, ...]: ...
    def __new__(
        cls,
        table: str,
        column: Optional[str],
        column_type: Optional[str],
        kind: Optional[str],
        rule: Optional[str],
        method: str,
        lower_bound: Optional[_Bound],
        upper_bound: Optional[_Bound],
        num_partitions: int,
        predicates: Optional[tuple[str, ...]],
        estimated_rows: Optional[int],
        estimated_skew: Optional[float],
        notes: tuple[str, ...] = (),
    ) -> ReadPlan: ...
    def jdbc_kwargs(self, properties: Optional[Mapping[str, Any]], /) -> dict[str, Any]: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

def plan_read(
    adapter: BaseAdapter,
    schema: str,
    table: str,
    *,
    column: Optional[str] = None,
    num_partitions: Optional[int] = None,
    rows_per_partition: int = 1000000,
    max_partitions: int = 256,
) -> ReadPlan: ...
