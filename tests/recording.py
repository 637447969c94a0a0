"""Credentials doubles that log every read a builder makes.

The log is a list of tuples, shared by the credentials and the mapping that
its ``to_dict()`` hands out:

* ``("to_dict",)`` for a call without arguments (any arguments are appended);
* ``("get", key)`` for ``get(key)`` and ``("get", key, default)`` for
  ``get(key, default)``, so the entry shows whether a default was passed;
* ``("getitem", key)`` for ``mapping[key]``.
"""

from __future__ import annotations

from typing import Any

_ABSENT = object()


class RecordingMapping:
    """A read-only mapping that is not a dict: only ``get`` and ``[]``.

    ``raise_on`` maps a key to an exception that ``get`` raises for it.
    ``indexed`` maps a key to the value that ``[]`` answers instead of the
    stored one (or to an exception that it raises), to tell a value read by
    indexing from one read by ``get``.
    """

    def __init__(self, data: dict, log: list, raise_on: dict | None = None,
                 indexed: dict | None = None) -> None:
        self._data = dict(data)
        self._log = log
        self._raise_on = raise_on or {}
        self._indexed = indexed or {}

    def get(self, key, default=_ABSENT):
        self._log.append(("get", key) if default is _ABSENT else ("get", key, default))
        if key in self._raise_on:
            raise self._raise_on[key]
        if key in self._data:
            return self._data[key]
        return None if default is _ABSENT else default

    def __getitem__(self, key):
        self._log.append(("getitem", key))
        if key in self._indexed:
            answer = self._indexed[key]
            if isinstance(answer, BaseException):
                raise answer
            return answer
        return self._data[key]


class RecordingDict(dict):
    """A dict subclass with its own ``get`` and ``[]``, both logged."""

    def __init__(self, data: dict, log: list) -> None:
        super().__init__(data)
        self._log = log

    def get(self, key, default=_ABSENT):
        self._log.append(("get", key) if default is _ABSENT else ("get", key, default))
        return super().get(key) if default is _ABSENT else super().get(key, default)

    def __getitem__(self, key):
        self._log.append(("getitem", key))
        return super().__getitem__(key)


class RecordingCredentials:
    """Credentials whose ``to_dict()`` is counted and whose reads are logged.

    ``mapping`` chooses what ``to_dict()`` returns: "custom" a
    :class:`RecordingMapping`, "dict-subclass" a :class:`RecordingDict`,
    "plain" a fresh plain dict (only the ``to_dict`` call is then logged).
    """

    def __init__(self, type: str = "unused", data: dict | None = None, *,
                 mapping: str = "custom",
                 to_dict_error: BaseException | None = None,
                 **mapping_options: Any) -> None:
        if mapping not in ("custom", "dict-subclass", "plain"):
            raise ValueError(mapping)
        self.type = type
        self.data = dict(data or {})
        self.log: list = []
        self._mapping = mapping
        self._to_dict_error = to_dict_error
        self._mapping_options = mapping_options

    @property
    def to_dict_calls(self) -> int:
        return sum(1 for entry in self.log if entry[0] == "to_dict")

    @property
    def reads(self) -> list:
        return [entry for entry in self.log if entry[0] != "to_dict"]

    def to_dict(self, *args, **kwargs):
        self.log.append(("to_dict",) + args + tuple(sorted(kwargs.items())))
        if self._to_dict_error is not None:
            raise self._to_dict_error
        if self._mapping == "plain":
            return dict(self.data)
        if self._mapping == "dict-subclass":
            return RecordingDict(self.data, self.log)
        return RecordingMapping(self.data, self.log, **self._mapping_options)
