#!/usr/bin/env bash
# The main job from a fresh machine: builds the module into a venv and runs
# the example.  Arguments go to the example (e.g. --docker).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python=${PYTHON:-python3.11}
command -v "$python" >/dev/null || python=python3
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q ./host .
.venv/bin/python examples/show_config.py "$@"
