"""The installed type stubs: mypy --strict on an example, and stubtest
against the built module."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).parent


def mypy(*args):
    try:
        import mypy  # noqa: F401
    except ImportError:
        if os.environ.get("CI") == "true":
            pytest.fail("mypy is not installed")
        pytest.skip("mypy is not installed")
    # Run from the tests folder, so that the installed module is the one seen.
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True,
                          cwd=HERE, timeout=300)


def test_strict_example():
    proc = mypy("mypy", "--strict", "--no-incremental", str(HERE / "typing" / "usage.py"))
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_stubs_match_the_module():
    proc = mypy("mypy.stubtest", "vyn.compute.jdbc_utils")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_stub_files_installed():
    import vyn.compute.jdbc_utils as ju

    here = Path(ju.__file__).parent
    assert (here / "jdbc_utils.pyi").is_file()
    assert (here / "py.typed").is_file()
