#!/usr/bin/env bash
# End-to-end smoke test of the Windows program under Wine, driven from Linux over loopback: the
# console, the control API, a tunnel to the Linux peer for an AEAD and a stream-cipher method
# (curl through the SOCKS5 port, a UDP datagram, keep-alive on the relayed connections), errors
# worded by the system (a taken SOCKS port, an unreachable server, a taken control port), Ctrl+C,
# and /kill with its logout notice. The program runs from a folder with a Chinese name, in the
# Wine locale of common.sh (a Chinese Windows), and every console line and reply must be UTF-8.
#   smoke.sh LOCALPROXY_EXE PEER [LINUX_LOCALPROXY]
# Wine must be ready (test.sh starts it). With the Linux build of localproxy given, both must name
# the same host identity. Every wait is bounded; the script ends only the processes it started.
source "$(dirname "$0")/common.sh"
set +e
wine_env
peer="$2" linux_bin="${3:-}"
helper="$WIN_HERE/smoke_local.py"
tmp="$(mktemp -d)"
pids=()
# Wine reads file names in the locale's character set: the folder's name is written in it.
folder="$(printf '本地代理' | iconv -f UTF-8 -t "$(LC_ALL="$WIN_LOCALE" locale charmap)")"
mkdir "$tmp/$folder"
exe="$tmp/$folder/localproxy.exe"
cp "$1" "$exe"
replies="$tmp/replies"
mkdir "$replies"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

pass=0 fail=0
ok() { echo "ok   $*"; pass=$((pass + 1)); }
bad() { echo "FAIL $*"; fail=$((fail + 1)); }
check() {  # name command...
  local name="$1"
  shift
  if "$@"; then ok "$name"; else bad "$name"; fi
}
same() { [ "$1" = "$2" ] || { echo "     got:  $1"; echo "     want: $2"; return 1; }; }
no_cr() { ! grep -q $'\r' "$@"; }

# Waits up to $2 tenths of a second for the text $3 in file $1.
wait_for() {
  for ((i = 0; i < $2; i++)); do
    grep -qF -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# Waits up to $2 tenths of a second for process $1 to end; returns its exit code (255: still runs).
wait_exit() {
  local state
  for ((i = 0; i < $2; i++)); do
    state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)"
    if [ -z "$state" ] || [ "$state" = Z ]; then
      wait "$1"
      return $?
    fi
    sleep 0.1
  done
  return 255
}
ready() {  # control port
  for ((i = 0; i < 300; i++)); do
    curl -s -m 1 -X POST "http://127.0.0.1:$1/status" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}
