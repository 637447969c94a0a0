#!/usr/bin/env bash
# Benchmarks the module against its pure-Python twin (bench/), from a fresh
# machine: builds the module into .venv and prints ns per call and the
# ratio C++/twin of each case against its target.
#   bash scripts/bench.sh [--repeat N] [--min-time SECONDS] [--case TEXT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python=${PYTHON:-python3.11}
command -v "$python" >/dev/null || python=python3
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q ./host .
.venv/bin/python bench/run.py "$@"
