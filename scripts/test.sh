#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the whole test suite. Exits non-zero when a test fails.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh" test
cmake -S "$here" -B "$here/build-test" -DCMAKE_BUILD_TYPE=Debug -DZUZUDID_SANITIZE=ON -DZUZUDID_TESTS=ON
cmake --build "$here/build-test" -j "$(nproc)"
cd "$here/build-test"
ctest --output-on-failure -j "$(nproc)" "$@"
