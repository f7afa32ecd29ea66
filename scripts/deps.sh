#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# Runs as root on Debian 12 (bookworm).
set -euo pipefail

packages=(
  g++ ccache cmake ninja-build pkg-config git ca-certificates curl openssl python3
  libasio-dev libssl-dev libsodium-dev libcpp-httplib-dev nlohmann-json3-dev
  libyaml-cpp-dev libre2-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
)
[ "${LOCALPROXY_EXTRA_PACKAGES:-}" ] && read -r -a extra <<<"$LOCALPROXY_EXTRA_PACKAGES" && packages+=("${extra[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
