#!/usr/bin/env bash
# Builds if needed and starts application 0 of a simulated unit. The unit root is $UNIT_ROOT
# (default: ./unit), made from config/default/ when missing. Ctrl-C runs the orderly shutdown.
# The tools (rvtsh, logdrain, caldata) are built beside it, in build/default/tools/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default --target rvt tools  # -j: CMAKE_BUILD_PARALLEL_LEVEL
export UNIT_ROOT="${UNIT_ROOT:-$PWD/unit}"
# Queues of 128 messages at most, so that several units and their tools fit the host's per-user
# message-queue byte limit (ulimit -q).
export UNIT_MQ_DEPTH_MAX="${UNIT_MQ_DEPTH_MAX:-128}"
# The display's engine channels "hmin" and "hmout" hold 16 messages each.
export UNIT_HMEIO_DEPTH_MAX="${UNIT_HMEIO_DEPTH_MAX:-16}"
exec build/default/app/rvt "${1:-0}"
