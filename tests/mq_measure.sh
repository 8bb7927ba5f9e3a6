#!/usr/bin/env bash
# Measures the POSIX message-queue bytes each test program holds at most (its units, tools and
# leftovers included) and writes them to tests/mq_budget.cmake, which the programs then declare.
#
#   tests/mq_measure.sh [CTEST_ARG...]      e.g. tests/mq_measure.sh -j 6 -R '^Shell'
#   tests/mq_measure.sh --from LOG...       the figures of earlier runs' DL_MQ_PEAK_LOG files
#
# Run from a built sanitizer preset. As root every program is measured on a user of its own, so
# they may run in parallel; the units a test starts as users of their own are not counted, as a
# root run does not hold them to the program's figure. Run by another user (nothing else of that
# user running meanwhile, -j 1) those units count, and tests that need root hold less: measure
# both ways and merge the logs with --from (DL_MQ_PEAK_LOG=FILE set for a run writes one).
# Programs that ran have their figures replaced by the most they held in any of the runs (a
# program measured one way only has that figure both ways); the others keep theirs. Each figure
# is the most seen in 1 ms polls and just after each queue the queue layer makes, in KiB, with
# 5 KiB added (a tool's reply queue takes 4.1 KiB); a root run holds every program to its figure,
# so one too small fails there. A queue unlinked while still open is charged but seen by neither:
# a figure set by hand is marked "# kept: why" at its line's end and kept as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
logs=()
if [ "${1:-}" = "--from" ]; then
  shift
  logs=("$@")
else
  log=$(mktemp /tmp/dl_mq_peaks_XXXXXX)
  trap 'rm -f "$log"' EXIT
  status=0
  DL_MQ_PEAK_LOG=$log ctest --preset asan "$@" || status=$?
  [ "$status" -eq 0 ] || echo "mq_measure: some tests failed (status $status); their figures count too"
  logs=("$log")
fi
out=tests/mq_budget.cmake
{
  cat <<'EOT'
# The POSIX message-queue bytes each test program holds at most, in KiB (tests/mq_measure.sh
# writes this file): DL_MQ_KIB_<program> run by a user who is not root (what ctest shares that
# user's budget out by), DL_MQ_ROOT_KIB_<program> run by root on a user of its own where that
# differs (what the program is held to there). A program not listed holds none.
EOT
  awk '
    FILENAME == ARGV[1] {
      if ($0 ~ /^set\(DL_MQ_(ROOT_)?KIB_[^ ]+ [0-9]+\) # kept/) { split($1, f, "("); kept[substr(f[2], 1)] = $0; next }
      if ($0 ~ /^set\(DL_MQ_(ROOT_)?KIB_[^ ]+ [0-9]+\)$/) {
        split(substr($0, 5, length($0) - 5), f, " ")
        if (f[1] ~ /^DL_MQ_ROOT_KIB_/) root[substr(f[1], 16)] = f[2]; else user[substr(f[1], 11)] = f[2]
      }
      next
    }
    {
      n = split($1, p, "/"); prog = p[n]; key = prog SUBSEP $3
      if (!(key in peak) || $2 > peak[key]) peak[key] = $2
    }
    END {
      for (key in peak) {
        split(key, k, SUBSEP); kib = peak[key] > 0 ? int((peak[key] + 1023) / 1024) + 5 : 0
        if (k[2] == "root") { root[k[1]] = kib; if (!((k[1] SUBSEP "user") in peak)) user[k[1]] = kib }
        else { user[k[1]] = kib; if (!((k[1] SUBSEP "root") in peak) && !(k[1] in root)) root[k[1]] = kib }
      }
      for (prog in user) if (user[prog] > 0 && !(("DL_MQ_KIB_" prog) in kept)) printf "set(DL_MQ_KIB_%s %d)\n", prog, user[prog]
      for (prog in root) if (root[prog] != (prog in user ? user[prog] : 0) && !(("DL_MQ_ROOT_KIB_" prog) in kept)) printf "set(DL_MQ_ROOT_KIB_%s %d)\n", prog, root[prog]
      for (name in kept) print kept[name]
    }' "$out" "${logs[@]}" | sort
} >"$out.new"
mv "$out.new" "$out"
echo "mq_measure: $out written"