post() {  # port path [body]; every reply is also kept in $replies, to be checked at the end
  local out rc
  out="$(mktemp "$replies/reply.XXXXXX")"
  if [ $# -gt 2 ]; then
    curl -sS -m 15 -X POST -H 'Content-Type: application/json' -d "$3" -o "$out" "http://127.0.0.1:$1$2"
  else
    curl -sS -m 15 -X POST -o "$out" "http://127.0.0.1:$1$2"
  fi
  rc=$?
  cat "$out"
  [ -s "$out" ] || rm -f "$out"  # no reply (the process ended first): nothing to check
  return $rc
}
identity() { python3 -c 'import json,sys; d=json.load(sys.stdin)["data"]; print(d["local_ip"], d["mac_addr"])'; }
# The keep-alive timers of the established TCP connections matching an ss filter, in seconds.
keepalive_timers() {
  ss -tnoH state established "$1" |
    sed -n 's/.*timer:(keepalive,\([0-9.]*\)\(min\|sec\|ms\),.*/\1 \2/p' |
    awk '{ s = $1; if ($2 == "min") s *= 60; if ($2 == "ms") s /= 1000; print s }'
}
all_within() {  # limit values...: at least one value, none above the limit
  local limit="$1"
  shift
  [ $# -gt 0 ] || return 1
  for v in "$@"; do awk -v v="$v" -v l="$limit" 'BEGIN { exit !(v <= l) }' || return 1; done
}
keepalive_within() {  # limit filter: the connections' keep-alive timers, within 2 s of asking
  local i
  for i in $(seq 20); do
    all_within "$1" $(keepalive_timers "$2") && return 0
    sleep 0.1
  done
  return 1
}

python3 "$helper" serve "$tmp" 300 >"$tmp/local.out" 2>&1 &
pids+=($!)
wait_for "$tmp/local.out" 100 ready || { bad "local servers: $(cat "$tmp/local.out")"; exit 1; }
read -r httpPort udpPort < <(sed -n 's/^ready http=\([0-9]*\) udp=\([0-9]*\)$/\1 \2/p' "$tmp/local.out")
python3 "$helper" blob >"$tmp/blob"

# ---- the console ----
LC_ALL="$WIN_LOCALE" wine "$exe" -h >"$tmp/help.out" 2>"$tmp/help.err"
check "-h ends with exit code 0" same "$?" 0
check "-h writes the usage text" grep -q "^Usage of .*localproxy" "$tmp/help.err"
check "... naming the program's Chinese folder in UTF-8" grep -q "^Usage of .*本地代理.localproxy" "$tmp/help.err"
check "-h writes the build line" grep -q "^==> " "$tmp/help.out"
check "lines end in a bare LF" no_cr "$tmp/help.out" "$tmp/help.err"

cport="$(python3 "$helper" freeport)"
LC_ALL="$WIN_LOCALE" wine "$exe" -p "$cport" -v >"$tmp/proxy.out" 2>"$tmp/proxy.err" &
proxy=$!
pids+=($proxy)
if ! ready "$cport"; then
  bad "the control API answers on 127.0.0.1:$cport"
  cat "$tmp/proxy.err"
  echo "$pass passed, $fail failed"
  exit 1
fi
check "/status while stopped" same "$(post "$cport" /status)" \
  '{"code":200,"data":{"running":false},"message":"查询运行状态","status":"success"}'
check "log lines are coloured" grep -q $'\e\\[36mINFO\e\\[0m\\[' "$tmp/proxy.err"

read -r ip mac < <(post "$cport" /info | identity)
check "the identity line names the /info addresses" \
  grep -q "^ip: $ip, Mac: $mac" "$tmp/proxy.out"
if [ -n "$linux_bin" ]; then
  lport="$(python3 "$helper" freeport)"
  "$linux_bin" -p "$lport" >"$tmp/linux.out" 2>&1 &
  linux=$!
  pids+=($linux)
  ready "$lport"
  check "host identity as the Linux build finds it (adapters in the system's order)" \
    same "$ip $mac" "$(post "$lport" /info | identity)"
  kill "$linux"
fi

# ---- the tunnel, one AEAD and one stream-cipher method ----
first=1
for method in aes-256-gcm AES-256-CFB; do
  # A file of its own per peer: the previous peer may still be writing to its file as it ends.
  peerOut="$tmp/peer-$method.out"
  "$peer" --method "$method" --password "smoke pass" >"$peerOut" 2>&1 &
  peerPid=$!
  pids+=($peerPid)
  pport=""
  for ((i = 0; i < 100; i++)); do
    pport="$(sed -n 's/^listening \([0-9][0-9]*\)$/\1/p' "$peerOut" | head -1)"
    [ -n "$pport" ] && break
    sleep 0.1
  done
  [ -n "$pport" ] || bad "$method: the peer starts"
  sport="$(python3 "$helper" freeport)"
  check "$method: /start" same "$(post "$cport" /start "{\"server_addr\":\"127.0.0.1\",
    \"server_port\":$pport,\"method\":\"$method\",\"password\":\"smoke pass\",
    \"local_addr\":\"127.0.0.1\",\"local_port\":$sport,\"uid\":1001,\"company_id\":7}")" \
    "{\"code\":200,\"message\":\"启动成功，监听地址：127.0.0.1:$sport\",\"status\":\"success\"}"
  check "$method: /status while running" grep -q '"running":true' <(post "$cport" /status)
  for how in "--socks5 127.0.0.1:$sport http://127.0.0.1:$httpPort" \
    "--socks5-hostname 127.0.0.1:$sport http://localhost:$httpPort"; do
    rm -f "$tmp/got"
    curl -sS -m 60 ${how% *} -o "$tmp/got" "${how##* }/blob"
    check "$method: curl ${how%% *} downloads $(stat -c %s "$tmp/blob") bytes" cmp -s "$tmp/got" "$tmp/blob"
  done
  check "$method: a UDP datagram there and back" python3 "$helper" udp "$sport" "$udpPort"

  if [ $first = 1 ]; then
    first=0
    python3 "$helper" hold "$sport" "$httpPort" 20 >"$tmp/hold.out" 2>&1 &
    holder=$!
    pids+=($holder)
    if wait_for "$tmp/hold.out" 100 held; then
      # Under Wine the timer can show its old period for a moment after the new one is set.
      check "keep-alive every 15 s on the accepted connection" \
        keepalive_within 15 "( sport = :$sport )"
      check "keep-alive every 15 s on the connection to the server" \
        keepalive_within 15 "( dport = :$pport )"
    else
      bad "a held SOCKS connection: $(cat "$tmp/hold.out")"
    fi
    kill "$holder" 2>/dev/null
  fi

  check "$method: /stop" same "$(post "$cport" /stop)" \
    '{"code":200,"message":"停止成功","status":"success"}'
  check "$method: the SOCKS port is closed after /stop" \
    bash -c "! curl -s -m 5 --socks5 127.0.0.1:$sport http://127.0.0.1:$httpPort/blob -o /dev/null"
  kill "$peerPid" 2>/dev/null
done

# ---- errors worded by the system: in the system's language, as UTF-8 ----
start_body() {  # server-port local-port
  echo "{\"server_addr\":\"127.0.0.1\",\"server_port\":$1,\"method\":\"aes-256-gcm\",
    \"password\":\"smoke pass\",\"local_addr\":\"127.0.0.1\",\"local_port\":$2,\"uid\":1001,
    \"company_id\":7}"
}
chinese=""
case "$WIN_LOCALE" in zh_*) chinese=chinese ;; esac
nobody="$(python3 "$helper" freeport)"  # a port nobody listens on: the unreachable server

taken="$(python3 "$helper" freeport)"
python3 "$helper" take "$taken" 60 >"$tmp/take.out" 2>&1 &
pids+=($!)
wait_for "$tmp/take.out" 100 taken || bad "another program takes port $taken"
post "$cport" /start "$(start_body "$nobody" "$taken")" >"$tmp/taken.reply"
prefix="failed to listen on 127.0.0.1:$taken: "
wait_for "$tmp/proxy.err" 100 "$prefix"
check "a taken SOCKS port: the console line carries the system's text" \
  python3 "$helper" errtext "$tmp/proxy.err" "$prefix"
echo "     console: $(grep -aF -m1 -- "$prefix" "$tmp/proxy.err" | sed 's/ *$//')"
echo "     reply:   $(cat "$tmp/taken.reply")"
# A start that cannot open its listeners answers code 500 with the text.
check "... and a reply of code 500 carries it too" \
  python3 "$helper" replytext "$tmp/taken.reply" "$tmp/proxy.err" "$prefix"
post "$cport" /stop >/dev/null

sport="$(python3 "$helper" freeport)"
post "$cport" /start "$(start_body "$nobody" "$sport")" >/dev/null
python3 "$helper" hold "$sport" "$httpPort" 0 >/dev/null 2>&1
prefix="failed to connect to server 127.0.0.1:$nobody: "
wait_for "$tmp/proxy.err" 100 "$prefix"
check "an unreachable server: the console line carries the system's ${chinese:+Chinese }text" \
  python3 "$helper" errtext "$tmp/proxy.err" "$prefix" $chinese
echo "     console: $(grep -aF -m1 -- "$prefix" "$tmp/proxy.err" | sed 's/ *$//')"
post "$cport" /stop >/dev/null

# ---- a second process cannot take the control port ----
LC_ALL="$WIN_LOCALE" wine "$exe" -p "$cport" >"$tmp/second.out" 2>"$tmp/second.err" &
second=$!
pids+=($second)
wait_exit "$second" 300
check "a second process on the same control port exits with 1" same "$?" 1
check "... after a fatal line in Chinese that says why" \
  grep -q "FATA.*启动HTTP服务失败: listen tcp 127.0.0.1:$cport: bind: [^f]" "$tmp/second.err"

# ---- /kill: the logout notice goes out, then the process ends with 0 ----
post "$cport" /kill "{\"url\":\"http://127.0.0.1:$httpPort/logout\",\"sid\":\"S-123\",
  \"intranet_ip\":\"10.0.0.5\",\"type\":\"pc\",\"unique_identification\":\"host-1\"}" &>/dev/null
wait_exit "$proxy" 300
check "/kill ends the process with exit code 0" same "$?" 0
check "the logout notice arrives" same "$(cat "$tmp/notice1.json" 2>/dev/null)" \
  '{"intranet_ip":"10.0.0.5","sid":"S-123","type":"pc","unique_identification":"host-1"}'
check "... as JSON in UTF-8" same "$(cat "$tmp/notice1.type" 2>/dev/null)" \
  "application/json;charset=utf-8"

# ---- Ctrl+C (Wine turns SIGINT into the console's CTRL_C_EVENT) ----
LC_ALL="$WIN_LOCALE" wine "$exe" -p "$cport" >"$tmp/int.out" 2>"$tmp/int.err" &
interrupted=$!
pids+=($interrupted)
ready "$cport"
kill -INT "$interrupted"
wait_exit "$interrupted" 100
check "Ctrl+C ends the process with exit code 0" same "$?" 0

# ---- everything the program wrote ----
check "every console line is UTF-8" python3 "$helper" utf8 \
  "$tmp"/{help,proxy,second,int}.{out,err}
check "every reply is JSON in UTF-8 ($(ls "$replies" | wc -l) replies)" \
  python3 "$helper" replies "$replies"/*

echo "$pass passed, $fail failed"
[ "$fail" = 0 ]
