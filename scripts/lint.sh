#!/usr/bin/env bash
# The house rules that tools hold: every tracked C++ source formatted as .clang-format says
# (clang-format --dry-run -Werror), and the checks of .clang-tidy over src/. Installs what is
# missing; uses the compile commands of build/ (or $BUILD_DIR), configuring it when needed.
# A unit whose preprocessed text, flags, .clang-tidy and tools are those of a clean run before is
# not analysed again (scripts/tidy_cache.py; the cache is ~/.cache/localproxy-tidy).
set -euo pipefail
cd "$(dirname "$0")/.."
LOCALPROXY_EXTRA_PACKAGES="clang clang-format clang-tidy ${LOCALPROXY_EXTRA_PACKAGES:-}" \
  bash scripts/deps.sh
dir=${BUILD_DIR:-build}

echo "== clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

echo "== clang-tidy"
if [ ! -f "$dir/compile_commands.json" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOCALPROXY_BUILD_TESTS=ON \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
# The compile commands are GCC's; clang needs Asio told that the standard coroutines are there.
log="$dir/tidy.log"
: >"$log"
status=0
git ls-files -z 'src/*.cpp' | grep -zv '_win\.cpp$' |
  xargs -0 python3 scripts/tidy_cache.py -p "$dir" -j "${JOBS:-$(nproc)}" \
    --extra-arg=-DASIO_HAS_CO_AWAIT --extra-arg=-DASIO_HAS_STD_COROUTINE >>"$log" || status=$?
grep -E '(warning|error):' "$log" | sort -u || true
if [ "$status" -ne 0 ]; then
  echo "clang-tidy found faults (whole output: $log)"
  exit 1
fi
echo "== lint passed"
