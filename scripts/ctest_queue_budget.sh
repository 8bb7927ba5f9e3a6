#!/usr/bin/env bash
# Runs ctest (the arguments after BUILD_DIR are ctest's) for the build in BUILD_DIR.
#
#   scripts/ctest_queue_budget.sh BUILD_DIR [CTEST_ARG...]
#
# As a user who is not root, every test program shares this user's POSIX message-queue budget
# (ulimit -q) with the user's own units and with the other programs. Each program declares the
# queue bytes its tests hold at most (tests/mq_budget.cmake, KiB slots of the resource "mqbytes");
# ctest is given what is free of the budget now as that resource, so it runs beside each other only
# the programs that fit. Root runs each program as a user of its own and needs no sharing out.
set -uo pipefail
build=$1
shift
args=()
if [ "$(id -u)" -ne 0 ]; then
  if ! budget=$("$build/tests/dl_mq_budget"); then
    echo "ctest_queue_budget: cannot tell what of the message-queue budget is free" >&2
    exit 1
  fi
  read -r free limit held <<<"$budget"
  if [ "$free" != unlimited ]; then
    # ctest reads it from the build folder, where a relative name means something else
    resources="$(cd "$build" && pwd)/mq_resources.json"
    printf '{"version":{"major":1,"minor":0},"local":[{"mqbytes":[{"id":"0","slots":%d}]}]}\n' \
      $((free / 1024)) >"$resources"
    echo "Message queues: $((free / 1024)) KiB free for the tests of the $((limit / 1024)) KiB" \
      "of ulimit -q (this user's queues hold $((held / 1024)) KiB)"
    args=(--resource-spec-file "$resources")  # the option name is ctest's own
  fi
fi
# ctest's own words, not a test's output that quotes them
said=$(mktemp /tmp/dl_ctest_said_XXXXXX)
trap 'rm -f "$said"' EXIT
ctest "${args[@]}" "$@" 2>&1 | tee "$said"
status=${PIPESTATUS[0]}
if [ ${#args[@]} -gt 0 ] && grep -q '^Insufficient resources for test' "$said"; then
  status=1
  echo "Not run: they hold more message-queue bytes than this user has free" \
    "($((free / 1024)) KiB of ulimit -q $((limit / 1024)) KiB):"
  sed -n 's/^Insufficient resources for test \(.*\):$/  \1/p' "$said" | sort -u
  echo "Stop units of this user, raise ulimit -q (msgqueue in limits.conf), or run the tests as" \
    "root, which gives each test program a budget of its own."
fi
exit "$status"
