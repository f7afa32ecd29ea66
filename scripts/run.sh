#!/usr/bin/env bash
# Installs what is missing, builds localproxy and runs it; arguments go to localproxy (-p, -v, -h).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --target localproxy
exec build/localproxy "$@"
