"""The benchmark cases: what is called, with what, and the host floor.

A case's statement calls ``f`` (the function under test, one of the
implementations) with locals bound from ``args``.  Where every
implementation must make the same calls on the host's objects (to_dict(),
the adapter's type() and execute(), the result table's truth value), the
case's ``floor`` statement makes exactly those calls, inline in the same
timing loop, so that an implementation's own work is its count minus the
floor's.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from bench.memory_adapter import MemoryAdapter

from vyn.adapters.contracts.connection import Credentials
from vyn_common.exceptions import VynRuntimeError


@dataclass
class Case:
    name: str
    function: str  # module attribute under test
    args: dict[str, Any]  # names bound as locals of the timed loop
    stmt: str  # one or more calls of f
    calls: int = 1  # calls of f per stmt
    docker: bool = False  # Docker mode during the case
    floor: str = ""  # the host calls every implementation makes
    floor_args: dict[str, Any] = field(default_factory=dict)
    callgrind_number: int = 400  # stmt runs per callgrind interval


# ---- inputs ------------------------------------------------------------------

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
# 10 KB of slashes and hosts that are almost loopback ones: nothing matches.
_NEAR = ["//localhos/", "//127.0.0.2/", "/x/", "//localhost.lan/", "//127.0.0.10:", "/?a=b/"]
NEAR_MISS_URL = "jdbc:postgresql://db.example.com:5432/analytics?path=" + "".join(_NEAR * 200)[:10_000]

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
# The same shape, 1,000 columns wide.
_OTHER_TYPES = ["text", "character varying", "numeric(12,2)", "uuid", "boolean", "jsonb", "bytea", "real"]
THOUSAND_COLUMNS = [(f"attr_{i:03d}_id" if i % 7 == 0 else f"attr_{i:03d}", _OTHER_TYPES[i % 8]) for i in range(999)]
THOUSAND_COLUMNS.append(("quantity", "bigint"))

DETECT_ADAPTER = MemoryAdapter("postgres", columns=WIDE_COLUMNS, primary_key=())
DETECT_1000_ADAPTER = MemoryAdapter("postgres", columns=THOUSAND_COLUMNS, primary_key=())
BOUNDS_ADAPTER = MemoryAdapter("postgres", columns=[("event_id", "bigint")], bounds=(1, 1_000_000))


def statements(adapter: MemoryAdapter, call) -> list[str]:
    """The statements the twin sends for call(twin, a spy on adapter), for
    the floors."""
    from vyn_testing import twin
    from vyn_testing.fakes import Spy

    spy = Spy(adapter)
    call(twin, spy)
    return spy.statements


_PK_SQL, _COLUMNS_SQL = statements(DETECT_ADAPTER, lambda m, a: m.auto_detect_partition_column(a, "public", "orders"))
(_BOUNDS_SQL,) = statements(BOUNDS_ADAPTER, lambda m, a: m.estimate_partition_bounds(a, "analytics", "events", "event_id"))


def build_floor(*keys: str) -> str:
    """credentials.type, to_dict() and one lookup per key the builder reads."""
    return "c.type; d = c.to_dict()\n" + "; ".join(f"{k!r} in d" for k in keys)


POSTGRES_KEYS = ("host", "port", "database", "user", "password", "sslmode", "sslmode")
MYSQL_KEYS = ("host", "port", "database", "user", "password")
SNOWFLAKE_KEYS = ("account", "user", "password", "database", "warehouse", "schema")
DETECT_FLOOR = (
    "a.type(); t = a.execute(pk, auto_begin=False, fetch=True)[1]; not t; t.rows\n"
    "a.type(); t = a.execute(cols, auto_begin=False, fetch=True)[1]; t.rows"
)
BOUNDS_FLOOR = "t = a.execute(q, auto_begin=False, fetch=True)[1]; not t; t.rows"


def unrolled(call: str, names: list[str]) -> str:
    return "\n".join(call.format(n) for n in names)


def _build(label: str, credentials: Credentials, docker: bool, keys: tuple[str, ...]) -> Case:
    mode = "on" if docker else "off"
    return Case(
        f"build {label}, Docker {mode}",
        "build_jdbc_config",
        {"c": credentials},
        "f(c)",
        docker=docker,
        floor=build_floor(*keys),
        callgrind_number=1000,
    )


def _detect(label: str, adapter: MemoryAdapter, number: int) -> Case:
    return Case(
        f"detect, {label}",
        "auto_detect_partition_column",
        {"a": adapter, "s": "public", "t": "orders"},
        "f(a, s, t)",
        floor=DETECT_FLOOR,
        floor_args={"a": adapter, "pk": _PK_SQL, "cols": _COLUMNS_SQL},
        callgrind_number=number,
    )


CASES = [
    _build("postgres", POSTGRES, False, POSTGRES_KEYS),
    _build("postgres", POSTGRES, True, POSTGRES_KEYS),
    _build("snowflake", SNOWFLAKE, True, SNOWFLAKE_KEYS),
    _build("mysql", MYSQL, True, MYSQL_KEYS),
    Case(
        "build, unsupported type (error)",
        "build_jdbc_config",
        {"c": UNSUPPORTED, "E": VynRuntimeError},
        "try:\n    f(c)\nexcept E:\n    pass",
        callgrind_number=1000,
    ),
    Case("rewrite, short URL", "_rewrite_localhost_for_docker", {"u": URL}, "f(u)", callgrind_number=2000),
    Case("rewrite, 10 KB near misses", "_rewrite_localhost_for_docker", {"u": NEAR_MISS_URL}, "f(u)", callgrind_number=100),
    Case(
        "_is_integer_type (8 type names)",
        "_is_integer_type",
        {f"t{i}": t for i, t in enumerate(TYPE_NAMES)},
        unrolled("f(t{})", [str(i) for i in range(len(TYPE_NAMES))]),
        calls=len(TYPE_NAMES),
        callgrind_number=500,
    ),
    _detect("20 columns", DETECT_ADAPTER, 400),
    _detect("1,000 columns", DETECT_1000_ADAPTER, 20),
    Case(
        "bounds",
        "estimate_partition_bounds",
        {"a": BOUNDS_ADAPTER, "s": "analytics", "t": "events", "c": "event_id"},
        "f(a, s, t, c)",
        floor=BOUNDS_FLOOR,
        floor_args={"a": BOUNDS_ADAPTER, "q": _BOUNDS_SQL},
        callgrind_number=1000,
    ),
]
