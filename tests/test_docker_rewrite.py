"""_rewrite_localhost_for_docker against the two substitutions it stands for."""

import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

ALIAS = "host.docker.internal"


def reference(url):
    url = re.sub(r"//localhost([:/?])", r"//host.docker.internal\1", url)
    return re.sub(r"//127\.0\.0\.1([:/?])", r"//host.docker.internal\1", url)


CASES = [
    # rewritten
    ("jdbc:postgresql://localhost:5432/db", f"jdbc:postgresql://{ALIAS}:5432/db"),
    ("jdbc:postgresql://127.0.0.1:5432/db", f"jdbc:postgresql://{ALIAS}:5432/db"),
    ("jdbc:x://localhost/db", f"jdbc:x://{ALIAS}/db"),
    ("jdbc:x://localhost?a=b", f"jdbc:x://{ALIAS}?a=b"),
    ("a//localhost:1 b//127.0.0.1:2", f"a//{ALIAS}:1 b//{ALIAS}:2"),
    # the captured character is consumed: the second host has one slash only
    ("//localhost//localhost:", f"//{ALIAS}//localhost:"),
    ("//localhost///localhost:", f"//{ALIAS}///{ALIAS}:"),
    ("///localhost:", f"///{ALIAS}:"),
    # the second pass runs on the result of the first
    ("//localhost//127.0.0.1:", f"//{ALIAS}//{ALIAS}:"),
    ("jdbc:oracle:thin:@//localhost:1521/svc", f"jdbc:oracle:thin:@//{ALIAS}:1521/svc"),
    # anywhere in the URL, also inside a value
    ("jdbc:postgresql://db:5432/x//localhost/y", f"jdbc:postgresql://db:5432/x//{ALIAS}/y"),
    # left alone
    ("jdbc:postgresql://LOCALHOST:5432/db", None),
    ("jdbc:postgresql://localhost.example.com:5432/db", None),
    ("jdbc:postgresql://localhostx:5432/db", None),
    ("jdbc:postgresql://127.0.0.10:5432/db", None),
    ("jdbc:postgresql://127.0.0.1.5:5432/db", None),
    ("jdbc:postgresql://127x0x0x1:5432/db", None),
    ("jdbc:oracle:thin:@localhost:1521:orcl", None),
    ("jdbc:postgresql://[::1]:5432/db", None),
    # multi-host URLs: a host after a comma, or followed by one
    ("jdbc:postgresql://db1:5432,localhost:5433/db", None),
    ("jdbc:postgresql://localhost,db2:5432/db", None),
    ("jdbc:x://localhost", None),
    ("jdbc:x://127.0.0.1", None),
    ("", None),
    # other characters survive, whatever their width
    ("é//localhost:1", f"é//{ALIAS}:1"),
    ("\u20ac//localhost:1\ud800", f"\u20ac//{ALIAS}:1\ud800"),
    ("😀//127.0.0.1/😀", f"😀//{ALIAS}/😀"),
]


@pytest.mark.parametrize("url,expected", CASES)
def test_cases(ju, url, expected):
    expected = url if expected is None else expected
    assert reference(url) == expected  # the table itself is right
    result = ju._rewrite_localhost_for_docker(url)
    assert result == expected
    assert type(result) is str


def test_rewrites_whatever_the_mode(ju):
    ju.set_docker_mode(False)
    assert ju._rewrite_localhost_for_docker("//localhost:1") == f"//{ALIAS}:1"


def test_large_url(ju):
    url = "//localhost:" * 200_000 + "x" * 1_000_000
    assert ju._rewrite_localhost_for_docker(url) == reference(url)


pieces = st.sampled_from(
    ["/", "//", "localhost", "127.0.0.1", "127", ".", "0", "1", ":", "?", "x",
     "L", "é", "\u20ac", "😀", "\ud800", "@"])


@settings(max_examples=3000, deadline=None)
@given(st.lists(pieces, max_size=12).map("".join))
def test_same_as_the_substitutions(url):
    import vyn.compute.jdbc_utils as ju

    assert ju._rewrite_localhost_for_docker(url) == reference(url)
