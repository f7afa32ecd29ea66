#!/usr/bin/env bash
# bench/road/run.sh: end-to-end figures of the whole road on loopback, printed as one table.
#
#   probe --SOCKS5--> localproxy --tunnel--> localproxy_peer --> origin
#
# Per path: bulk download and upload (--gib GiB each, one connection) with the CPU seconds per GiB
# of localproxy and of the peer; short-connection rate at --rate-c concurrent and one at a time,
# with latency percentiles; resident memory of localproxy with --idle relayed connections held
# open. Paths run side by side, interleaved within each round: "direct" (probe straight to the
# origin: the loopback ceiling) and one localproxy+peer pair per tunnel method.
#
# Usage: bash bench/road/run.sh [options]
#   --methods LIST   tunnel methods (default aes-128-gcm,aes-256-gcm,chacha20-ietf-poly1305,dummy)
#   --refs LIST      reference paths in the same rounds (default direct; empty for none)
#   --gib N          bulk size per direction in GiB (default 1)
#   --runs N         rounds (default 1, at most 9); with more, cells read median [min-max]
#   --rate-n N       connections of the loaded rate level (default 5000)
#   --rate-c N       its concurrency (default 50)
#   --serial-n N     connections of the one-at-a-time level (default 200; 0 skips it)
#   --idle N         idle relayed connections for the memory figure (default 1000)
#   --only LIST      measurements to run: bulk,rate,idle (default all three)
#   --check          compare every bulk byte with the pattern (the probe then costs more CPU);
#                    without it a 64 MiB compared transfer each way opens each path
#   --quiet-wait S   before each bulk transfer wait up to S seconds (default 5) for the machine
#                    to fall below 0.5 busy cores; "other load" records what ran beside it anyway
#   --record FILE    also write the result block (date, machine, load, command, table) to FILE,
#                    replacing only what stands between its "road:begin" and "road:end" markers
#   --build-dir DIR  build directory (default build-bench); --no-build uses what is there
#   --keep           keep the scratch directory (logs, raw CSV) even when all went well
#
# Everything listens on 127.0.0.1 only. Every process started here is recorded by PID and stopped
# by PID; every wait and every probe run is bounded in count and time.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
CMDLINE="bash bench/road/run.sh"
(($# > 0)) && CMDLINE+="$(printf ' %q' "$@")"

METHODS="aes-128-gcm,aes-256-gcm,chacha20-ietf-poly1305,dummy"
REFS="direct"
GIB=1
RUNS=1
RATE_N=5000
RATE_C=50
SERIAL_N=200
IDLE_N=1000
ONLY="bulk,rate,idle"
CHECK=0
QUIET_WAIT=5
RECORD=""
BUILD_DIR="$ROOT/build-bench"
BUILD=1
KEEP=0
PASSWORD="road bench password"

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() {
  log "ERROR: $*"
  exit 1
}

while [[ $# -gt 0 ]]; do
  case "$1" in
    --methods) METHODS="$2"; shift 2 ;;
    --refs) REFS="$2"; shift 2 ;;
    --gib) GIB="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    --rate-n) RATE_N="$2"; shift 2 ;;
    --rate-c) RATE_C="$2"; shift 2 ;;
    --serial-n) SERIAL_N="$2"; shift 2 ;;
    --idle) IDLE_N="$2"; shift 2 ;;
    --only) ONLY="$2"; shift 2 ;;
    --check) CHECK=1; shift ;;
    --quiet-wait) QUIET_WAIT="$2"; shift 2 ;;
    --record) RECORD="$2"; shift 2 ;;
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    --keep) KEEP=1; shift ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done
[[ "$GIB" =~ ^[0-9]+$ ]] && ((GIB >= 1 && GIB <= 16)) || die "--gib must be 1..16"
[[ "$RUNS" =~ ^[0-9]+$ ]] && ((RUNS >= 1 && RUNS <= 9)) || die "--runs must be 1..9"
((RATE_N >= 1 && RATE_N <= 100000 && RATE_C >= 1 && RATE_C <= 1000)) || die "bad --rate-n/--rate-c"
((SERIAL_N >= 0 && SERIAL_N <= 10000)) || die "bad --serial-n"
((IDLE_N >= 1 && IDLE_N <= 20000)) || die "bad --idle"
((QUIET_WAIT >= 0 && QUIET_WAIT <= 120)) || die "bad --quiet-wait"
[[ -n "$RECORD" && "$RECORD" != /* ]] && RECORD="$PWD/$RECORD"
want() { [[ ",$ONLY," == *",$1,"* ]]; }

# Never let a proxy setting from the environment redirect curl.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# ---------------------------------------------------------------- build
cd "$ROOT"
if ((BUILD)); then
  bash scripts/deps.sh
  log "building Release into $BUILD_DIR"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOCALPROXY_BUILD_TESTS=OFF \
    -DLOCALPROXY_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target localproxy localproxy_peer road_probe road_origin \
    >/dev/null || die "build failed (cmake --build $BUILD_DIR for the details)"
fi
for b in localproxy localproxy_peer road_probe road_origin; do
  [[ -x "$BUILD_DIR/$b" ]] || die "$BUILD_DIR/$b missing (run without --no-build)"
done
command -v curl >/dev/null || die "curl missing"
PROBE="$BUILD_DIR/road_probe"

# Idle connections need two descriptors each in localproxy and in the peer.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[[ "$(ulimit -n)" == unlimited ]] || (($(ulimit -n) > 2 * IDLE_N + 200)) || die "open-file limit $(ulimit -n) too low for --idle $IDLE_N"

# ---------------------------------------------------------------- processes, by PID only
RUN="$(mktemp -d /tmp/road-bench.XXXXXX)"
CSV="$RUN/figures.csv"
echo "round,path,key,value" >"$CSV"
STARTED=()
OK_EXIT=0

stop_pid() {
  local pid="$1" i
  [[ -z "$pid" ]] && return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

forget_pid() {
  local out=() p
  for p in "${STARTED[@]}"; do [[ "$p" != "$1" ]] && out+=("$p"); done
  STARTED=("${out[@]}")
}

cleanup() {
  local i
  for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do stop_pid "${STARTED[$i]}"; done
  STARTED=()
  if ((OK_EXIT && !KEEP)); then rm -rf "$RUN"; else log "logs and raw figures kept in $RUN"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start NAME CMD...: runs CMD in the background with its output in $RUN/NAME.{out,err}; sets LAST_PID.
start() {
  local name="$1"
  shift
  "$@" >"$RUN/$name.out" 2>"$RUN/$name.err" &
  LAST_PID=$!
  STARTED+=("$LAST_PID")
}

# wait_line FILE REGEX PID: waits (at most 10 s) for a line of FILE to match; prints its 2nd word.
wait_line() {
  local i
  for i in $(seq 1 100); do
    if grep -qE "$2" "$1" 2>/dev/null; then
      grep -m1 -E "$2" "$1" | awk '{print $2}'
      return 0
    fi
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# ---------------------------------------------------------------- accounting from /proc
CLK_TCK="$(getconf CLK_TCK)"
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
put() { echo "$ROUND,$PATH_NAME,$1,$2" >>"$CSV"; }

# Waits (bounded) until the machine is below 0.5 busy cores; our idle processes use ~0.
wait_quiet() {
  local waited=0 a b busy
  while :; do
    a="$(machine_ticks)"
    sleep 0.5
    b="$(machine_ticks)"
    busy="$(awk -v a="$a" -v b="$b" -v t="$CLK_TCK" 'BEGIN { printf "%.2f", (b - a) / t / 0.5 }')"
    awk -v b="$busy" 'BEGIN { exit !(b < 0.5) }' && return 0
    ((waited >= QUIET_WAIT * 2)) && return 0
    waited=$((waited + 1))
  done
}

# ---------------------------------------------------------------- the origin, shared by all paths
start origin "$BUILD_DIR/road_origin" --listen 127.0.0.1:0 --max-seconds 3600
ORIGIN_PID=$LAST_PID
ORIGIN_PORT="$(wait_line "$RUN/origin.out" '^listening ' "$ORIGIN_PID")" || die "origin did not start"
TARGET="127.0.0.1:$ORIGIN_PORT"

# ---------------------------------------------------------------- paths
# path_open NAME sets EP (SOCKS endpoint, empty for direct), NEAR_PID (the local client process:
# localproxy) and FAR_PID (the far end of the tunnel: the peer); path_close stops what it started.
EP=""
NEAR_PID=""
FAR_PID=""

path_open() {
  EP=""
  NEAR_PID=""
  FAR_PID=""
  case "$1" in
    direct) return 0 ;;
    *)
      local method="$1" peer_port ctrl socks reply i
      start "peer-$method" "$BUILD_DIR/localproxy_peer" --method "$method" --password "$PASSWORD" \
        --listen 127.0.0.1:0 --quiet 1
      FAR_PID=$LAST_PID
      peer_port="$(wait_line "$RUN/peer-$method.out" '^listening ' "$FAR_PID")" ||
        die "peer for $method did not start ($(cat "$RUN/peer-$method.err"))"
      read -r ctrl socks <<<"$("$PROBE" freeport --n 2)"
      start "localproxy-$method" "$BUILD_DIR/localproxy" -p "$ctrl"
      NEAR_PID=$LAST_PID
      for i in $(seq 1 100); do
        curl -s -m 2 -X POST -d '' "http://127.0.0.1:$ctrl/status" 2>/dev/null | grep -q '"code":200' && break
        kill -0 "$NEAR_PID" 2>/dev/null || die "localproxy exited ($(tail -3 "$RUN/localproxy-$method.err"))"
        ((i == 100)) && die "localproxy control port $ctrl did not answer"
        sleep 0.1
      done
      reply="$(curl -s -m 10 -X POST "http://127.0.0.1:$ctrl/start" -d "{\"server_addr\":\"127.0.0.1\",
        \"server_port\":$peer_port,\"method\":\"$method\",\"password\":\"$PASSWORD\",
        \"local_addr\":\"127.0.0.1\",\"local_port\":$socks,\"uid\":1001,\"company_id\":7,\"bw_limit\":0}")"
      grep -q '"code":200' <<<"$reply" || die "POST /start for $method: $reply"
      EP="127.0.0.1:$socks"
      # The first connection through the road, not measured.
      "$PROBE" rate --socks "$EP" --target "$TARGET" --n 5 --c 1 --deadline 20 >/dev/null ||
        die "first connections through $method failed"
      ;;
  esac
}

path_close() {
  local p
  for p in $NEAR_PID $FAR_PID; do
    stop_pid "$p"
    forget_pid "$p"
  done
  NEAR_PID=""
  FAR_PID=""
}

road_args() { if [[ -n "$EP" ]]; then echo "--socks $EP"; else echo "--direct 1"; fi; }

# ---------------------------------------------------------------- measurements
measure_check() {
  local dir out
  for dir in down up; do
    out="$("$PROBE" bulk $(road_args) --target "$TARGET" --dir "$dir" --bytes 67108864 --check 1 --deadline 60)" ||
      die "compared transfer ($dir) through $PATH_NAME failed: $out"
  done
  log "  $PATH_NAME: 64 MiB each way arrived intact"
}

measure_bulk() {
  local dir out n0 f0 o0 m0 n1 f1 o1 m1 bytes secs pcpu
  local size=$((GIB * 1073741824))
  for dir in down up; do
    wait_quiet
    n0="$(ticks "${NEAR_PID:-0}")"; f0="$(ticks "${FAR_PID:-0}")"; o0="$(ticks "$ORIGIN_PID")"; m0="$(machine_ticks)"
    out="$("$PROBE" bulk $(road_args) --target "$TARGET" --dir "$dir" --bytes "$size" --check "$CHECK" \
      --deadline 300)" || die "bulk $dir through $PATH_NAME failed: $out"
    n1="$(ticks "${NEAR_PID:-0}")"; f1="$(ticks "${FAR_PID:-0}")"; o1="$(ticks "$ORIGIN_PID")"; m1="$(machine_ticks)"
    bytes="$(field bytes "$out")"; secs="$(field secs "$out")"; pcpu="$(field probe_cpu_s "$out")"
    put "${dir}_mbs" "$(field mb_per_s "$out")"
    if [[ -n "$NEAR_PID" ]]; then
      put "${dir}_near_cpu" "$(awk -v d=$((n1 - n0)) -v t="$CLK_TCK" -v b="$bytes" 'BEGIN { printf "%.2f", d / t / (b / 1073741824) }')"
      put "${dir}_far_cpu" "$(awk -v d=$((f1 - f0)) -v t="$CLK_TCK" -v b="$bytes" 'BEGIN { printf "%.2f", d / t / (b / 1073741824) }')"
    fi
    # CPU used by anything but the road itself during the transfer, in cores.
    put "${dir}_other" "$(awk -v m=$((m1 - m0)) -v r=$((n1 - n0 + f1 - f0 + o1 - o0)) -v p="$pcpu" -v t="$CLK_TCK" \
      -v s="$secs" 'BEGIN { o = ((m - r) / t - p) / s; printf "%.2f", o < 0 ? 0 : o }')"
    log "  $PATH_NAME bulk $dir: $out"
  done
}

measure_rate() {
  local out n0 n1 f0 f1 ok
  n0="$(ticks "${NEAR_PID:-0}")"; f0="$(ticks "${FAR_PID:-0}")"
  out="$("$PROBE" rate $(road_args) --target "$TARGET" --n "$RATE_N" --c "$RATE_C" --deadline 120)" ||
    log "  WARNING: not every connection through $PATH_NAME completed: $out"
  n1="$(ticks "${NEAR_PID:-0}")"; f1="$(ticks "${FAR_PID:-0}")"
  ok="$(field ok "$out")"
  put rate_cps "$(field conn_per_s "$out")"
  put rate_p50 "$(field p50_ms "$out")"
  put rate_p99 "$(field p99_ms "$out")"
  put rate_failed "$(field failed "$out")"
  [[ -n "$EP" ]] && put rate_tunnel_p50 "$(field tunnel_p50_ms "$out")"
  [[ -n "$NEAR_PID" && "${ok:-0}" -gt 0 ]] &&
    put rate_near_us "$(awk -v d=$((n1 - n0)) -v t="$CLK_TCK" -v n="$ok" 'BEGIN { printf "%.0f", d / t * 1e6 / n }')"
  [[ -n "$FAR_PID" && "${ok:-0}" -gt 0 ]] &&
    put rate_far_us "$(awk -v d=$((f1 - f0)) -v t="$CLK_TCK" -v n="$ok" 'BEGIN { printf "%.0f", d / t * 1e6 / n }')"
  log "  $PATH_NAME rate: $out"
  if ((SERIAL_N > 0)); then
    out="$("$PROBE" rate $(road_args) --target "$TARGET" --n "$SERIAL_N" --c 1 --deadline 120)" ||
      log "  WARNING: not every serial connection through $PATH_NAME completed: $out"
    put serial_p50 "$(field p50_ms "$out")"
    put serial_p99 "$(field p99_ms "$out")"
    log "  $PATH_NAME serial: $out"
  fi
}

measure_idle() {
  [[ -n "$NEAR_PID" ]] || return 0
  local base held after pid est stats i out
  sleep 1
  base="$(rss_kib "$NEAR_PID")"
  start "hold-$PATH_NAME" "$PROBE" hold --socks "$EP" --target "$TARGET" --n "$IDLE_N" --c 50 \
    --hold 120 --deadline 180
  pid=$LAST_PID
  for i in $(seq 1 600); do
    grep -q '^ready' "$RUN/hold-$PATH_NAME.out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  est="$(field established "$(grep '^ready' "$RUN/hold-$PATH_NAME.out" || true)")"
  sleep 2 # let the far end of every connection settle
  stats="$(curl -s -m 5 "http://$TARGET/stats")"
  held="$(rss_kib "$NEAR_PID")"
  stop_pid "$pid"
  forget_pid "$pid"
  out="$(grep '^hold' "$RUN/hold-$PATH_NAME.out" || true)"
  sleep 2
  after="$(rss_kib "$NEAR_PID")"
  [[ "${est:-0}" == "$IDLE_N" && "$(field dropped "$out")" == 0 ]] ||
    log "  WARNING: idle run through $PATH_NAME: ${out:-no result} (origin: $stats)"
  [[ "$(field idle "$stats")" == "$IDLE_N" ]] ||
    log "  WARNING: the origin held $(field idle "$stats") of $IDLE_N idle connections"
  est="${est:-0}"
  ((est > 0)) || est=1
  put idle_base_mib "$(awk -v b="$base" 'BEGIN { printf "%.1f", b / 1024 }')"
  put idle_kib_conn "$(awk -v b="$base" -v h="$held" -v n="$est" 'BEGIN { printf "%.1f", (h - b) / n }')"
  put idle_left_kib_conn "$(awk -v b="$base" -v a="$after" -v n="$est" 'BEGIN { printf "%.1f", (a - b) / n }')"
  log "  $PATH_NAME idle: rss base ${base} KiB, held ${held} KiB, after close ${after} KiB; $out"
}

# ---------------------------------------------------------------- the run
PATHS=()
IFS=',' read -r -a _refs <<<"$REFS"
for p in "${_refs[@]}"; do
  case "$p" in
    "") ;;
    direct) PATHS+=("$p") ;;
    *) die "unknown reference path '$p' (known: direct)" ;;
  esac
done
IFS=',' read -r -a _methods <<<"$METHODS"
for p in "${_methods[@]}"; do [[ -n "$p" ]] && PATHS+=("$p"); done
((${#PATHS[@]} > 0)) || die "nothing to measure"

CPU_LINE="$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) cores online"
LOAD_START="$(cut -d' ' -f1-3 /proc/loadavg)"
T_START=$(date +%s)
log "paths: ${PATHS[*]}; rounds: $RUNS; bulk: $GIB GiB each way; load: $LOAD_START; scratch: $RUN"
declare -A CHECKED=()
for ROUND in $(seq 1 "$RUNS"); do
  for PATH_NAME in "${PATHS[@]}"; do
    log "round $ROUND: $PATH_NAME"
    path_open "$PATH_NAME"
    if [[ -z "${CHECKED[$PATH_NAME]:-}" ]] && want bulk; then
      measure_check
      CHECKED[$PATH_NAME]=1
    fi
    # Idle memory first, while the process has seen nothing but the first connections.
    want idle && measure_idle
    want rate && measure_rate
    want bulk && measure_bulk
    [[ -n "$NEAR_PID" ]] && put peak_rss_mib "$(awk -v k="$(hwm_kib "$NEAR_PID")" 'BEGIN { printf "%.1f", k / 1024 }')"
    path_close
  done
done
LOAD_END="$(cut -d' ' -f1-3 /proc/loadavg)"
ELAPSED=$(($(date +%s) - T_START))

# ---------------------------------------------------------------- the table
export RATE_N RATE_C IDLE_N
TABLE="$(
  python3 - "$CSV" "${PATHS[@]}" <<'PY'
import csv, os, sys
from collections import defaultdict
rows = list(csv.DictReader(open(sys.argv[1])))
paths = sys.argv[2:]
vals = defaultdict(list)
for r in rows:
    vals[(r["path"], r["key"])].append(float(r["value"]))
runs = max((len(v) for v in vals.values()), default=1)

def cell(path, key, digits):
    v = sorted(vals.get((path, key), []))
    if not v:
        return "-"
    f = lambda x: f"{x:.{digits}f}"
    med = v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2
    return f(med) if len(v) == 1 else f"{f(med)} [{f(v[0])}-{f(v[-1])}]"

lines = [
    ("download MB/s", "down_mbs", 0),
    ("download: localproxy CPU-s/GiB", "down_near_cpu", 2),
    ("download: peer CPU-s/GiB", "down_far_cpu", 2),
    ("upload MB/s", "up_mbs", 0),
    ("upload: localproxy CPU-s/GiB", "up_near_cpu", 2),
    ("upload: peer CPU-s/GiB", "up_far_cpu", 2),
    ("other load during bulk, cores (down / up)", None, 2),
    ("conn/s, {n} at {c}", "rate_cps", 0),
    ("latency p50 ms, {n} at {c}", "rate_p50", 2),
    ("latency p99 ms, {n} at {c}", "rate_p99", 2),
    ("CONNECT reply p50 ms, {n} at {c}", "rate_tunnel_p50", 2),
    ("failed connections, {n} at {c}", "rate_failed", 0),
    ("localproxy CPU µs/conn", "rate_near_us", 0),
    ("peer CPU µs/conn", "rate_far_us", 0),
    ("latency p50 ms, one at a time", "serial_p50", 3),
    ("latency p99 ms, one at a time", "serial_p99", 3),
    ("localproxy RSS before idle run, MiB", "idle_base_mib", 1),
    ("localproxy RSS per idle conn, KiB ({idle} held)", "idle_kib_conn", 1),
    ("localproxy RSS kept after they close, KiB/conn", "idle_left_kib_conn", 1),
    ("localproxy peak RSS over the path's run, MiB", "peak_rss_mib", 1),
]
fmt = dict(n=os.environ["RATE_N"], c=os.environ["RATE_C"], idle=os.environ["IDLE_N"])
print("| figure | " + " | ".join(paths) + " |")
print("|---|" + "---|" * len(paths))
for label, key, digits in lines:
    if key is None:
        cells = [f"{cell(p, 'down_other', 2)} / {cell(p, 'up_other', 2)}" for p in paths]
        if all(c == "- / -" for c in cells):
            continue
    else:
        cells = [cell(p, key, digits) for p in paths]
        if all(c == "-" for c in cells):
            continue
    print(f"| {label.format(**fmt)} | " + " | ".join(cells) + " |")
PY
)"

COMMIT="$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
git -C "$ROOT" diff --quiet HEAD -- src tools 2>/dev/null || COMMIT="$COMMIT + uncommitted changes in src/ or tools/"
BLOCK="$(
  cat <<EOF
Measured $(date -u '+%Y-%m-%d %H:%M UTC') on ${CPU_LINE}; kernel $(uname -r); ${GIB} GiB each way per bulk
transfer; $RUNS round(s), paths interleaved; commit $COMMIT; whole run ${ELAPSED} s.
Load average (1/5/15 min) at start: ${LOAD_START}; at end: ${LOAD_END}.

    $CMDLINE

$TABLE
EOF
)"
echo
echo "$BLOCK"
if [[ -n "$RECORD" ]]; then
  # Only the part between the markers is replaced, so notes written around it stay.
  printf '%s\n' "$BLOCK" >"$RUN/block.md"
  python3 - "$RECORD" "$RUN/block.md" <<'PY'
import os, sys
path, block = sys.argv[1], open(sys.argv[2]).read()
begin, end = "<!-- road:begin -->", "<!-- road:end -->"
new = f"{begin}\n{block}{end}\n"
old = open(path).read() if os.path.exists(path) else ""
if begin in old and end in old:
    head, rest = old.split(begin, 1)
    new = head + new + "\n" + rest.split(end, 1)[1].lstrip("\n")
open(path, "w").write(new)
PY
  log "recorded in $RECORD"
fi
OK_EXIT=1
