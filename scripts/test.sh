#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# The live view's page is tested in a real browser: Debian's Chromium.
LOCALPROXY_EXTRA_PACKAGES="${LOCALPROXY_EXTRA_PACKAGES:-} chromium" bash scripts/build.sh
ctest --test-dir build -j "$(nproc)" --output-on-failure --timeout 300
