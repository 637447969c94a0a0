"""Import-time behaviour, each case in a fresh interpreter."""

import os
import subprocess
import sys
import textwrap

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the helpers' folder


def run(code, pythonpath=None):
    env = None if pythonpath is None else {
        **os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [pythonpath, os.environ.get("PYTHONPATH")]))}
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


BLOCK_HOST = """
import sys

class Block:
    # Makes a host framework module unimportable until unblocked.
    def __init__(self, name):
        self.name = name
    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name or fullname.startswith(self.name + "."):
            raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
        return None
"""


def test_second_import_and_reload_keep_the_module_and_its_state():
    run("""
        import importlib, sys
        import vyn.compute.jdbc_utils as first
        first.set_docker_mode(True)
        import vyn.compute.jdbc_utils as again
        assert again is first and again._docker_mode_enabled is True
        assert importlib.reload(first) is first
        assert first._docker_mode_enabled is True
        # Even with the entry gone from sys.modules, the process keeps one module.
        del sys.modules["vyn.compute.jdbc_utils"]
        import vyn.compute.jdbc_utils as third
        assert third is first and third._docker_mode_enabled is True
    """)


def test_failed_import_leaves_nothing_and_can_be_retried():
    out = run(BLOCK_HOST + textwrap.dedent("""
        import traceback
        blocker = Block("vyn_common")
        sys.meta_path.insert(0, blocker)
        try:
            import vyn.compute.jdbc_utils
        except ModuleNotFoundError as e:
            print("error:", e)
            print("frames:", [f.name for f in traceback.extract_tb(e.__traceback__)])
        else:
            raise AssertionError("import succeeded")
        assert "vyn.compute.jdbc_utils" not in sys.modules
        sys.meta_path.remove(blocker)
        import vyn.compute.jdbc_utils as ju
        assert ju._docker_mode_enabled is False
        assert ju.build_jdbc_config.__module__ == "vyn.compute.jdbc_utils"
        print("retried:", len(ju.JDBC_DRIVER_MAPPING))
    """))
    assert "error: No module named 'vyn_common'" in out
    assert "init vyn.compute.jdbc_utils" in out
    assert "retried: 44" in out


@pytest.mark.parametrize("module,name", [
    ("vyn_common.exceptions", "VynRuntimeError"),
    ("vyn.adapters.base", "BaseAdapter"),
])
def test_missing_host_name(module, name):
    out = run(f"""
        import sys, types
        import {module} as real
        fake = types.ModuleType("{module}")
        sys.modules["{module}"] = fake
        try:
            import vyn.compute.jdbc_utils
        except ImportError as e:
            print("error:", e)
        assert "vyn.compute.jdbc_utils" not in sys.modules
        sys.modules["{module}"] = real
        import vyn.compute.jdbc_utils
    """)
    assert f"error: cannot import name {name}" in out


def test_subinterpreter_import_is_refused():
    # A legacy subinterpreter (the same on every version) lets the module
    # itself decide; isolated ones are refused by the interpreter on 3.12+.
    out = run("""
        import _testcapi
        import vyn.compute.jdbc_utils
        assert _testcapi.run_in_subinterp(
            "try:\\n"
            "    import vyn.compute.jdbc_utils\\n"
            "except ImportError as e:\\n"
            "    print('refused:', type(e).__name__, e, flush=True)\\n") == 0
        import vyn.compute.jdbc_utils as ju
        assert ju.set_docker_mode(True) is None
    """)
    assert out == ("refused: ImportError vyn.compute.jdbc_utils can only be imported in the "
                   "main interpreter: its state is shared by the whole process\n")


def test_reimports_do_not_leak():
    # Measured as leaks.py explains: growth per run of re-imports.
    run("""
        import sys
        from leaks import assert_no_leak
        import vyn.compute.jdbc_utils

        def reimport():
            del sys.modules["vyn.compute.jdbc_utils"]
            import vyn.compute.jdbc_utils

        assert_no_leak(reimport, 2_000, warmup=200)
    """, pythonpath=TESTS)
