#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/ (or $BUILD_DIR), through ccache
# (scripts/ccache-env.sh). Extra arguments go to the build step (for example: --target localproxy).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
source scripts/ccache-env.sh
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" "$CCACHE_LAUNCHER" \
  -DLOCALPROXY_BUILD_TESTS=ON -DLOCALPROXY_WERROR="${WERROR:-ON}" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$dir" -j "${JOBS:-$(nproc)}" "$@"
