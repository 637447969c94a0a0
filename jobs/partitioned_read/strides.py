"""Spark's JDBC strides as conditions: what a "stride" plan reads when
the job runs it without Spark (``--engine local``), partition for partition
the rows Spark's reader would read."""

from __future__ import annotations

from decimal import ROUND_DOWN, ROUND_HALF_EVEN, ROUND_HALF_UP, Context, Decimal

# Spark's arithmetic for strides: Scala BigDecimal, 34 digits (DECIMAL128).
_SPARK_DECIMALS = Context(prec=34, rounding=ROUND_HALF_EVEN)
_PLACES = Decimal(10) ** -18


def spark_stride_cuts(lo: int, hi: int, n: int) -> list[int]:
    """The boundaries Spark's JDBC reader (3.0 and later) puts between the
    n strides of [lo, hi], in its own decimal arithmetic: the stride is
    hi / n - lo / n (each to 18 places), truncated, and half of what the
    truncation loses moves the first boundary up."""
    if hi - lo < n:
        n = hi - lo  # Spark's own reduction of the partitions
    if n < 2:
        return []
    d = _SPARK_DECIMALS
    exact = Context(prec=100, rounding=ROUND_HALF_EVEN)  # setScale has no precision
    upper = exact.quantize(d.divide(Decimal(hi), Decimal(n)), _PLACES)
    lower = exact.quantize(d.divide(Decimal(lo), Decimal(n)), _PLACES)
    precise = d.subtract(upper, lower)
    stride = int(precise.to_integral_value(rounding=ROUND_DOWN))
    lost = d.divide(d.multiply(d.subtract(precise, Decimal(stride)), Decimal(n)), Decimal(stride))
    offset = int(d.multiply(d.divide(lost, Decimal(2)), Decimal(stride)).to_integral_value(rounding=ROUND_HALF_UP))
    return [lo + offset + stride * i for i in range(1, n)]


def stride_conditions(column: str, lo: int, hi: int, n: int, lt: str = "<", ge: str = ">=") -> list[str | None]:
    """Spark's conditions for the strides of ``column`` (quoted) over
    [lo, hi]: the first below the first cut with the NULLs, the last from
    the last cut up; [None] (no condition) where Spark reads one partition.
    ``lt`` and ``ge``: the operators as the dialect writes them."""
    cuts = spark_stride_cuts(lo, hi, n)
    if not cuts:
        return [None]
    first: list[str | None] = [f"{column} {lt} {cuts[0]} OR {column} IS NULL"]
    return (first
            + [f"{column} {ge} {a} AND {column} {lt} {b}" for a, b in zip(cuts, cuts[1:])]
            + [f"{column} {ge} {cuts[-1]}"])
