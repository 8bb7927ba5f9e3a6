#!/usr/bin/env bash
# scripts/ctest_queue_budget.sh as a user who is not root: a test declaring more queue bytes than
# the user has free fails, named with the remedy, and one that fits runs.
#
#   tests/mq_schedule_test.sh SOURCE_DIR BUDGET_TOOL
set -euo pipefail
src=$1
tool=$2
work=$(mktemp -d /tmp/dl_mq_schedule_XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tests"
cp "$tool" "$work/tests/dl_mq_budget"
cat >"$work/CTestTestfile.cmake" <<'EOT'
add_test(FitsTheBudget sh -c "echo ran")
set_tests_properties(FitsTheBudget PROPERTIES RESOURCE_GROUPS "mqbytes:1"
  PASS_REGULAR_EXPRESSION "ran")
add_test(BeyondTheBudget sh -c "echo ran")
set_tests_properties(BeyondTheBudget PROPERTIES RESOURCE_GROUPS "mqbytes:1000000000")
EOT
run=()
if [ "$(id -u)" -eq 0 ]; then
  # a user of its own that holds no queues
  uid=$((2000000 + $$))
  chown -R "$uid:$uid" "$work"
  run=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --inh-caps=-all)
fi
status=0
# the build folder named relative to where the script runs, as scripts/test.sh names it
out=$(cd "$work/.." && "${run[@]}" "$src/scripts/ctest_queue_budget.sh" "$(basename "$work")" \
  --test-dir "$(basename "$work")" 2>&1) || status=$?
echo "$out"
fail() { echo "mq_schedule_test: $*"; exit 1; }
[ "$status" -ne 0 ] || fail "the run passed although a test could not be run"
grep -q 'Message queues: [0-9]* KiB free' <<<"$out" || fail "the free budget is not said"
grep -q 'FitsTheBudget .*Passed' <<<"$out" || fail "the test that fits did not run"
grep -q 'BeyondTheBudget .*Not Run' <<<"$out" || fail "the test beyond the budget was not refused"
grep -q '^  BeyondTheBudget$' <<<"$out" || fail "the refused test is not named"
grep -q 'raise ulimit -q' <<<"$out" || fail "the remedy is not named"
echo "OK"
