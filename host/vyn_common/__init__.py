"""Shared pieces of the host framework stand-in."""
