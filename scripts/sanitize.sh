#!/usr/bin/env bash
# Installs what is missing, then builds and runs the tests under sanitizers: the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the concurrent parts (flow tables, rotating
# writer, relays, control server, configuration snapshot, console writer) under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# Warnings are errors in the main build; the instrumented builds only run the tests (GCC's
# flow analysis reports false positives in standard headers under the sanitizers).
export WERROR=OFF
# Debug at -O1 with line tables only: symbolized stacks, at four fifths of the build time of full
# debug information.
flags="-DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-g1"

BUILD_DIR=build-asan BUILD_TYPE=Debug \
  CMAKE_ARGS="-DLOCALPROXY_SANITIZE=address;undefined $flags" bash scripts/build.sh
# The browser test checks the live view's page in a browser, which the Linux leg does; the page's
# routes in the binary run here under the sanitizers through live_view_test.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$(nproc)" --output-on-failure --timeout 600 -LE '^browser$'

tsan=(ss_test http_test statistics_test g_rotate_test config_test g_test)
BUILD_DIR=build-tsan BUILD_TYPE=Debug \
  CMAKE_ARGS="-DLOCALPROXY_SANITIZE=thread $flags" bash scripts/build.sh --target "${tsan[@]}"
for t in "${tsan[@]}"; do
  bin=$(find build-tsan/tests -type f -name "$t" -perm -u+x | head -n 1)
  echo "== $t under ThreadSanitizer"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$bin" --gtest_brief=1
done
