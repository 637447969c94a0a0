#!/usr/bin/env bash
# Runs the whole test suite from a fresh machine: system packages, a venv,
# the build (warnings are errors), the tests, the format check, and the same
# suite again against a build with AddressSanitizer and UBSan.
#   bash scripts/test.sh [pytest args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python=${PYTHON:-python3.11}
command -v "$python" >/dev/null || python=python3

bash scripts/provision.sh

make_venv() {  # make_venv DIR [PACKAGE...]: the host layer and test tools
  local dir=$1
  shift
  [ -x "$dir/bin/python" ] || "$python" -m venv "$dir"
  "$dir/bin/python" -m pip install -q --upgrade pip
  "$dir/bin/python" -m pip install -q "./host[postgres,mysql]" pytest hypothesis "$@"
}

echo "== build"
make_venv .venv mypy "pyspark>=3.5,<3.6"
.venv/bin/python -m pip install -q . -C cmake.define.VYN_WERROR=ON

echo "== tests"
.venv/bin/python -m pytest -q "$@"

if command -v clang-format >/dev/null; then
  echo "== format"
  clang-format --dry-run --Werror $(git ls-files 'compute/*.cpp' 'compute/*.h')
fi

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
make_venv .venv-asan
.venv-asan/bin/python -m pip install -q . -C cmake.define.VYN_SANITIZE=ON \
  -C build-dir=build/asan
asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
# The interpreter itself keeps memory until exit, so leak reports are off;
# reference leaks have their own tests.  Spark's JVM would inherit the
# preloaded runtime, so the Spark tests run in the first pass only, as do
# the type checks, which do not exercise the module's code.
LD_PRELOAD="$asan:$ubsan" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  .venv-asan/bin/python -m pytest -q -p no:cacheprovider -m "not spark" \
  --ignore-glob="tests/test_*typing.py" "$@"
