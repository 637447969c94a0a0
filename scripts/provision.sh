#!/usr/bin/env bash
# Installs the system packages the build and the tests need (Debian/Ubuntu),
# with "demo" only those the main job needs, with "bench" those of the
# benchmarks.
# Does nothing when they are all present; needs root (or sudo) otherwise.
#   bash scripts/provision.sh [demo|bench]
set -euo pipefail

if [ "${1:-}" = "demo" ]; then
  packages=(postgresql libpostgresql-jdbc-java)
elif [ "${1:-}" = "bench" ]; then
  packages=(valgrind)
else
  packages=(postgresql mariadb-server clang-format libpostgresql-jdbc-java libmariadb-java)
  # The distribution's own Python 3.11 is one of the interpreters CI tests:
  # a venv from it, and its headers for the build.
  [ ! -x /usr/bin/python3.11 ] || packages+=(python3.11-venv python3.11-dev)
fi
# Spark needs a Java runtime (17 for pyspark 3.5 and 4.x); one already on PATH will do.
[ "${1:-}" = "bench" ] || command -v java >/dev/null || [ -n "${JAVA_HOME:-}" ] || packages+=(openjdk-17-jre-headless)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null; then
  echo "provision: please install: ${missing[*]}" >&2
  exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "provision: please install: ${missing[*]}" >&2
    exit 0
  fi
  sudo="sudo"
fi
echo "provision: installing ${missing[*]}" >&2
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
# The packages start their own servers; the tests start throwaway ones.
for service in postgresql mariadb; do
  $sudo service "$service" stop >/dev/null 2>&1 || true
done
