#!/usr/bin/env bash
# Checks the project's conventions: the layout of every C++ file (clang-format, .clang-format)
# and, with clang-tidy (.clang-tidy), the sources changed since a base commit.
#
# usage: scripts/lint.sh BUILD_DIR [BASE]
#   BUILD_DIR  a configured build folder (its compile_commands.json is what clang-tidy reads)
#   BASE       the commit to compare with (default: LINT_BASE, else the first parent of HEAD,
#              which on main is the state before the last merge); "all" checks every source.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/lint.sh BUILD_DIR [BASE]}
base=${2:-${LINT_BASE:-HEAD^1}}
cd "$here"

status=0
echo "==> clang-format"
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "clang-format: the files above are not laid out as .clang-format says (run clang-format -i on them)"
  status=1
fi

echo "==> clang-tidy"
if [ "$base" = all ]; then
  mapfile -t changed < <(git ls-files 'src/*.cpp' 'tools/*.cpp')
elif git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
  mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" HEAD -- 'src/*.cpp' 'tools/*.cpp')
else
  echo "clang-tidy: no commit $base to compare with; nothing checked"
  changed=()
fi
if [ "${#changed[@]}" -gt 0 ]; then
  echo "clang-tidy: ${#changed[@]} file(s)"
  # clang-tidy 14 cannot parse qpdf 11's headers in C++20 (incomplete types in its JSON class)
  # and then exits non-zero whatever it found: its findings in our files are what counts.
  log=$(mktemp)
  printf '%s\n' "${changed[@]}" |
    xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option >"$log" 2>&1 || true
  if grep -E "^$here/(src|tools)/.*\[[a-z0-9.,-]+\]$" "$log"; then
    echo "clang-tidy: findings above (checks in .clang-tidy)"
    status=1
  fi
  rm -f "$log"
else
  echo "clang-tidy: no changed sources"
fi
exit $status
