#!/usr/bin/env bash
# Installs what is needed, builds zuzudid (release) and starts the server in the foreground.
# Extra arguments go to zuzudid.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh" build
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release -DZUZUDID_TESTS=OFF
cmake --build "$here/build" -j "$(nproc)"
exec "$here/build/bin/zuzudid" "$@"
