#!/usr/bin/env bash
# bench/road/run.sh: end-to-end figures of the whole road on loopback, printed as one table.
# The driver is run.py beside this file (Python 3's standard library only); this keeps the
# documented `bash bench/road/run.sh [options]` commands. See `bash bench/road/run.sh --help`.
exec python3 "$(dirname "${BASH_SOURCE[0]}")/run.py" "$@"
