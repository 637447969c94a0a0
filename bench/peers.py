"""The implementations the benchmarks compare, and how to load each.

* module: vyn.compute.jdbc_utils, as installed;
* twin:   vyn_testing/twin.py, plain Python;
* cython: the twin compiled by Cython 3 (pure-Python mode, language 3);
* mypyc:  the twin compiled by mypyc.

The two compiled peers are benchmark peers only: build() makes them from the
twin in a throwaway directory at each run, and nothing it generates is kept.
The directory also gets the callgrind marker library (callgrind_marker.c).
"""

from __future__ import annotations

import importlib
import importlib.machinery
import importlib.util
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path
from types import ModuleType

BENCH = Path(__file__).resolve().parent
TWIN = BENCH.parent / "vyn_testing" / "twin.py"
IMPLEMENTATIONS = ("module", "twin", "cython", "mypyc")
MARKER = "libcallgrind_marker.so"


def _tool(name: str) -> str:
    """A console script of this interpreter's environment."""
    path = Path(sys.executable).parent / name
    return str(path) if path.exists() else name


def _run(cmd: list[str], cwd: Path) -> None:
    done = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed:\n{done.stdout}\n{done.stderr}")


def build(directory: Path) -> None:
    """Compiles both peers and the marker library into directory."""
    for name, cmd in (
        ("twin_cython", [_tool("cythonize"), "-i", "-3", "twin_cython.py"]),
        # mypyc type-checks first; the host package ships no type information.
        ("twin_mypyc", [_tool("mypyc"), "--ignore-missing-imports", "twin_mypyc.py"]),
    ):
        source = directory / f"{name}.py"
        shutil.copyfile(TWIN, source)
        _run(cmd, directory)
        source.unlink()  # only the extension may be imported
    cc = sysconfig.get_config_var("CC") or "cc"
    _run(
        [*cc.split(), "-O2", "-shared", "-fPIC", "-o", MARKER, str(BENCH / "callgrind_marker.c")],
        directory,
    )


def load(name: str, peer_dir: Path | None) -> ModuleType:
    """The implementation called name (one of IMPLEMENTATIONS)."""
    if name == "module":
        return importlib.import_module("vyn.compute.jdbc_utils")
    if name == "twin":
        return importlib.import_module("vyn_testing.twin")
    if peer_dir is None:
        raise ValueError(f"{name} needs the directory of the compiled peers")
    # Loaded from its file, as the extension it must be: the directory
    # stays off the import path.
    module_name = f"twin_{name}"
    path = peer_dir / f"{module_name}{sysconfig.get_config_var('EXT_SUFFIX')}"
    if not path.is_file():
        raise RuntimeError(f"{name} peer is not compiled: no {path}")
    loader = importlib.machinery.ExtensionFileLoader(module_name, str(path))
    spec = importlib.util.spec_from_file_location(module_name, path, loader=loader)
    if spec is None:
        raise RuntimeError(f"{name} peer cannot be loaded from {path}")
    module = importlib.util.module_from_spec(spec)
    sys.modules[module_name] = module
    loader.exec_module(module)
    return module
