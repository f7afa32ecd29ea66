#!/usr/bin/env bash
# bench/road/run.sh: end-to-end figures of the whole road on loopback, printed as one table.
#
#   probe --SOCKS5--> localproxy --tunnel--> localproxy_peer --> origin
#   probe --SOCKS5--> danted --> origin;  probe --SOCKS5--> ssh -D --ssh--> sshd --> origin
#
# Per path: bulk download and upload (--gib GiB each, one connection) with the CPU seconds per GiB
# of the relay's near and far processes; short-connection rate at --rate-c concurrent and one at a
# time, with latency percentiles; resident memory of the relay with --idle relayed connections
# held open; UDP round trips through SOCKS5 with a window of datagrams in flight. Paths run side by
# side, interleaved within each round: one localproxy+peer pair per tunnel method and the
# reference paths: "direct" (probe straight to the origin: the loopback ceiling), "dante" (a plain
# SOCKS5 relay, danted), "ssh-aes128gcm", "ssh-aes256gcm", "ssh-chacha20" (`ssh -D` to a throwaway
# sshd on loopback with that cipher). Each round also measures the ceilings: `openssl speed -evp`
# on one core per cipher, and cipher_bench's datagram round trip (the relay's cipher work per UDP
# round trip). The table puts localproxy's figures beside the references, with the ratios and the
# targets they are held to.
#
# The WAN runs put a delay forwarder of our own (road_delay: a fixed one-way delay each way, and
# the first bytes of a new connection held one more round trip for TCP's handshake) where the
# wide-area link is: localproxy -> delay -> peer, ssh -> delay -> sshd, and dante -> delay -> origin
# or probe -> delay -> origin. Then new connections one after another, timed to the CONNECT reply,
# the first response byte and the end of the response (in ms and in round trips); after idle
# spells, cold ones; and over a longer idle spell the connections the far end saw opened. The
# system-call count attaches strace to the client-side process over connections made one at a
# time on loopback.
#
# Usage: bash bench/road/run.sh [options]
#   --methods LIST   tunnel methods (default aes-128-gcm,aes-256-gcm,chacha20-ietf-poly1305,dummy)
#   --refs LIST      reference paths in the same rounds (default direct,dante,ssh-aes128gcm,
#                    ssh-chacha20; empty for none); missing packages are installed
#                    (scripts/bench-deps.sh, as root)
#   --gib N          bulk size per direction in GiB (default 1)
#   --runs N         rounds (default 1, at most 9); with more, cells read median [min-max]
#   --rate-n N       connections of the loaded rate level (default 5000)
#   --rate-c N       its concurrency (default 50)
#   --serial-n N     connections of the one-at-a-time level (default 200; 0 skips it)
#   --idle N         idle relayed connections for the memory figure (default 1000)
#   --udp-seconds S  per UDP run (default 3; two runs per path: 100 and 1400-byte payloads)
#   --udp-window N   datagrams in flight (default 64)
#   --udp-burst N    new source ports of the unpaced burst, one datagram each (default 10000)
#   --udp-idle N     associations made at 4,000 a second for the memory figure (default 5000)
#   --ceiling-seconds S  openssl speed per cipher (default 3)
#   --wan-delay-ms MS    one-way delay of the WAN runs (default 20, so a 40 ms round trip)
#   --wan-n N            new connections of the warm WAN run (default 50)
#   --wan-gap-ms MS      pause between them (default 200)
#   --wan-pages N        rounds of the WAN page run, 1 s apart (default 10; 0 skips it)
#   --wan-page K         new connections opened at once per round, as a browser opens a page's
#                        (default 6)
#   --wan-cold-idle-s S  idle spell before each of the 3 cold connections (default 12)
#   --wan-idle-s S       idle spell, after the cold ones, over which the far end's accepted
#                        connections are counted (default 60)
#   --syscall-n N        connections of the system-call count (default 2000)
#   --spare N            ask localproxy for N ready connections to the server ("spare_conns" in
#                        POST /start, 0-16; default: the key left out, the binary's default applies)
#   --only LIST      measurements to run: bulk,rate,idle,udp,udpmany,ceiling,syscalls,wan
#                    (default all)
#   --check          compare every bulk byte with the pattern (the probe then costs more CPU);
#                    without it a 64 MiB compared transfer each way opens each path
#   --quiet-wait S   before each bulk transfer wait up to S seconds (default 5) for the machine
#                    to fall below 0.5 busy cores; "other load" records what ran beside it anyway
#   --record FILE    also write the result block (date, machine, load, command, table) to FILE,
#                    replacing only what stands between its "road:begin" and "road:end" markers
#                    (appended at the end when the file has none)
#   --block NAME     the markers' name instead of "road", for a block of its own (a run of some
#                    measurements only, such as --only udp,udpmany,ceiling --block road-udp)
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
REFS="direct,dante,ssh-aes128gcm,ssh-chacha20"
GIB=1
RUNS=1
RATE_N=5000
RATE_C=50
SERIAL_N=200
IDLE_N=1000
UDP_SECONDS=3
UDP_WINDOW=64
UDP_BURST=10000
UDP_IDLE=5000
CEILING_SECONDS=3
WAN_DELAY_MS=20
WAN_N=50
WAN_GAP_MS=200
WAN_COLD_IDLE_S=12
WAN_IDLE_S=60
WAN_PAGES=10
WAN_PAGE=6
SYSCALL_N=2000
SPARE=""
ONLY="bulk,rate,idle,udp,udpmany,ceiling,syscalls,wan"
CHECK=0
QUIET_WAIT=5
RECORD=""
BLOCK_NAME="road"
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
    --udp-seconds) UDP_SECONDS="$2"; shift 2 ;;
    --udp-window) UDP_WINDOW="$2"; shift 2 ;;
    --udp-burst) UDP_BURST="$2"; shift 2 ;;
    --udp-idle) UDP_IDLE="$2"; shift 2 ;;
    --ceiling-seconds) CEILING_SECONDS="$2"; shift 2 ;;
    --wan-delay-ms) WAN_DELAY_MS="$2"; shift 2 ;;
    --wan-n) WAN_N="$2"; shift 2 ;;
    --wan-gap-ms) WAN_GAP_MS="$2"; shift 2 ;;
    --wan-cold-idle-s) WAN_COLD_IDLE_S="$2"; shift 2 ;;
    --wan-idle-s) WAN_IDLE_S="$2"; shift 2 ;;
    --wan-pages) WAN_PAGES="$2"; shift 2 ;;
    --wan-page) WAN_PAGE="$2"; shift 2 ;;
    --syscall-n) SYSCALL_N="$2"; shift 2 ;;
    --spare) SPARE="$2"; shift 2 ;;
    --only) ONLY="$2"; shift 2 ;;
    --check) CHECK=1; shift ;;
    --quiet-wait) QUIET_WAIT="$2"; shift 2 ;;
    --record) RECORD="$2"; shift 2 ;;
    --block) BLOCK_NAME="$2"; shift 2 ;;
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
((UDP_SECONDS >= 1 && UDP_SECONDS <= 60 && UDP_WINDOW >= 1 && UDP_WINDOW <= 4096)) || die "bad --udp-*"
((UDP_BURST >= 1 && UDP_BURST <= 15000 && UDP_IDLE >= 1 && UDP_IDLE <= 15000)) || die "bad --udp-burst/--udp-idle"
((CEILING_SECONDS >= 1 && CEILING_SECONDS <= 10)) || die "bad --ceiling-seconds"
for v in WAN_DELAY_MS WAN_N WAN_GAP_MS WAN_COLD_IDLE_S WAN_IDLE_S WAN_PAGES WAN_PAGE SYSCALL_N; do
  [[ "${!v}" =~ ^[0-9]+$ ]] || die "--$(tr 'A-Z_' 'a-z-' <<<"$v") must be a whole number"
