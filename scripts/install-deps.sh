#!/usr/bin/env bash
# Installs the Debian packages listed in packaging/deps-*.txt.
# Usage: install-deps.sh build|test   (test installs the build list too)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lists=("$here/packaging/deps-build.txt")
[ "${1:-build}" = test ] && lists+=("$here/packaging/deps-test.txt")
mapfile -t pkgs < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "${lists[@]}" | grep -v '^$')

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run this command as root (or with sudo) so that they can be installed." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
