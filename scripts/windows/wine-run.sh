#!/usr/bin/env bash
# Runs a Windows test program under Wine; ctest and test discovery call it in place of wine.
# Now and then Wine gives up before the program starts: it exits non-zero within a hundredth of a
# second without writing a byte, and the test counts as failed. Such a launch is tried again, at
# most twice, with a line on stderr that says so; a program that wrote anything, or succeeded, is
# never run again, so a test that fails still fails.
# Wine runs in the locale that common.sh names (LOCALPROXY_WINE_LOCALE), where it is set.
set -u
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
rc=0
for attempt in 1 2 3; do
  LC_ALL="${LOCALPROXY_WINE_LOCALE:-${LC_ALL:-}}" wine "$@" 2>"$err" | tee "$out"
  rc=${PIPESTATUS[0]}
  cat "$err" >&2
  if [ "$rc" = 0 ] || [ -s "$out" ] || [ -s "$err" ]; then break; fi
  echo "wine-run: wine exited with $rc before $1 wrote anything (attempt $attempt)" >&2
done
exit "$rc"
