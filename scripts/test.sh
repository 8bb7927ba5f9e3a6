#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset asan -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build --preset asan -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
status=0
# A user who is not root shares the message-queue budget among the test programs.
scripts/ctest_queue_budget.sh build/asan --preset asan \
  ${CTEST_PARALLEL_LEVEL:+-j "$CTEST_PARALLEL_LEVEL"} || status=$?
# One optimized build beside the test build: the compiler warns of other things at -O3.
cmake --preset release >/dev/null
cmake --build --preset release -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" || status=1
# A test skips only for a facility the host lacks; say which and why.
log=build/asan/Testing/Temporary/LastTest.log
if [ -f "$log" ] && grep -q '\[ HOST LACKS \]' "$log"; then
    echo "Skipped for want of a host facility:"
    awk '/^[0-9]+\/[0-9]+ Test: /{t=$3} /\[ HOST LACKS \]/{sub(/.*\[ HOST LACKS \] /,""); print "  " t ": " $0}' "$log" | sort -u
fi
# Where clang is installed, every unit of the build (the fuzz targets among them) is also compiled
# by clang, syntax only, with the same flags: its warnings differ from gcc's, and README's fuzz
# build uses clang.
if command -v clang++ >/dev/null; then
  python3 scripts/clang_check.py build/asan "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" || status=1
fi
exit "$status"
