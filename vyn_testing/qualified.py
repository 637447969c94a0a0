"""The rule every PostgreSQL statement and condition of the project keeps:
it names what it calls, so that nothing on the session's search path can
stand in.  Operators are written ``OPERATOR(pg_catalog.>=)``, functions and
aggregates ``pg_catalog.count(*)``, casts ``::pg_catalog.int8``.

``faults(sql)`` lists what breaks the rule: a bare operator, an unqualified
call, a cast to an unqualified type.  It reads the text only (string
literals and quoted identifiers are skipped), and knows the grammar words
that look like calls but name no function (``ARRAY(...)``, ``ANY(...)``,
``EXTRACT(...)``, an alias's column list).
"""

from __future__ import annotations

import re

__all__ = ["faults"]

# A string literal ('' doubled, or E'...' with backslash escapes) or a
# quoted identifier: skipped, left as a blank word.
_QUOTED = re.compile(r"""E'(?:[^'\\]|\\.|'')*'|'(?:[^']|'')*'|"(?:[^"]|"")*\"""", re.S)
_OPERATOR = re.compile(r"OPERATOR\(pg_catalog\.[^)\s]+\)")
# Grammar that takes parentheses without calling a function by name.
_GRAMMAR = {"ANY", "ALL", "ARRAY", "AS", "EXISTS", "EXTRACT", "FROM", "IN", "JOIN", "ON", "OVER", "RECURSIVE",
            "ROWS", "SELECT", "THEN", "ELSE", "WHEN", "WHERE", "AND", "OR", "NOT", "VALUES", "BY", "COALESCE",
            "LATERAL"}
_CALL = re.compile(r"(?<![\w.$])([A-Za-z_][\w$]*)\s*\(")
_CAST = re.compile(r"::\s*(?!pg_catalog\.)([A-Za-z_][\w$]*)")
_SYMBOLS = re.compile(r"[=<>!+\-*/%^~|&#@?]+")


def faults(sql: str) -> list[str]:
    """What in ``sql`` PostgreSQL would look up on the search path."""
    text = _OPERATOR.sub(" \u00a7 ", _QUOTED.sub(" 'q' ", sql))
    out = []
    for m in _CALL.finditer(text):
        before = text[:m.start()].split()
        # An alias's column list: AS h(v), WITH RECURSIVE d(id, mod).
        if m.group(1).upper() in _GRAMMAR or (before and before[-1].upper() in ("AS", "RECURSIVE")):
            continue
        out.append(f"call {m.group(1)}(")
    out += [f"cast ::{m.group(1)}" for m in _CAST.finditer(text)]
    for m in _SYMBOLS.finditer(text):
        if m.group() == "*" and (text[m.start() - 1:m.end() + 1] == "(*)" or
                                 text[:m.start()].rstrip().upper().endswith("SELECT")):
            continue  # count(*), SELECT *
        # A minus sign on a number is part of the constant.
        if m.group() == "-" and re.match(r"\d", text[m.end():m.end() + 1]) and \
                not re.search(r"[\w)]\s*$", text[:m.start()]):
            continue
        out.append(f"operator {m.group()}")
    return out
