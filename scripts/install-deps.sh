#!/usr/bin/env bash
# Installs the Debian packages listed in packaging/deps-*.txt; for the tests, also generates the
# pt_BR.UTF-8 locale (the regional-settings tests run under it) and installs the OpenAPI validator
# of tools/openapi-check with npm.
# Usage: install-deps.sh build|test   (test installs the build list too)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-build}
lists=("$here/packaging/deps-build.txt")
[ "$mode" = test ] && lists+=("$here/packaging/deps-test.txt")
mapfile -t pkgs < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "${lists[@]}" | grep -v '^$')

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$1" >&2
    echo "Run this command as root (or with sudo) so that they can be installed." >&2
    exit 1
  fi
}

# Packages whose program may come from elsewhere: NodeSource's nodejs carries its own npm and
# conflicts with Debian's, so an npm already on the PATH counts as installed.
declare -A program_of=([npm]=npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
  [ -n "${program_of[$p]:-}" ] && command -v "${program_of[$p]}" >/dev/null 2>&1 && continue
  missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  need_root "Missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Locales the tests need, in the form `locale -a` lists them.
if [ "$mode" = test ]; then
  for loc in pt_BR.UTF-8; do
    listed=$(echo "$loc" | sed -e 's/\.UTF-8$/.utf8/')
    locale -a 2>/dev/null | grep -qx "$listed" && continue
    need_root "Missing locale: $loc"
    if grep -qE "^#[[:space:]]*$loc UTF-8" /etc/locale.gen; then
      sed -i -E "s/^#[[:space:]]*($loc UTF-8)/\1/" /etc/locale.gen
    elif ! grep -qE "^$loc UTF-8" /etc/locale.gen; then
      echo "$loc UTF-8" >> /etc/locale.gen
    fi
    locale-gen
  done
fi

# The OpenAPI validator of the HTTPS door's tests, into the project's own folder.
if [ "$mode" = test ] && [ ! -d "$here/tools/openapi-check/node_modules/@apidevtools/swagger-parser" ]; then
  (cd "$here/tools/openapi-check" && npm install --no-audit --no-fund)
fi
