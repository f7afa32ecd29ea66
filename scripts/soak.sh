#!/usr/bin/env bash
# A long run under load: builds localproxy, localproxy_peer and localproxy_soak under
# AddressSanitizer + UndefinedBehaviorSanitizer (the build of scripts/sanitize.sh, build-asan or
# $SOAK_BUILD_DIR), then runs the proxy against our far end for the given seconds (default 600)
# with 200 concurrent SOCKS5 connections moving checked bytes, UDP clients whose datagrams must
# come back unchanged, and a /stop and /start every few seconds (tools/soak/soak.cpp).
# Fails on a crash, a sanitizer report, a wrong byte or datagram, a broken connection, or resident
# memory that grows by more than a tenth after the warm-up; prints the figures either way.
#
# localproxy ends through _Exit (as /kill wants it), so the leak checker cannot run at its end:
# a leak shows as growing resident memory instead.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
dir=${SOAK_BUILD_DIR:-build-asan}

WERROR=OFF BUILD_DIR="$dir" BUILD_TYPE=Debug \
  CMAKE_ARGS="-DLOCALPROXY_SANITIZE=address;undefined -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-g1" \
  bash scripts/build.sh --target localproxy localproxy_peer localproxy_soak

work=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")
pids=()
stopAll() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
}
trap stopAll EXIT
# Whether a child runs (one that ended stays listed until it is waited for).
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}

# A small quarantine: the default (256 MiB) would fill for minutes and pass for growth.
export ASAN_OPTIONS="detect_leaks=1:quarantine_size_mb=16" UBSAN_OPTIONS=print_stacktrace=1

"$dir/localproxy_peer" --method aes-128-gcm --password "soak password" --quiet 1 \
  >"$work/peer.out" 2>"$work/peer.err" &
pids+=($!)
peerPort=
for _ in $(seq 100); do
  peerPort=$(sed -n 's/^listening //p' "$work/peer.out")
  [ -n "$peerPort" ] && break
  sleep 0.1
done
[ -n "$peerPort" ] || { echo "soak: the far end did not start"; cat "$work/peer.err"; exit 1; }

# A control port that nothing answers on; localproxy says when it listens.
lp=
for _ in $(seq 5); do
  port=$((20000 + RANDOM % 20000))
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
  "$dir/localproxy" -p "$port" >"$work/proxy.out" 2>"$work/proxy.err" &
  lp=$!
  for _ in $(seq 100); do
    grep -q " http listen on: " "$work/proxy.err" && break
    sleep 0.1
  done
  sleep 0.3
  if alive "$lp"; then break; fi
  lp=
done
[ -n "$lp" ] || { echo "soak: localproxy did not start"; cat "$work/proxy.err"; exit 1; }
pids+=("$lp")

status=0
"$dir/localproxy_soak" --control "$port" --server-port "$peerPort" --pid "$lp" \
  --password "soak password" --seconds "$seconds" --connections 200 --udp 2 --cycle 5 || status=1

if ! alive "$lp"; then
  echo "soak: localproxy ended during the run"
  status=1
else
  curl -s -m 15 -X POST "http://127.0.0.1:$port/kill" -d '{}' >/dev/null || true
  for _ in $(seq 150); do alive "$lp" || break; sleep 0.1; done
  if alive "$lp"; then
    echo "soak: localproxy did not end on /kill"
    status=1
  else
    wait "$lp" || { echo "soak: localproxy ended with code $?"; status=1; }
  fi
fi
for f in proxy.err peer.err; do
  if grep -E -q "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" "$work/$f"; then
    echo "soak: sanitizer report in $f:"
    grep -E -A40 "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" "$work/$f" | head -80
    status=1
  fi
done
if [ $status -eq 0 ]; then
  echo "soak: passed"
  rm -rf "$work"
else
  echo "soak: FAILED (logs in $work)"
fi
exit $status
