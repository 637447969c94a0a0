"""Data contracts shared between the host framework and its adapters."""
