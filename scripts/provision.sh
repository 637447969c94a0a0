#!/usr/bin/env bash
# Installs the system packages the build and the tests need (Debian/Ubuntu).
# Does nothing when they are all present; needs root (or sudo) otherwise.
set -euo pipefail

packages=(postgresql mariadb-server clang-format)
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
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "provision: installing ${missing[*]}" >&2
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
# The packages start their own servers; the tests start throwaway ones.
for service in postgresql mariadb; do
  $sudo service "$service" stop >/dev/null 2>&1 || true
done
