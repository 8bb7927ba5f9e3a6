#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset asan >/dev/null
cmake --build --preset asan -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
status=0
ctest --preset asan ${CTEST_PARALLEL_LEVEL:+-j "$CTEST_PARALLEL_LEVEL"} || status=$?
# A test skips only for a facility the host lacks; say which and why.
log=build/asan/Testing/Temporary/LastTest.log
if [ -f "$log" ] && grep -q '\[ HOST LACKS \]' "$log"; then
    echo "Skipped for want of a host facility:"
    awk '/^[0-9]+\/[0-9]+ Test: /{t=$3} /\[ HOST LACKS \]/{sub(/.*\[ HOST LACKS \] /,""); print "  " t ": " $0}' "$log" | sort -u
fi
# Where clang is installed (scripts/setup.sh --fuzz), the fuzz targets are compiled with it too:
# its warnings differ from gcc's, and README's fuzz build must stay clean.
if command -v clang++ >/dev/null && dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DDL_SANITIZE=asan -DDL_BUILD_FUZZ=ON -DDL_BUILD_TESTS=OFF -DDL_BUILD_BENCH=OFF >/dev/null
  cmake --build build/fuzz -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" || status=1
fi
exit "$status"
