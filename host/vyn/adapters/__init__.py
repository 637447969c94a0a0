"""Adapter layer of the host framework stand-in.

Only ``base`` and ``contracts`` are imported eagerly; the concrete adapters
import their database drivers when first used.
"""

from vyn.adapters.base import AdapterResponse, BaseAdapter, Table

__all__ = ["AdapterResponse", "BaseAdapter", "Table"]
