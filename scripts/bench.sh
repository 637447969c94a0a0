#!/usr/bin/env bash
# Benchmarks the module against its twin (vyn_testing/twin.py), plain Python and compiled
# by Cython 3 and by mypyc, from a fresh machine: valgrind, the module in
# .venv, Cython and mypy (for mypyc) as benchmark tools only; then prints
# callgrind instructions and ns per call side by side, with the ratios of
# the module's own work against its targets.
#   bash scripts/bench.sh [--repeat N] [--min-time SECONDS] [--case TEXT]
#                         [--no-callgrind]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python=${PYTHON:-python3.11}
command -v "$python" >/dev/null || python=python3
bash scripts/provision.sh bench
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
# Cython builds its extensions with setuptools (distutils left the
# standard library in 3.12).
.venv/bin/python -m pip install -q ./host . "cython>=3,<4" mypy setuptools
.venv/bin/python -m bench.run "$@"
