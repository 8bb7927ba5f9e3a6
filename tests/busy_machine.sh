#!/usr/bin/env bash
# The test command on a busy machine, run by hand: in a fresh clone of this checkout,
# scripts/test.sh runs while three default units of the same user run beside it, after a run
# whose ctest was killed half-way (its test programs and units killed with it, leaving their
# queues, unit roots and objects behind). Prints the time of each step and the result.
#
#   tests/busy_machine.sh [WORK_FOLDER] [SECONDS_BEFORE_THE_KILL]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /tmp/dl_busy_XXXXXX)}
kill_after=${2:-150}
mkdir -p "$work"
[ -e "$work/main" ] || git clone -q "$src" "$work/main"
# what the clone needs beside it, as on CI
[ -e "$work/shared" ] || ln -s "$(cd "$src/../shared" && pwd)" "$work/shared"
cd "$work/main"
step() { printf '%s  %s\n' "$(date +%T)" "$*"; }
units=()
stop_units() {
  for p in "${units[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_units EXIT

step "setup and the default build for the units beside"
scripts/setup.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target rvt >/dev/null
for i in 1 2 3; do
  UNIT_ROOT="$work/unit$i" UNIT_MQ_DEPTH_MAX=128 UNIT_TSYN_STATE=3 UNIT_HMEIO_DEPTH_MAX=16 \
    build/default/app/rvt 0 >"$work/unit$i.out" 2>&1 &
  units+=("$!")
done
step "three default units run: ${units[*]}"

step "the sanitizer build"
cmake --preset asan >/dev/null
cmake --build --preset asan >/dev/null
step "a test run killed after ${kill_after} s"
setsid ctest --preset asan >"$work/killed_run.out" 2>&1 &
killed=$!
sleep "$kill_after"
kill -KILL -- "-$killed" 2>/dev/null || true
wait "$killed" 2>/dev/null || true
step "killed after $(grep -c 'Test #' "$work/killed_run.out" || true) tests"

step "scripts/test.sh"
start=$(date +%s)
status=0
scripts/test.sh >"$work/test_run.out" 2>&1 || status=$?
end=$(date +%s)
tail -n 15 "$work/test_run.out"
for p in "${units[@]}"; do
  kill -0 "$p" 2>/dev/null || echo "a unit beside ended early (pid $p): see $work/unit*.out"
done
step "scripts/test.sh took $((end - start)) s, exit status $status (output: $work/test_run.out)"
exit "$status"
