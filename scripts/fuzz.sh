#!/usr/bin/env bash
# Installs what is missing (clang 14 and its fuzzer runtime), builds the fuzz targets into
# build-fuzz (or $FUZZ_BUILD_DIR) under AddressSanitizer + UndefinedBehaviorSanitizer, and runs
# each target for FUZZ_SECONDS (default 20) on a copy of its seed corpus, fuzz/corpus/<target>/,
# one target per core at a time (or $JOBS), printing its executions. Arguments name the targets to
# run (default: all). A crash fails the script with the target's output and the path of the input
# that caused it, kept in $FUZZ_BUILD_DIR/findings/<target>/. Compiles through ccache.
set -euo pipefail
cd "$(dirname "$0")/.."
LOCALPROXY_EXTRA_PACKAGES="clang libclang-rt-14-dev lld ${LOCALPROXY_EXTRA_PACKAGES:-}" \
  bash scripts/deps.sh
source scripts/ccache-env.sh

dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=${JOBS:-$(nproc)}
# Line tables only: symbolized stacks without the build time of full debug information.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
  "$CCACHE_LAUNCHER" -DCMAKE_CXX_FLAGS=-gline-tables-only -DLOCALPROXY_BUILD_FUZZ=ON \
  -DLOCALPROXY_BUILD_TESTS=OFF -DLOCALPROXY_WERROR=ON "-DLOCALPROXY_SANITIZE=address;undefined" \
  >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
cmake --build "$dir" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0"
# Each target writes its report; the reports are printed in order at the end.
fuzzOne() {
  local t=$1 work="$dir/corpus/$1" findings="$dir/findings/$1"
  local log="$dir/findings/$1.log" report="$dir/findings/$1.report"
  rm -f "$report"
  rm -rf "$work" && mkdir -p "$work" "$findings"
  cp fuzz/corpus/"$t"/* "$work"/
  if (cd "$findings" && "$OLDPWD/$dir/fuzz/$t" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 "$OLDPWD/$work") >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$t: ${execs:-?} executions in ${seconds}s, corpus $(ls "$work" | wc -l) inputs" >"$report"
    return 0
  fi
  {
    echo "$t: FAILED (log in $log)"
    tail -n 60 "$log"
    for f in "$findings"/crash-* "$findings"/leak-* "$findings"/timeout-* "$findings"/oom-*; do
      if [ -e "$f" ]; then echo "$t: reproducer $PWD/$f (run: $dir/fuzz/$t $f)"; fi
    done
  } >"$report"
  return 1
}
status=0
running=0
for t in "${targets[@]}"; do
  fuzzOne "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
for t in "${targets[@]}"; do
  cat "$dir/findings/$t.report" 2>/dev/null || echo "$t: FAILED before it ran"
done
exit $status
