#!/usr/bin/env bash
# Installs the Debian packages the reference paths of bench/road/run.sh need, only those missing:
# a plain SOCKS5 relay (danted) and an SSH client and server for `ssh -D`; and strace for its
# system-call count. Runs as root on Debian.
# Debian's policy-rc.d keeps the installed services from starting; the bench starts its own
# instances with their own configuration and never uses the machine's.
set -euo pipefail

packages=(dante-server openssh-server openssh-client strace)
[ "${BENCH_EXTRA_PACKAGES:-}" ] && read -r -a extra <<<"$BENCH_EXTRA_PACKAGES" && packages+=("${extra[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" = 0 ] || { echo "bench-deps: need root to install ${missing[*]}" >&2; exit 1; }
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
