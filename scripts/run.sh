#!/usr/bin/env bash
# Builds if needed and starts application 0 of a simulated unit. The unit root is $UNIT_ROOT
# (default: ./unit), made from config/default/ when missing, with the GPS receiver on the serial
# pins; the unit joins the simulated CAN bus udp:29770. Ctrl-C runs the orderly shutdown.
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
# A unit alone has no sync source: it runs as fully synchronised, so that logging starts.
export UNIT_TSYN_STATE="${UNIT_TSYN_STATE:-3}"
# The display's engine channels "hmin" and "hmout" hold 16 messages each.
export UNIT_HMEIO_DEPTH_MAX="${UNIT_HMEIO_DEPTH_MAX:-16}"
# The simulated CAN bus that tools/canlog joins with the same setting (or --bus udp:29770).
export UNIT_CAN_BUS="${UNIT_CAN_BUS:-udp:29770}"
if [ ! -e "$UNIT_ROOT" ]; then
  # A new unit takes its GPS receiver on the serial pins ("RS232 GPS in"), so that NMEA written
  # into its serial port (tools/nmea_replay.py) reaches it. It stores a changed pin assignment and
  # stops by itself: that first start runs here.
  cp -r config/default "$UNIT_ROOT"
  printf '<PinCfgs>\n<PinCfgs>\n<PinCfg Name="RS232 GPS in"/>\n</PinCfgs>\n</PinCfgs>\n' \
    >"$UNIT_ROOT/cfg/pin_cfg.xml"
  echo "run: a new unit at $UNIT_ROOT: storing its pin assignment (the unit stops by itself)"
  timeout 120 build/default/app/rvt "${1:-0}" >/dev/null 2>&1 || true
fi
exec build/default/app/rvt "${1:-0}"
