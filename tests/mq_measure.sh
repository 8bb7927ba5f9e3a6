#!/usr/bin/env bash
# Measures the POSIX message-queue bytes each test program holds at most (its units, tools and
# leftovers included) and writes them to tests/mq_budget.cmake, which the programs then declare.
#
#   tests/mq_measure.sh [CTEST_ARG...]      e.g. tests/mq_measure.sh -j 6 -R '^Shell'
#   tests/mq_measure.sh --from LOG...       the figures of earlier runs' DL_MQ_PEAK_LOG files
#
# Run from a built sanitizer preset. As root every program is measured on a user of its own, so
# they may run in parallel; as another user run nothing else of that user meanwhile, with -j 1.
# Programs that ran have their figure replaced (by each log in turn); the others keep theirs.
# Each figure is the peak seen in 1 ms polls (of the user that held most, where a root run starts
# units as users of their own), in KiB, with a tenth added for a peak between two polls; a root
# run holds every program's users to its figure, so one too small fails there.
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
for log in "${logs[@]}"; do
  {
    cat <<'EOT'
# The POSIX message-queue bytes each test program holds at most, in KiB (tests/mq_measure.sh
# writes this file). A program not listed holds none.
EOT
    awk '
      FNR == NR { if ($0 ~ /^set\(DL_MQ_KIB_[^ ]+ [0-9]+\)$/) { split(substr($0, 5, length($0) - 5), f, " ");
                    kib[substr(f[1], 11)] = f[2] } next }
      { n = split($1, p, "/"); prog = p[n]; if (!(prog in seen) || $2 > peak[prog]) peak[prog] = $2; seen[prog] = 1 }
      END {
        for (prog in seen) { k = int((peak[prog] * 1.1 + 1023) / 1024); if (k > 0) kib[prog] = k; else delete kib[prog] }
        for (prog in kib) printf "set(DL_MQ_KIB_%s %d)\n", prog, kib[prog]
      }' "$out" "$log" | sort
  } >"$out.new"
  mv "$out.new" "$out"
done
echo "mq_measure: $out written"
