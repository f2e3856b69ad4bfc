#!/usr/bin/env bash
# Installs what is needed and runs the whole test suite twice: on a Debug build with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-test/), and on a Release build
# (build-rel/), which is what ships; faults of memory and timing show in one build and not in the
# other. Both runs always happen, then scripts/lint.sh checks the layout and the changed sources
# (LINT_BASE chooses what they are compared with); the script exits non-zero when any fails.
# Extra arguments go to both ctest runs (e.g. -R Token).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh" test

# run_suite NAME BUILD_DIR CMAKE_ARGS... : configures, builds and runs ctest; returns ctest's status.
run_suite() {
  local name=$1 dir=$2
  shift 2
  echo "==> $name build ($dir)"
  cmake -S "$here" -B "$dir" -DZUZUDID_TESTS=ON "$@" || return 1
  cmake --build "$dir" -j "$(nproc)" || return 1
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)" "${ctest_args[@]}")
}

ctest_args=("$@")
status=0
run_suite "Sanitizer" "$here/build-test" -DCMAKE_BUILD_TYPE=Debug -DZUZUDID_SANITIZE=ON && sanitizer=passed || sanitizer=FAILED
run_suite "Release" "$here/build-rel" -DCMAKE_BUILD_TYPE=Release -DZUZUDID_SANITIZE=OFF && release=passed || release=FAILED

"$here/scripts/lint.sh" "$here/build-rel" && lint=passed || lint=FAILED

# The failing tests are named again at the end: a run's output is often read from its tail.
for dir in "$here/build-test" "$here/build-rel"; do
  failed="$dir/Testing/Temporary/LastTestsFailed.log"
  if [ -s "$failed" ]; then
    echo "==> Failed in $(basename "$dir"):"
    sed 's/^/    /' "$failed"
    # What each failing test said: its failed assertions and sanitizer reports.
    awk -v wanted="$(cut -d: -f1 "$failed" | tr '\n' ' ')" '
      BEGIN { n = split(wanted, ids, " "); for (i = 1; i <= n; i++) want[ids[i]] = 1 }
      /^[0-9]+\/[0-9]+ Testing: / { split($1, parts, "/"); keep = (parts[1] in want); shown = 0 }
      keep && /Failure$|ERROR: |runtime error|\*\*\*Timeout/ { context = 8 }
      keep && context > 0 && shown < 80 { print "    | " substr($0, 1, 300); context--; shown++ }' "$dir/Testing/Temporary/LastTest.log" || true
  fi
done
echo "==> Sanitizer build: $sanitizer; Release build: $release; lint: $lint"
[ "$sanitizer" = passed ] || status=1
[ "$release" = passed ] || status=1
[ "$lint" = passed ] || status=1
exit $status
