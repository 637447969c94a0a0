"""Names in the SQL the job sends, quoted for the server's dialect."""

from __future__ import annotations

# The identifier quote of each adapter type the job reads from.
_QUOTES = {"postgres": '"', "mysql": "`"}


def quoted_name(adapter_type: str, *parts: str) -> str:
    """``parts`` as one dotted name, each part quoted for the dialect.

    PostgreSQL gets "..." with " doubled, MySQL and MariaDB `...` with `
    doubled (which also holds under ANSI_QUOTES).  A part is a plain name,
    never parsed: "a.b" is one name with a dot in it, and quotes in it are
    just characters of the name.
    """
    quote = _QUOTES.get(adapter_type)
    if quote is None:
        raise ValueError(f"no identifier quoting known for adapter type {adapter_type!r}")
    return ".".join(quote + part.replace(quote, quote * 2) + quote for part in parts)
