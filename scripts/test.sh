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
. scripts/versions.sh

make_venv() {  # make_venv DIR [PACKAGE...]: the host layer and test tools
  local dir=$1
  shift
  [ -x "$dir/bin/python" ] || "$python" -m venv "$dir"
  "$dir/bin/python" -m pip install -q --upgrade pip
  "$dir/bin/python" -m pip install -q "./host[postgres,mysql]" pytest hypothesis "$@"
}

stage() {  # stage NAME: a heading, and how long the previous stage took
  [ -z "${stage_start:-}" ] || echo "   ($(($(date +%s) - stage_start)) s)"
  echo "== $1"
  stage_start=$(date +%s)
}

stage "build"
make_venv .venv mypy "$PYSPARK_CURRENT"
.venv/bin/python -m pip install -q . -C cmake.define.VYN_WERROR=ON

stage "tests ($(.venv/bin/python -c 'import pyspark; print("pyspark", pyspark.__version__)'))"
.venv/bin/python -m pytest -q "$@"

# A short read on the previous pyspark line: the job on the embedded server,
# and Spark reads with the module's plans.
stage "Spark smoke read on the previous pyspark"
make_venv .venv-spark-previous "$PYSPARK_PREVIOUS"
.venv-spark-previous/bin/python -m pip install -q . -C build-dir=build/spark-previous
.venv-spark-previous/bin/python -c 'import pyspark; print("pyspark", pyspark.__version__)'
.venv-spark-previous/bin/python -m pytest -q -p no:cacheprovider -m spark \
  tests/test_job_reads.py::test_main_job_with_embedded_server tests/test_end_to_end.py

if command -v clang-format >/dev/null; then
  stage "format"
  clang-format --dry-run --Werror $(git ls-files 'compute/*.cpp' 'compute/*.h')
fi

stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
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
echo "   ($(($(date +%s) - stage_start)) s)"
