"""Exceptions the host framework exposes to compute modules."""


class VynRuntimeError(Exception):
    """Runtime failure reported to the user; raised with a single message."""
