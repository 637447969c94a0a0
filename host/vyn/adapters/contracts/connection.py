"""Connection credentials as the host framework hands them to adapters."""

import re
from typing import Any

# Words that make a settings key name a secret, matched in the key
# lower-cased with "_", "-", "." and blanks dropped, so "PWD", "Password",
# "client_secret", "private_key_path" and "OAuthPvtKeyPath" all count.
# A key file or key path points at a private key (BigQuery's "keyfile").
_SECRET_WORDS = re.compile(r"password|passwd|pwd|token|secret|privatekey|pvtkey|keypath|keyfile"
                           r"|passphrase")
_SEPARATORS = re.compile(r"[\s_.\-]+")


def is_secret_key(key: str) -> bool:
    """Whether a credentials or JDBC property key names a secret."""
    return _SECRET_WORDS.search(_SEPARATORS.sub("", str(key).lower())) is not None


class Credentials:
    """Adapter type plus the connection settings of one target.

    ``Credentials(type="postgres", host="db", port=5432, user="u", ...)``

    ``to_dict()`` returns only the settings that were given: a key that was
    never passed is absent, while a key passed as ``None`` is present with
    value ``None``. Consumers rely on telling the two apart.

    The repr shows every value except those of secret keys (``is_secret_key``).
    """

    def __init__(self, type: str, **settings: Any) -> None:
        self.type = type
        self._settings = dict(settings)

    def to_dict(self) -> dict[str, Any]:
        """A new plain dict of the settings (``type`` excluded)."""
        return dict(self._settings)

    def __repr__(self) -> str:
        shown = {k: ("***" if is_secret_key(k) else v) for k, v in self._settings.items()}
        return f"Credentials(type={self.type!r}, {shown!r})"
