"""The planner's type stub: mypy --strict on an example, and stubtest
against the built module."""

from test_typing import HERE, mypy


def test_strict_example():
    proc = mypy("mypy", "--strict", "--no-incremental", str(HERE / "typing" / "read_plan_usage.py"))
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_stub_matches_the_module():
    proc = mypy("mypy.stubtest", "vyn.compute.read_plan")
    assert proc.returncode == 0, proc.stdout + proc.stderr
