"""Connection credentials as the host framework hands them to adapters."""

from typing import Any


class Credentials:
    """Adapter type plus the connection settings of one target.

    ``Credentials(type="postgres", host="db", port=5432, user="u", ...)``

    ``to_dict()`` returns only the settings that were given: a key that was
    never passed is absent, while a key passed as ``None`` is present with
    value ``None``. Consumers rely on telling the two apart.
    """

    def __init__(self, type: str, **settings: Any) -> None:
        self.type = type
        self._settings = dict(settings)

    def to_dict(self) -> dict[str, Any]:
        """A new plain dict of the settings (``type`` excluded)."""
        return dict(self._settings)

    def __repr__(self) -> str:
        shown = {k: ("***" if k == "password" else v) for k, v in self._settings.items()}
        return f"Credentials(type={self.type!r}, {shown!r})"