done
((WAN_DELAY_MS >= 1 && WAN_DELAY_MS <= 1000)) || die "--wan-delay-ms must be 1..1000"
((WAN_N >= 1 && WAN_N <= 1000 && WAN_GAP_MS <= 10000)) || die "bad --wan-n/--wan-gap-ms"
((WAN_COLD_IDLE_S <= 600 && WAN_IDLE_S <= 3600)) || die "bad --wan-cold-idle-s/--wan-idle-s"
((WAN_PAGES <= 100 && WAN_PAGE >= 1 && WAN_PAGE <= 64)) || die "bad --wan-pages/--wan-page"
((SYSCALL_N >= 1 && SYSCALL_N <= 20000)) || die "bad --syscall-n"
[[ -z "$SPARE" || ("$SPARE" =~ ^[0-9]+$ && SPARE -le 16) ]] || die "--spare must be 0..16"
[[ -n "$RECORD" && "$RECORD" != /* ]] && RECORD="$PWD/$RECORD"
want() { [[ ",$ONLY," == *",$1,"* ]]; }

# Never let a proxy setting from the environment redirect curl.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# ---------------------------------------------------------------- build
cd "$ROOT"
NEED_REFS=0
[[ ",$REFS," =~ ,(dante|ssh-[a-z0-9]+), ]] && NEED_REFS=1
if ((BUILD)); then
  bash scripts/deps.sh
  if ((NEED_REFS)) || want syscalls; then bash scripts/bench-deps.sh; fi
  log "building Release into $BUILD_DIR"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOCALPROXY_BUILD_TESTS=OFF \
    -DLOCALPROXY_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target localproxy localproxy_peer road_probe road_origin \
    road_delay cipher_bench >/dev/null || die "build failed (cmake --build $BUILD_DIR for the details)"
fi
for b in localproxy localproxy_peer road_probe road_origin road_delay; do
  [[ -x "$BUILD_DIR/$b" ]] || die "$BUILD_DIR/$b missing (run without --no-build)"
done
command -v curl >/dev/null || die "curl missing"
if want syscalls; then command -v strace >/dev/null || die "strace missing (bash scripts/bench-deps.sh)"; fi
PROBE="$BUILD_DIR/road_probe"

# Idle connections need two descriptors each in localproxy and in the peer (root may raise the
# hard limit where it holds CAP_SYS_RESOURCE; everything started here inherits it). Where the hard
# limit cannot be raised, the idle run holds as many as it allows and the table says so.
IDLE_ASKED=$IDLE_N
if [[ "$(ulimit -Hn)" != unlimited ]] && (($(ulimit -Hn) < 2 * IDLE_N + 200)); then
  ulimit -Hn $((2 * IDLE_N + 200)) 2>/dev/null || true
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [[ "$(ulimit -n)" != unlimited ]] && (($(ulimit -n) < 2 * IDLE_N + 200)); then
  IDLE_N=$((($(ulimit -n) - 200) / 2))
  ((IDLE_N >= 1)) || die "open-file limit $(ulimit -n) too low"
  log "the open-file limit $(ulimit -n) cannot be raised here: idle runs hold $IDLE_N, not $IDLE_ASKED"
fi

# ---------------------------------------------------------------- processes, by PID only
RUN="$(mktemp -d /tmp/road-bench.XXXXXX)"
CSV="$RUN/figures.csv"
echo "round,path,key,value" >"$CSV"
STARTED=()
OK_EXIT=0
MADE_PRIVSEP=0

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

# The PIDs of the given roots and all their descendants, one a line.
tree_pids() {
  [[ -z "$*" ]] && return 0
  ps -e -o pid=,ppid= | awk -v roots="$*" '
    { parent[$1] = $2; pids[NR] = $1 }
    END {
      n = split(roots, r, " "); for (i = 1; i <= n; i++) if (r[i] > 0) keep[r[i]] = 1
      changed = 1
      while (changed) { changed = 0
        for (i in pids) { p = pids[i]; if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } } }
      for (p in keep) if (p in parent) print p
    }'
}

# Stops a root and, after it, whatever of its descendants is left: by PID only.
stop_tree() {
  local root="$1" pids p
  [[ -z "$root" ]] && return 0
  pids="$(tree_pids "$root")"
  stop_pid "$root"
  for p in $pids; do kill -0 "$p" 2>/dev/null && kill -TERM "$p" 2>/dev/null; done
  sleep 0.2
  for p in $pids; do kill -0 "$p" 2>/dev/null && kill -KILL "$p" 2>/dev/null; done
  return 0
}

forget_pid() {
  local out=() p
  for p in "${STARTED[@]}"; do [[ "$p" != "$1" ]] && out+=("$p"); done
  STARTED=("${out[@]}")
}

cleanup() {
  local i
  for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do stop_tree "${STARTED[$i]}"; done
  STARTED=()
  ((MADE_PRIVSEP)) && rmdir /run/sshd 2>/dev/null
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
# utime+stime+cutime+cstime summed over the process trees of the given roots: a child that exits
# during a measurement is still counted through its parent.
ticks() {
  local pids f files=()
  pids="$(tree_pids "$@")"
  for f in $pids; do files+=("/proc/$f/stat"); done
  ((${#files[@]})) || { echo 0; return; }
  { cat "${files[@]}" 2>/dev/null || true; } | awk '{ sub(/^.*\) /, ""); t += $12 + $13 + $14 + $15 } END { print t + 0 }'
}
# VmRSS summed over the process trees of the given roots.
rss_kib() {
  local pids f files=()
  pids="$(tree_pids "$@")"
  for f in $pids; do files+=("/proc/$f/status"); done
  ((${#files[@]})) || { echo 0; return; }
  { cat "${files[@]}" 2>/dev/null || true; } | awk '/^VmRSS:/ { t += $2 } END { print t + 0 }'
}
# Datagrams dropped at the receive queues of every UDP socket a process holds (ss's skmem d).
udp_drops() {
  ss -uamnp 2>/dev/null | awk -v p="pid=$1," '
    /^[A-Z]/ { mine = index($0, p) > 0; next }
    /skmem:/ { if (mine && match($0, /,d[0-9]+\)/)) d += substr($0, RSTART + 2, RLENGTH - 3) }
    END { print d + 0 }'
}
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
put() { [[ -z "$2" ]] || echo "$ROUND,$PATH_NAME,$1,$2" >>"$CSV"; }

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
# path_open NAME sets EP (SOCKS endpoint, empty for direct), NEAR_PID (the relay's process on the
# client's side: localproxy, ssh, danted; its whole process tree counts) and FAR_PID (the far end:
# the peer, sshd; empty for dante); path_close stops what it started. With WAN=1 it also puts a
# delay forwarder (DELAY_PID, DELAY_PORT) where the wide-area link is, and ROAD_TARGET is the
# address CONNECT asks for: the delay's when it stands in front of the origin.
EP=""
NEAR_PID=""
FAR_PID=""
WAN=0
DELAY_PID=""
DELAY_PORT=""
ROAD_TARGET=""

# start_delay UPSTREAM_PORT: the path's delay forwarder, on a port of its own, in front of
# 127.0.0.1:UPSTREAM_PORT.
start_delay() {
  start "delay-$PATH_NAME" "$BUILD_DIR/road_delay" --listen 127.0.0.1:0 --upstream "127.0.0.1:$1" \
    --delay-ms "$WAN_DELAY_MS" --max-seconds 3600
  DELAY_PID=$LAST_PID
  DELAY_PORT="$(wait_line "$RUN/delay-$PATH_NAME.out" '^listening ' "$DELAY_PID")" ||
    die "delay forwarder for $PATH_NAME did not start ($(cat "$RUN/delay-$PATH_NAME.err"))"
}

# The delay forwarder's totals so far: "accepted silent".
delay_totals() {
  local line
  line="$(grep '^conn ' "$RUN/delay-$PATH_NAME.err" 2>/dev/null | tail -1 || true)"
  echo "$(field accepted "$line") $(field silent "$line")" | awk '{ print $1 + 0, $2 + 0 }'
}

open_localproxy() {
  local method="$1" peer_port ctrl socks reply i
  # The peer's association sockets on an address of their own: see measure_udpmany.
  start "peer-$method" "$BUILD_DIR/localproxy_peer" --method "$method" --password "$PASSWORD" \
    --listen 127.0.0.1:0 --quiet 1 --udp-bind 127.0.0.2
  FAR_PID=$LAST_PID
  peer_port="$(wait_line "$RUN/peer-$method.out" '^listening ' "$FAR_PID")" ||
    die "peer for $method did not start ($(cat "$RUN/peer-$method.err"))"
  if ((WAN)); then
    start_delay "$peer_port"
    peer_port=$DELAY_PORT
  fi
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
    \"local_addr\":\"127.0.0.1\",\"local_port\":$socks,\"uid\":1001,\"company_id\":7,\"bw_limit\":0
    ${SPARE:+,\"spare_conns\":$SPARE}}")"
  grep -q '"code":200' <<<"$reply" || die "POST /start for $method: $reply"
  EP="127.0.0.1:$socks"
}

# A plain SOCKS5 relay with its own configuration; no authentication, CONNECT to loopback only.
open_dante() {
  local port d="$RUN/dante"
  command -v danted >/dev/null || die "danted missing (bash scripts/bench-deps.sh)"
  mkdir -p "$d"
  port="$("$PROBE" freeport --n 1)"
  cat >"$d/danted.conf" <<CONF
logoutput: stderr
internal: 127.0.0.1 port = $port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }
CONF
  start dante danted -f "$d/danted.conf" -p "$d/danted.pid"
  NEAR_PID=$LAST_PID
  wait_port "$port" "$NEAR_PID" || die "danted did not open its port ($(tail -3 "$RUN/dante.err"))"
  EP="127.0.0.1:$port"
}

# `ssh -D` to a throwaway sshd on loopback: keys, configuration and known_hosts under the scratch
# directory; the machine's ssh configuration is not read. SSH_CIPHER, SSH_PORTS and SSH_DIAL (the
# port ssh connects to: sshd's, or the delay's in front of it) keep what ssh_client needs to start
# the client again in the other session style; SSH_STYLE is the style it starts in.
SSH_CIPHER=""
SSH_PORTS=""
SSH_DIAL=""
SSH_STYLE=plain
open_ssh() {
  local cipher="$1" d="$RUN/ssh" sshd_port
  [[ -x /usr/sbin/sshd ]] && command -v ssh >/dev/null || die "sshd or ssh missing (bash scripts/bench-deps.sh)"
  mkdir -p "$d"
  chmod 700 "$d"
  [[ -f "$d/host" ]] || ssh-keygen -q -t ed25519 -N '' -C bench-host -f "$d/host"
  [[ -f "$d/user" ]] || ssh-keygen -q -t ed25519 -N '' -C bench-user -f "$d/user"
  cp "$d/user.pub" "$d/authorized_keys"
  SSH_PORTS="$("$PROBE" freeport --n 2)"
  SSH_CIPHER="$cipher"
  sshd_port="${SSH_PORTS% *}"
  echo "[127.0.0.1]:$sshd_port $(cut -d' ' -f1-2 "$d/host.pub")" >"$d/known_hosts"
  cat >"$d/sshd_config" <<CONF
ListenAddress 127.0.0.1:$sshd_port
HostKey $d/host
PidFile none
AuthorizedKeysFile $d/authorized_keys
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowTcpForwarding yes
X11Forwarding no
PrintMotd no
UseDNS no
Compression no
Ciphers $cipher
LogLevel ERROR
MaxStartups 100:30:200
CONF
  # sshd run as root insists on its privilege-separation directory.
  if [[ "$(id -u)" == 0 && ! -d /run/sshd ]]; then
    mkdir -p /run/sshd && chmod 755 /run/sshd && MADE_PRIVSEP=1
  fi
  start "sshd-$cipher" /usr/sbin/sshd -D -e -f "$d/sshd_config"
  FAR_PID=$LAST_PID
  wait_port "$sshd_port" "$FAR_PID" || die "sshd did not open its port ($(tail -3 "$RUN/sshd-$cipher.err"))"
  SSH_DIAL=$sshd_port
  if ((WAN)); then
    start_delay "$sshd_port"
    SSH_DIAL=$DELAY_PORT
    echo "[127.0.0.1]:$SSH_DIAL $(cut -d' ' -f1-2 "$d/host.pub")" >>"$d/known_hosts"
  fi
  ssh_client "$SSH_STYLE"
}

# ssh_client plain|tty: (re)starts the ssh client. plain is `ssh -N -D`, the usual way to run it,
# for bulk and idle runs. tty is `ssh -tt -D ... sleep`, an interactive-style session, for the
# connection rate: only then does OpenSSH set TCP_NODELAY on its connection, and without it every
# request/response step of a lightly loaded connection waits ~44 ms (Nagle against delayed ACK).
ssh_client() {
  local d="$RUN/ssh" socks="${SSH_PORTS#* }" style=(-N) remote=()
  if [[ "$1" == tty ]]; then
    style=(-tt)
    remote=(sleep 86400)
  fi
  if [[ -n "$NEAR_PID" ]]; then
    stop_tree "$NEAR_PID"
    forget_pid "$NEAR_PID"
  fi
  start "ssh-$SSH_CIPHER-$1" ssh -F /dev/null "${style[@]}" -D "127.0.0.1:$socks" -p "$SSH_DIAL" \
    -i "$d/user" -o IdentitiesOnly=yes -o BatchMode=yes -o UserKnownHostsFile="$d/known_hosts" \
    -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o Compression=no \
    -o ExitOnForwardFailure=yes -o ControlMaster=no -o ControlPath=none -o ServerAliveInterval=0 \
    -o LogLevel=ERROR -c "$SSH_CIPHER" root@127.0.0.1 "${remote[@]}" </dev/null
  NEAR_PID=$LAST_PID
  wait_port "$socks" "$NEAR_PID" || die "ssh -D did not open its port ($(tail -3 "$RUN/ssh-$SSH_CIPHER-$1.err"))"
  EP="127.0.0.1:$socks"
}

# wait_port PORT PID: waits (at most 10 s) until 127.0.0.1:PORT accepts while PID lives.
wait_port() {
  local i
  for i in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

path_open() {
  EP=""
  NEAR_PID=""
  FAR_PID=""
  DELAY_PID=""
  ROAD_TARGET="$TARGET"
  if ((WAN)) && [[ "$1" == direct || "$1" == dante ]]; then
    start_delay "$ORIGIN_PORT"
    ROAD_TARGET="127.0.0.1:$DELAY_PORT"
  fi
  case "$1" in
    direct) return 0 ;;
    dante) open_dante ;;
    ssh-aes128gcm) open_ssh aes128-gcm@openssh.com ;;
    ssh-aes256gcm) open_ssh aes256-gcm@openssh.com ;;
    ssh-chacha20) open_ssh chacha20-poly1305@openssh.com ;;
    *) open_localproxy "$1" ;;
  esac
  # The first connections through the road, not measured.
  "$PROBE" rate --socks "$EP" --target "$ROAD_TARGET" --n 5 --c 1 --deadline 60 >/dev/null ||
    die "first connections through $1 failed"
}

is_method() { [[ -n "$NEAR_PID" && "$PATH_NAME" != dante && "$PATH_NAME" != ssh-* ]]; }

path_close() {
  local p
  for p in $NEAR_PID $FAR_PID $DELAY_PID; do
    stop_tree "$p"
    forget_pid "$p"
  done
  NEAR_PID=""
  FAR_PID=""
  DELAY_PID=""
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

per_gib() { awk -v d="$1" -v t="$CLK_TCK" -v b="$2" 'BEGIN { printf "%.2f", d / t / (b / 1073741824) }'; }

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
      put "${dir}_near_cpu" "$(per_gib $((n1 - n0)) "$bytes")"
      [[ -n "$FAR_PID" ]] && put "${dir}_far_cpu" "$(per_gib $((f1 - f0)) "$bytes")"
      put "${dir}_both_cpu" "$(per_gib $((n1 - n0 + f1 - f0)) "$bytes")"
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

# RSS of the relaying processes (near and far trees) before, while IDLE_N relayed connections are
# held open, and after they close; localproxy's alone besides.
measure_idle() {
  [[ -n "$NEAR_PID" ]] || return 0
  local base held after base_n held_n after_n pid est stats i out
  sleep 1
  base="$(rss_kib $NEAR_PID $FAR_PID)"; base_n="$(rss_kib "$NEAR_PID")"
  start "hold-$PATH_NAME" "$PROBE" hold --socks "$EP" --target "$TARGET" --n "$IDLE_N" --c 50 \
    --hold 300 --deadline 400
  pid=$LAST_PID
  for i in $(seq 1 1800); do
    grep -q '^ready' "$RUN/hold-$PATH_NAME.out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  est="$(field established "$(grep '^ready' "$RUN/hold-$PATH_NAME.out" || true)")"
  sleep 2 # let the far end of every connection settle
  stats="$(curl -s -m 5 "http://$TARGET/stats")"
  held="$(rss_kib $NEAR_PID $FAR_PID)"; held_n="$(rss_kib "$NEAR_PID")"
  stop_pid "$pid"
  forget_pid "$pid"
  out="$(grep '^hold' "$RUN/hold-$PATH_NAME.out" || true)"
  sleep 2
  after="$(rss_kib $NEAR_PID $FAR_PID)"; after_n="$(rss_kib "$NEAR_PID")"
  [[ "${est:-0}" == "$IDLE_N" && "$(field dropped "$out")" == 0 ]] ||
    log "  WARNING: idle run through $PATH_NAME: ${out:-no result} (origin: $stats)"
  [[ "$(field idle "$stats")" == "$IDLE_N" ]] ||
    log "  WARNING: the origin held $(field idle "$stats") of $IDLE_N idle connections"
  est="${est:-0}"
  ((est > 0)) || est=1
  kib() { awk -v a="$1" -v b="$2" -v n="$est" 'BEGIN { printf "%.1f", (b - a) / n }'; }
  put idle_base_mib "$(awk -v b="$base_n" 'BEGIN { printf "%.1f", b / 1024 }')"
  put idle_kib_conn "$(kib "$base_n" "$held_n")"
  put idle_left_kib_conn "$(kib "$base_n" "$after_n")"
  [[ -n "$FAR_PID" ]] && put idle_both_kib_conn "$(kib "$base" "$held")"
  log "  $PATH_NAME idle: rss (near+far) base ${base} KiB, held ${held} KiB, after close ${after} KiB;" \
    "near alone ${base_n} / ${held_n} / ${after_n} KiB; $out"
}

# Round trips of 100- and 1400-byte datagrams to the origin's echo; localproxy's CPU per round trip.
measure_udp() {
  [[ "$PATH_NAME" == direct ]] || is_method || return 0
  local size out n0 n1 f0 f1 back
  for size in 100 1400; do
    n0="$(ticks "${NEAR_PID:-0}")"; f0="$(ticks "${FAR_PID:-0}")"
    out="$("$PROBE" udp $(road_args) --target "$TARGET" --size "$size" --window "$UDP_WINDOW" \
      --count 2000000 --seconds "$UDP_SECONDS")" || log "  WARNING: UDP through $PATH_NAME: $out"
    n1="$(ticks "${NEAR_PID:-0}")"; f1="$(ticks "${FAR_PID:-0}")"
    back="$(field back "$out")"
    put "udp${size}_rate" "$(field dgrams_per_s "$out")"
    put "udp${size}_loss" "$(field loss_pct "$out")"
    put "udp${size}_p50" "$(field rtt_p50_ms "$out")"
    [[ -n "$NEAR_PID" && "${back:-0}" -gt 0 ]] &&
      put "udp${size}_near_us" "$(awk -v d=$((n1 - n0)) -v t="$CLK_TCK" -v n="$back" 'BEGIN { printf "%.1f", d / t * 1e6 / n }')"
    [[ -n "$FAR_PID" && "${back:-0}" -gt 0 ]] &&
      put "udp${size}_far_us" "$(awk -v d=$((f1 - f0)) -v t="$CLK_TCK" -v n="$back" 'BEGIN { printf "%.1f", d / t * 1e6 / n }')"
    log "  $PATH_NAME udp: $out"
  done
}

# Many clients, one datagram each, as resolvers send their queries: first UDP_IDLE of them at
# 4,000 a second, with localproxy's RSS before and after (its associations then wait idle), then,
# on the path started afresh, an unpaced burst of UDP_BURST with the drop counters of the
# receiving sockets. On the direct path the echo's socket is the first to receive.
# Every client, every association of localproxy and every one of the peer holds a UDP port, and
# the machine has ip_local_port_range's worth (28,232 by default) for all of them. localproxy's
# association sockets are bound to all addresses and so take a port each from every address; the
# probe's are bound to 127.0.0.1 and the peer's to 127.0.0.2, which may share port numbers.
# Hence the fresh start between the two: a burst of 10,000 needs 20,000 port numbers.
measure_udpmany() {
  [[ "$PATH_NAME" == direct ]] || is_method || return 0
  local out r0 r1 d0 d1 f0 f1 first sent
  if is_method; then
    r0="$(rss_kib "$NEAR_PID")"
    out="$("$PROBE" udpmany $(road_args) --target "$TARGET" --n "$UDP_IDLE" --pace 4000 --wait 3)" ||
      log "  WARNING: paced datagrams through $PATH_NAME: $out"
    sleep 2
    r1="$(rss_kib "$NEAR_PID")"
    sent="$(field sent "$out")"
    ((${sent:-0} > 0)) && put udpidle_kib "$(awk -v a="$r0" -v b="$r1" -v n="$sent" 'BEGIN { printf "%.2f", (b - a) / n }')"
    put udpidle_loss "$(field loss_pct "$out")"
    log "  $PATH_NAME udp idle: rss ${r0} -> ${r1} KiB; $out"
    path_close
    path_open "$PATH_NAME"
  fi
  first="${NEAR_PID:-$ORIGIN_PID}"
  d0="$(udp_drops "$first")"; f0="$(udp_drops "${FAR_PID:-0}")"
  out="$("$PROBE" udpmany $(road_args) --target "$TARGET" --n "$UDP_BURST" --pace 0 --wait 3)" ||
    log "  WARNING: burst through $PATH_NAME: $out"
  sleep 0.5
  d1="$(udp_drops "$first")"; f1="$(udp_drops "${FAR_PID:-0}")"
  put udpburst_rate "$(field send_per_s "$out")"
  put udpburst_loss "$(field loss_pct "$out")"
  put udpburst_near_drop "$(awk -v d=$((d1 - d0)) -v n="$UDP_BURST" 'BEGIN { printf "%.2f", 100 * d / n }')"
  [[ -n "$FAR_PID" ]] && put udpburst_far_drop "$(awk -v d=$((f1 - f0)) -v n="$UDP_BURST" 'BEGIN { printf "%.2f", 100 * d / n }')"
  log "  $PATH_NAME udp burst: drops $((d1 - d0)) first hop, $((f1 - f0)) far end; $out"
}

# On-CPU nanoseconds of every thread of one process (the scheduler's own count: finer than ticks).
# printf, not print: awk prints a sum past 2^31 in exponent form, which shell arithmetic refuses.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ t += $1 } END { printf "%.0f\n", t }'; }
# Clock ticks one process spent in the kernel on its own behalf (system time, every thread).
kernel_ticks() { awk '{ sub(/^.*\) /, ""); print $13 + 0 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# System calls of the client-side process per relayed connection: SYSCALL_N connections one at a
# time on loopback, each CONNECT + a small request and its answer, with `strace -f -c` attached
# to every thread of localproxy or of the ssh client (danted forks a process per client: left
# out). A pass without strace first gives the CPU per connection, free of strace's cost.
measure_syscalls() {
  is_method || [[ "$PATH_NAME" == ssh-* ]] || return 0
  local out s0 s1 k0 k1 pid file i ok
  [[ "$PATH_NAME" == ssh-* ]] && ssh_client tty
  s0="$(cpu_ns "$NEAR_PID")"; k0="$(kernel_ticks "$NEAR_PID")"
  out="$("$PROBE" rate $(road_args) --target "$TARGET" --n "$SYSCALL_N" --c 1 --deadline 300)" ||
    log "  WARNING: not every connection through $PATH_NAME completed: $out"
  s1="$(cpu_ns "$NEAR_PID")"; k1="$(kernel_ticks "$NEAR_PID")"
  ok="$(field ok "$out")"
  if ((${ok:-0} > 0)); then
    put sys_cpu_us "$(awk -v d=$((s1 - s0)) -v n="$ok" 'BEGIN { printf "%.1f", d / 1e3 / n }')"
    put sys_kernel_us "$(awk -v d=$((k1 - k0)) -v t="$CLK_TCK" -v n="$ok" \
      'BEGIN { printf "%.1f", d * 1e6 / t / n }')"
  fi
  log "  $PATH_NAME one at a time, no strace: $out"
  file="$RUN/strace-$PATH_NAME.txt"
  start "strace-$PATH_NAME" strace -f -c -o "$file" -p "$NEAR_PID"
  pid=$LAST_PID
  if ! wait_line "$RUN/strace-$PATH_NAME.err" 'attached' "$pid" >/dev/null; then
    log "  WARNING: strace did not attach to $PATH_NAME ($(tail -1 "$RUN/strace-$PATH_NAME.err"))"
    stop_pid "$pid"
    forget_pid "$pid"
    return 0
  fi
  sleep 1 # every thread attached
  out="$("$PROBE" rate $(road_args) --target "$TARGET" --n "$SYSCALL_N" --c 1 --deadline 600)" ||
    log "  WARNING: not every connection through $PATH_NAME completed under strace: $out"
  # strace detaches on SIGTERM and writes its summary then.
  stop_pid "$pid"
  forget_pid "$pid"
  ok="$(field ok "$out")"
  for i in $(seq 1 50); do [[ -s "$file" ]] && break; sleep 0.1; done
  if [[ ! -s "$file" || "${ok:-0}" -eq 0 ]]; then
    log "  WARNING: no system-call count for $PATH_NAME ($(tail -2 "$RUN/strace-$PATH_NAME.err"))"
    return 0
  fi
  # Rows: % time, seconds, usecs/call, calls, [errors], name; the total is summed from them.
  awk -v n="$ok" -v round="$ROUND" -v path="$PATH_NAME" '
    /^-+ / { part++; next }
    part == 1 && NF >= 5 { calls[$NF] += $4; total += $4 }
    END {
      printf "%s,%s,sys_per_conn,%.2f\n", round, path, total / n
      for (c in calls) printf "%s,%s,sys_call_%s,%.2f\n", round, path, c, calls[c] / n
    }' "$file" >>"$CSV"
  log "  $PATH_NAME system calls: $(grep -c . "$file") lines of strace summary, $out"
}

# New connections across the WAN: the path started afresh with the delay forwarder in it (ssh in
# its interactive style, whose connection sets TCP_NODELAY), then WAN_N connections WAN_GAP_MS
# apart (warm); three times an idle spell of WAN_COLD_IDLE_S and one connection (cold); then an
# idle spell of WAN_IDLE_S over which the far end's accepted connections are counted.
measure_wan() {
  local out i a0 s0 a1 s1
  path_close
  WAN=1 SSH_STYLE=tty path_open "$PATH_NAME"
  out="$("$PROBE" wan $(road_args) --target "$ROAD_TARGET" --n "$WAN_N" --gap-ms "$WAN_GAP_MS" \
    --deadline $((WAN_N * (WAN_GAP_MS + 2000) / 1000 + 60)))" ||
    log "  WARNING: not every WAN connection through $PATH_NAME completed: $out"
  for i in tunnel first end; do
    put "wan_warm_${i}_p50" "$(field "${i}_p50_ms" "$out")"
    put "wan_warm_${i}_p90" "$(field "${i}_p90_ms" "$out")"
  done
  put wan_warm_failed "$(field failed "$out")"
  log "  $PATH_NAME WAN warm: $out"
  if ((WAN_PAGES > 0)); then
    out="$("$PROBE" wan $(road_args) --target "$ROAD_TARGET" --n "$WAN_PAGES" --burst "$WAN_PAGE" \
      --gap-ms 1000 --deadline $((WAN_PAGES * 3 + 60)))" ||
      log "  WARNING: not every WAN page connection through $PATH_NAME completed: $out"
    put wan_page_first_p50 "$(field first_p50_ms "$out")"
    put wan_page_first_p90 "$(field first_p90_ms "$out")"
    log "  $PATH_NAME WAN pages: $out"
  fi
  for i in 1 2 3; do
    sleep "$WAN_COLD_IDLE_S"
    out="$("$PROBE" wan $(road_args) --target "$ROAD_TARGET" --n 1 --deadline 60)" ||
      log "  WARNING: cold WAN connection through $PATH_NAME failed: $out"
    put wan_cold_tunnel "$(field tunnel_p50_ms "$out")"
    put wan_cold_first "$(field first_p50_ms "$out")"
    put wan_cold_end "$(field end_p50_ms "$out")"
    log "  $PATH_NAME WAN cold $i: $out"
  done
  read -r a0 s0 <<<"$(delay_totals)"
  sleep "$WAN_IDLE_S"
  read -r a1 s1 <<<"$(delay_totals)"
  put wan_idle_accepts $((a1 - a0))
  put wan_silent "$s1"
  log "  $PATH_NAME WAN idle ${WAN_IDLE_S} s: the far end accepted $((a1 - a0)) connections;" \
    "over the whole WAN run $a1 accepted, $s1 closed without carrying a byte"
  path_close
}

# The ceilings, once a round, before the paths: `openssl speed -evp` (one process, so one core) per
# cipher, as CPU-s/GiB; cipher_bench's datagram round trip per method, as round trips/s of one core.
declare -A OPENSSL_OF=([aes-128-gcm]=aes-128-gcm [aes-256-gcm]=aes-256-gcm [chacha20-ietf-poly1305]=chacha20-poly1305)
measure_ceilings() {
  local m c line json
  for m in "${_methods[@]}"; do
    c="${OPENSSL_OF[$m]:-}"
    [[ -n "$c" ]] || continue
    line="$(openssl speed -mr -seconds "$CEILING_SECONDS" -bytes 16384 -evp "$c" 2>&1 >/dev/null | grep '^+R:' | tail -1)"
    [[ -n "$line" ]] || { log "  WARNING: openssl speed gave nothing for $c"; continue; }
    # +R:<count>:<name>:<seconds>
    PATH_NAME="$m" put cipher_cpu "$(awk -F: '{ printf "%.3f", $4 / ($2 * 16384 / 1073741824) }' <<<"$line")"
    log "  openssl speed -evp $c: $line"
  done
  json="$RUN/udp-ceiling-$ROUND.json"
  "$BUILD_DIR/bench/cipher_bench" --benchmark_filter='^udp_roundtrip/' --benchmark_min_time=0.5 \
    --benchmark_format=json >"$json" 2>"$RUN/udp-ceiling.err" || { log "  WARNING: cipher_bench failed"; return 0; }
  python3 - "$json" "$ROUND" "${_methods[@]}" >>"$CSV" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
of = {"aes-128-gcm": "AES_128_GCM", "aes-256-gcm": "AES_256_GCM", "chacha20-ietf-poly1305": "CHACHA20_POLY1305"}
rates = {b["name"]: b["items_per_second"] for b in data["benchmarks"] if "items_per_second" in b}
for m in sys.argv[3:]:
    for size in (100, 1400):
        r = rates.get(f"udp_roundtrip/{of.get(m, '-')}/{size}")
        if r:
            print(f"{sys.argv[2]},{m},udp{size}_ceiling,{r:.0f}")
PY
  log "  datagram round-trip ceilings: $(grep -c ',udp[0-9]*_ceiling,' "$CSV") figures so far"
}

# ---------------------------------------------------------------- the run
PATHS=()
IFS=',' read -r -a _refs <<<"$REFS"
for p in "${_refs[@]}"; do
  case "$p" in
    "") ;;
    direct | dante | ssh-aes128gcm | ssh-aes256gcm | ssh-chacha20) PATHS+=("$p") ;;
    *) die "unknown reference path '$p' (known: direct, dante, ssh-aes128gcm, ssh-aes256gcm, ssh-chacha20)" ;;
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
  want ceiling && measure_ceilings
  for PATH_NAME in "${PATHS[@]}"; do
    log "round $ROUND: $PATH_NAME"
    path_open "$PATH_NAME"
    if [[ -z "${CHECKED[$PATH_NAME]:-}" ]] && want bulk; then
      measure_check
      CHECKED[$PATH_NAME]=1
    fi
    # Idle memory first, while the process has seen nothing but the first connections.
    want idle && measure_idle
    if want rate; then
      if [[ "$PATH_NAME" == ssh-* ]]; then ssh_client tty; fi
      measure_rate
      if [[ "$PATH_NAME" == ssh-* ]]; then ssh_client plain; fi
    fi
    want udp && measure_udp
    want bulk && measure_bulk
    is_method && put peak_rss_mib "$(awk -v k="$(hwm_kib "$NEAR_PID")" 'BEGIN { printf "%.1f", k / 1024 }')"
    # Last, as they start the path afresh.
    want udpmany && measure_udpmany
    want syscalls && measure_syscalls
    want wan && measure_wan
    path_close
  done
done
LOAD_END="$(cut -d' ' -f1-3 /proc/loadavg)"
ELAPSED=$(($(date +%s) - T_START))

# ---------------------------------------------------------------- the table
export RATE_N RATE_C IDLE_N UDP_WINDOW UDP_BURST UDP_IDLE WAN_DELAY_MS WAN_N WAN_GAP_MS WAN_COLD_IDLE_S \
  WAN_IDLE_S WAN_PAGES WAN_PAGE SYSCALL_N
TABLE="$(
  python3 - "$CSV" "${PATHS[@]}" <<'PY'
import csv, os, sys
from collections import defaultdict

rows = list(csv.DictReader(open(sys.argv[1])))
paths = sys.argv[2:]
REFS = {"direct", "dante", "ssh-aes128gcm", "ssh-aes256gcm", "ssh-chacha20"}
methods = [p for p in paths if p not in REFS]
vals = defaultdict(list)
for r in rows:
    vals[(r["path"], r["key"])].append(float(r["value"]))


def med(path, key):
    v = sorted(vals.get((path, key), []))
    if not v:
        return None
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def cell(path, key, digits):
    v = sorted(vals.get((path, key), []))
    if not v:
        return "-"
    f = lambda x: f"{x:.{digits}f}"
    m = med(path, key)
    return f(m) if len(v) == 1 else f"{f(m)} [{f(v[0])}-{f(v[-1])}]"


# ssh -D with the same cipher when it ran, else the first that did.
SSH_OF = {"aes-128-gcm": "ssh-aes128gcm", "aes-256-gcm": "ssh-aes256gcm",
          "chacha20-ietf-poly1305": "ssh-chacha20"}
ssh_run = [p for p in ("ssh-aes128gcm", "ssh-aes256gcm", "ssh-chacha20") if p in paths]


def ssh_for(m):
    s = SSH_OF.get(m)
    return s if s in paths else (ssh_run[0] if ssh_run else None)


def mark(ok):
    return " ✓" if ok else " ✗"


def ratio(m, key, ref, target, pct=False):
    a, b = med(m, key), (med(ref, key) if ref else None)
    if a is None or not b:
        return "-"
    r = a / b
    text = f"{r * 100:.0f} %" if pct else f"{r:.2f}"
    return text + (mark(r >= target) if target else "")


def lower(m, key, ref, target):
    a, b = med(m, key), (med(ref, key) if ref else None)
    if a is None or not b:
        return "-"
    return f"{a / b:.2f}{mark(a / b <= target)}"


def relay_budget(direction, m):
    """The leaner plain relay's client-side CPU-s/GiB in this run plus the cipher's ceiling."""
    plain = [x for x in (med("dante", f"{direction}_near_cpu"), med("dummy", f"{direction}_near_cpu")) if x is not None]
    cipher = med(m, "cipher_cpu") if m != "dummy" else 0.0
    if not plain or cipher is None:
        return None, None
    return min(plain) + cipher, f"{min(plain):.2f} + {cipher:.2f}"


out = []
fmt = dict(n=os.environ["RATE_N"], c=os.environ["RATE_C"], idle=os.environ["IDLE_N"],
           w=os.environ["UDP_WINDOW"], burst=os.environ["UDP_BURST"], uidle=os.environ["UDP_IDLE"],
           wan_n=os.environ["WAN_N"], gap=os.environ["WAN_GAP_MS"],
           cold=os.environ["WAN_COLD_IDLE_S"], wan_idle=os.environ["WAN_IDLE_S"],
           wan_pages=os.environ["WAN_PAGES"], wan_page=os.environ["WAN_PAGE"],
           rtt=2 * int(os.environ["WAN_DELAY_MS"]), sys_n=os.environ["SYSCALL_N"])


def row(label, target, cells):
    if all(c in ("-", "- / -") for c in cells):
        return
    out.append(f"| {label.format(**fmt)} | {target} | " + " | ".join(cells) + " |")


def plain(label, key, digits, target="", check=None, only=None):
    cells = []
    for p in paths:
        c = cell(p, key, digits) if (only is None or p in only) else "-"
        if check and p in methods and c != "-":
            c += mark(check(med(p, key)))
        cells.append(c)
    row(label, target, cells)


for d, word in (("down", "download"), ("up", "upload")):
    plain(f"{word} MB/s", f"{d}_mbs", 0)
    row(f"{word} MB/s ÷ ssh -D's", "≥ 2",
        [ratio(p, f"{d}_mbs", ssh_for(p), 2.0) if p in methods else "-" for p in paths])
    plain(f"{word}: client-side relay CPU-s/GiB (localproxy, ssh, danted)", f"{d}_near_cpu", 2)
    plain(f"{word}: far-end CPU-s/GiB (peer, sshd)", f"{d}_far_cpu", 2)
    plain(f"{word}: both ends CPU-s/GiB", f"{d}_both_cpu", 2)
    cells = []
    for p in paths:
        b, how = relay_budget(d, p) if p in methods else (None, None)
        cells.append(f"{b:.2f} ({how})" if b is not None else "-")
    row(f"{word}: plain relay + cipher, CPU-s/GiB", "", cells)
    cells = []
    for p in paths:
        b, _ = relay_budget(d, p) if p in methods else (None, None)
        a = med(p, f"{d}_near_cpu")
        cells.append(f"{a / b:.2f}{mark(a <= b)}" if a is not None and b else "-")
    row(f"{word}: localproxy CPU ÷ (plain relay + cipher)", "≤ 1", cells)
plain("cipher alone: openssl speed -evp, one core, CPU-s/GiB", "cipher_cpu", 3)
row("other load during bulk, cores (down / up)", "",
    [f"{cell(p, 'down_other', 2)} / {cell(p, 'up_other', 2)}" for p in paths])

plain("conn/s, {n} at {c}", "rate_cps", 0)
row("conn/s ÷ ssh -D's", "≥ 2.5",
    [ratio(p, "rate_cps", ssh_for(p), 2.5) if p in methods else "-" for p in paths])
plain("latency p50 ms, {n} at {c}", "rate_p50", 2)
plain("latency p99 ms, {n} at {c}", "rate_p99", 2, "< 10", lambda v: v < 10)
plain("CONNECT reply p50 ms, {n} at {c}", "rate_tunnel_p50", 2)
plain("failed connections, {n} at {c}", "rate_failed", 0)
plain("client-side relay CPU µs/conn", "rate_near_us", 0)
row("client-side relay CPU per conn ÷ ssh -D's", "≤ 0.8",
    [lower(p, "rate_near_us", ssh_for(p), 0.8) if p in methods else "-" for p in paths])
plain("far-end CPU µs/conn", "rate_far_us", 0)
plain("latency p50 ms, one at a time", "serial_p50", 3, "< 0.5", lambda v: v < 0.5)
plain("latency p99 ms, one at a time", "serial_p99", 3)

plain("client-side relay RSS per idle conn, KiB ({idle} held)", "idle_kib_conn", 1, "≤ 48",
      lambda v: v <= 48)
plain("both ends' RSS per idle conn, KiB ({idle} held)", "idle_both_kib_conn", 1)
plain("client-side RSS kept after they close, KiB/conn", "idle_left_kib_conn", 1)
plain("client-side RSS before the idle run, MiB", "idle_base_mib", 1)
plain("localproxy peak RSS over the path's run, MiB", "peak_rss_mib", 1)

for size in (100, 1400):
    plain(f"UDP {size} B: round trips/s, {{w}} in flight", f"udp{size}_rate", 0)
    plain(f"UDP {size} B: cipher ceiling, round trips/s on one core", f"udp{size}_ceiling", 0)
    cells = []
    for p in paths:
        a, b = med(p, f"udp{size}_rate"), med(p, f"udp{size}_ceiling")
        cells.append(f"{a / b * 100:.0f} %{mark(a / b >= 0.7)}" if p in methods and a and b else "-")
    row(f"UDP {size} B: round trips ÷ ceiling", "≥ 70 %", cells)
    cells = []
    for p in paths:
        us, b = med(p, f"udp{size}_near_us"), med(p, f"udp{size}_ceiling")
        cells.append(f"{1e6 / us / b * 100:.0f} %" if p in methods and us and b else "-")
    row(f"UDP {size} B: localproxy's CPU per round trip, as a rate (10⁶ / µs) ÷ ceiling", "", cells)
    plain(f"UDP {size} B: loss %", f"udp{size}_loss", 3)
    plain(f"UDP {size} B: round trip p50 ms", f"udp{size}_p50", 3)
    plain(f"UDP {size} B: localproxy CPU µs per round trip", f"udp{size}_near_us", 1)
    cells = []
    for p in paths:
        us, b = med(p, f"udp{size}_near_us"), med(p, f"udp{size}_ceiling")
        cells.append(f"{us * b / 1e6:.1f}{mark(us * b / 1e6 <= 4) if size == 100 else ''}"
                     if p in methods and us and b else "-")
    row(f"UDP {size} B: localproxy CPU per round trip ÷ the cipher's (10⁶ / ceiling µs)",
        "≤ 4" if size == 100 else "", cells)
    plain(f"UDP {size} B: peer CPU µs per round trip", f"udp{size}_far_us", 1)

plain("UDP burst, {burst} new source ports unpaced: sent per second", "udpburst_rate", 0)
plain("UDP burst: dropped at the first receiving sockets % (localproxy's; the echo's on direct)",
      "udpburst_near_drop", 2, "≤ 1", lambda v: v <= 1)
plain("UDP burst: dropped at the peer's sockets %", "udpburst_far_drop", 2)
plain("UDP burst: not back at the client %", "udpburst_loss", 2)
plain("UDP idle associations: localproxy RSS KiB each ({uidle} made at 4,000/s)", "udpidle_kib", 2,
      "≤ 3", lambda v: v <= 3)
plain("UDP idle associations: not back at the client %", "udpidle_loss", 2)

plain("system calls per relayed conn, client side ({sys_n} one at a time, strace -f -c)",
      "sys_per_conn", 1, "≤ 25", lambda v: v <= 25)
for k in range(8):
    cells = []
    for p in paths:
        calls = sorted(((med(p, key), key[len("sys_call_"):]) for (q, key) in vals
                        if q == p and key.startswith("sys_call_")), reverse=True)
        cells.append(f"{calls[k][1]} {calls[k][0]:.2f}" if k < len(calls) else "-")
    row(f"system call {k + 1} of 8 by count, per conn", "", cells)
plain("client-side CPU µs/conn, one at a time, no strace", "sys_cpu_us", 1)
plain("of which in the kernel, µs/conn (system time, in clock ticks)", "sys_kernel_us", 1)
row("client-side CPU per conn, one at a time ÷ ssh -D's", "≤ 0.8",
    [lower(p, "sys_cpu_us", ssh_for(p), 0.8) if p in methods else "-" for p in paths])

RTT = fmt["rtt"]


def wan(label, key, target="", limit=None):
    cells = []
    for p in paths:
        v = sorted(vals.get((p, key), []))
        if not v:
            cells.append("-")
            continue
        m = med(p, key)
        c = f"{m:.1f} ({m / RTT:.2f} RTT)"
        if len(v) > 1:
            c += f" [{v[0] / RTT:.2f}-{v[-1] / RTT:.2f} RTT]"
        if limit is not None and p in methods:
            c += mark(m / RTT <= limit)
        cells.append(c)
    row(label, target, cells)


warm = "WAN warm ({wan_n} new conns {gap} ms apart, RTT {rtt} ms)"
wan(f"{warm}: CONNECT reply p50, ms", "wan_warm_tunnel_p50")
wan(f"{warm}: CONNECT reply p90, ms", "wan_warm_tunnel_p90")
wan(f"{warm}: first response byte p50, ms", "wan_warm_first_p50", "≤ 1.15 RTT", 1.15)
wan(f"{warm}: first response byte p90, ms", "wan_warm_first_p90", "≤ 1.15 RTT", 1.15)
wan(f"{warm}: end of response p50, ms", "wan_warm_end_p50")
wan(f"{warm}: end of response p90, ms", "wan_warm_end_p90")
plain(f"{warm}: failed connections", "wan_warm_failed", 0)
page = "WAN pages ({wan_pages} rounds of {wan_page} new conns at once, 1 s apart)"
wan(f"{page}: first response byte p50, ms", "wan_page_first_p50")
wan(f"{page}: first response byte p90, ms", "wan_page_first_p90")
cold = "WAN cold (one new conn after {cold} s idle, 3 times; median [min-max])"
wan(f"{cold}: CONNECT reply, ms", "wan_cold_tunnel")
wan(f"{cold}: first response byte, ms", "wan_cold_first", "≤ 2.15 RTT", 2.15)
wan(f"{cold}: end of response, ms", "wan_cold_end")
plain("WAN idle {wan_idle} s after the cold conns: connections the far end accepted",
      "wan_idle_accepts", 0, "0", lambda v: v == 0)
plain("WAN: far-end connections closed without carrying a byte, whole WAN run", "wan_silent", 0)

print("| figure | target | " + " | ".join(paths) + " |")
print("|---|---|" + "---|" * len(paths))
print("\n".join(out))
PY
)"

IDLE_NOTE=""
((IDLE_N == IDLE_ASKED)) || IDLE_NOTE="
Idle runs held $IDLE_N connections, not $IDLE_ASKED: the open-file hard limit here is $(ulimit -Hn) per process
and cannot be raised (no CAP_SYS_RESOURCE); localproxy needs two descriptors per relayed connection."
COMMIT="$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
git -C "$ROOT" diff --quiet HEAD -- src tools 2>/dev/null || COMMIT="$COMMIT + uncommitted changes in src/ or tools/"
BLOCK="$(
  cat <<EOF
Measured $(date -u '+%Y-%m-%d %H:%M UTC') on ${CPU_LINE}; kernel $(uname -r); ${GIB} GiB each way per bulk
transfer; $RUNS round(s), paths interleaved; commit $COMMIT; whole run ${ELAPSED} s.
Load average (1/5/15 min) at start: ${LOAD_START}; at end: ${LOAD_END}.${IDLE_NOTE}

    $CMDLINE

$TABLE
EOF
)"
echo
echo "$BLOCK"
if [[ -n "$RECORD" ]]; then
  # Only the part between the markers is replaced, so notes written around it stay.
  printf '%s\n' "$BLOCK" >"$RUN/block.md"
  python3 - "$RECORD" "$RUN/block.md" "$BLOCK_NAME" <<'PY'
import os, sys
path, block, name = sys.argv[1], open(sys.argv[2]).read(), sys.argv[3]
begin, end = f"<!-- {name}:begin -->", f"<!-- {name}:end -->"
new = f"{begin}\n{block}{end}\n"
old = open(path).read() if os.path.exists(path) else ""
if begin in old and end in old:
    head, rest = old.split(begin, 1)
    new = head + new + "\n" + rest.split(end, 1)[1].lstrip("\n")
elif old:
    new = old.rstrip("\n") + "\n\n" + new
open(path, "w").write(new)
PY
  log "recorded in $RECORD"
fi
OK_EXIT=1
