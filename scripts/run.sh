#!/usr/bin/env bash
# Builds if needed and starts application 0 of a simulated unit. The unit root is $UNIT_ROOT
# (default: ./unit), made from config/default/ when missing. Ctrl-C runs the orderly shutdown.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default --target rvt
export UNIT_ROOT="${UNIT_ROOT:-$PWD/unit}"
exec build/default/app/rvt "${1:-0}"
