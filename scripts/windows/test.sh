#!/usr/bin/env bash
# Builds the Windows program (build.sh) and checks the zip (package_check.py), then runs under Wine,
# in a throwaway Wine prefix and a Chinese locale (common.sh), the unit tests (ctest) and the
# end-to-end smoke test (smoke.sh). The smoke test needs the Linux build's tunnel peer
# (build/localproxy_peer), which is built here when it is missing.
source "$(dirname "$0")/common.sh"
t0=$(now)
bash "$WIN_HERE/build.sh"
rc=0
python3 "$WIN_HERE/package_check.py" "$WIN_BUILD" || rc=1

linux_build="$WIN_ROOT/build"
if [ ! -x "$linux_build/localproxy_peer" ] || [ ! -x "$linux_build/localproxy" ]; then
  (cd "$WIN_ROOT" && BUILD_DIR="$linux_build" bash scripts/build.sh --target localproxy_peer localproxy)
fi

export WINEPREFIX
WINEPREFIX="$(mktemp -d "${TMPDIR:-/tmp}/localproxy-wine.XXXXXX")"
wine_env
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
t=$(now)
# One Wine server for the whole run (each program then starts in a tenth of a second), and Wine's
# own services started now: started by the first test instead, they would inherit that test's
# output pipe and hold it open, and ctest would wait for them until its timeout.
LC_ALL="$WIN_LOCALE" wineserver -p >/dev/null 2>&1
LC_ALL="$WIN_LOCALE" wineboot -i >"$WIN_BUILD/wineboot.log" 2>&1
acp="$(LC_ALL="$WIN_LOCALE" wine reg query 'HKLM\System\CurrentControlSet\Control\Nls\CodePage' \
  /v ACP 2>/dev/null | sed -n 's/.*REG_SZ *\([0-9]*\).*/\1/p')"
say "wine prefix: $(since "$t") s; locale $WIN_LOCALE, ANSI code page ${acp:-unknown}"
t=$(now)
ctest --test-dir "$WIN_BUILD" -j "$WIN_JOBS" --output-on-failure --timeout 300 || rc=1
say "unit tests under Wine: $(since "$t") s"
t=$(now)
bash "$WIN_HERE/smoke.sh" "$WIN_BUILD/localproxy.exe" "$linux_build/localproxy_peer" \
  "$linux_build/localproxy" || rc=1
say "smoke test under Wine: $(since "$t") s"
say "windows leg: $(since "$t0") s, $([ $rc = 0 ] && echo passed || echo FAILED)"
exit $rc
