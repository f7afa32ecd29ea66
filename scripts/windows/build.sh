#!/usr/bin/env bash
# Builds the Windows x64 program on Debian 12 (as root): installs what is missing, cross-builds
# the Windows libraries once (kept in /var/cache/localproxy-win), then builds build-win/ with
# localproxy.exe, the unit tests, and the zip to hand out (localproxy-<version>-win64.zip), the
# cross compiler going through ccache like the Linux trees (scripts/ccache-env.sh).
# Extra arguments go to the build step (for example: --target localproxy).
source "$(dirname "$0")/common.sh"
bash "$WIN_HERE/deps.sh"
source "$WIN_ROOT/scripts/ccache-env.sh"
t=$(now)
cmake -S "$WIN_ROOT" -B "$WIN_BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$WIN_TOOLCHAIN" \
  "$CCACHE_LAUNCHER" -DMINGW_DEPS_PREFIX="$WIN_PREFIX" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DLOCALPROXY_BUILD_TESTS=ON -DLOCALPROXY_WERROR=ON --no-warn-unused-cli ${CMAKE_ARGS:-} >/dev/null
cmake --build "$WIN_BUILD" -j "$WIN_JOBS" "$@"
(cd "$WIN_BUILD" && cpack -G ZIP >/dev/null)
say "build: $(since "$t") s; $(cd "$WIN_BUILD" && ls localproxy.exe localproxy-*-win64.zip | tr '\n' ' ')"
