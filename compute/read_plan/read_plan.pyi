"""Read plans for Spark's JDBC reader."""

import datetime
from typing import Any, Iterable, Literal, Mapping, Optional, Union, final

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
    def kind(self) -> Optional[Literal["integer", "date", "timestamp", "key", "tuple", "block"]]: ...
    @property
    def rule(
        self,
    ) -> Optional[
        Literal[
            "given", "primary key", "unique index", "index", "identifier name", "date/timestamp", "integer",
            "block ranges",
        ]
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
    @property
    def session_statement(self) -> Optional[str]: ...
    @property
    def custom_schema(self) -> Optional[str]: ...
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
        session_statement: Optional[str] = None,
        custom_schema: Optional[str] = None,
    ) -> ReadPlan: ...
    def jdbc_kwargs(self, properties: Optional[Mapping[str, Any]], /) -> dict[str, Any]: ...
    def count_statement(self, adapter: BaseAdapter, predicates: Optional[Iterable[str]] = None) -> str: ...
    def max_statement(self, adapter: BaseAdapter, /) -> str: ...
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
    snapshot: Optional[ReadSnapshot] = None,
    since: Optional[_Bound] = None,
    until: Optional[_Bound] = None,
    where: Optional[str] = None,
) -> ReadPlan: ...

@final
class ReadSnapshot:
    @property
    def open(self) -> bool: ...
    @property
    def snapshot_id(self) -> Optional[str]: ...
    @property
    def session_statement(self) -> Optional[str]: ...
    @property
    def locked_table(self) -> Optional[str]: ...
    def __enter__(self) -> ReadSnapshot: ...
    def __exit__(self, *exc_info: object) -> Literal[False]: ...

def read_snapshot(adapter: BaseAdapter, *, lock: bool = False, lock_timeout: float = 30.0) -> ReadSnapshot: ...
