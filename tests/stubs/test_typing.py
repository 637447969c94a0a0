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


def test_stub_agrees_with_the_module():
    """Every function of the module is in the stub, and only those, with its
    parameter names and annotations; every other name the stub declares is
    the module's."""
    import ast
    import inspect

    import vyn.compute.jdbc_utils as ju

    stub = ast.parse((Path(ju.__file__).parent / "jdbc_utils.pyi").read_text())
    functions = [node for node in stub.body if isinstance(node, ast.FunctionDef)]
    own_type = type(ju.build_jdbc_config)
    module_functions = [name for name, value in vars(ju).items() if type(value) is own_type]
    # (Other tests may have replaced and restored attributes: the namespace's
    # order is not the binding order any more.)
    assert sorted(f.name for f in functions) == sorted(module_functions)
    assert len(module_functions) == 17

    for f in functions:
        fn = getattr(ju, f.name)
        params = [a.arg for a in f.args.args]
        assert params == list(inspect.signature(fn).parameters), f.name
        stub_annotations = {a.arg: ast.unparse(a.annotation) for a in f.args.args}
        stub_annotations["return"] = ast.unparse(f.returns)
        assert stub_annotations == fn.__annotations__, f.name

    for node in stub.body:
        if isinstance(node, ast.ImportFrom):
            source = __import__(node.module, fromlist=["_"])
            for alias in node.names:
                assert getattr(ju, alias.asname or alias.name) is getattr(source, alias.name)
        elif isinstance(node, ast.AnnAssign):
            declared = {"bool": bool, "Dict[str, str]": dict}[ast.unparse(node.annotation)]
            assert type(getattr(ju, node.target.id)) is declared
