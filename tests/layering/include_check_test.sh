#!/usr/bin/env bash
# Usage: include_check_test.sh INCLUDE_CHECK. Runs the include check on small trees of two
# layers, "low" below "high", one tree per include form: each upward form must fail the check,
# each allowed one must pass it; the same for each includer of an internal and a seam header.
set -uo pipefail
check=$1
work=$(mktemp -d /tmp/dl_include_check_XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

# A tree with low/a.cpp holding the line; high/h.h, high/sub/s.h, low/l.h and low/sub/t.h exist.
tree() { # NAME LINE
  local t=$work/$1
  mkdir -p "$t/low/sub" "$t/high/sub"
  touch "$t/high/h.h" "$t/high/sub/s.h" "$t/low/l.h" "$t/low/sub/t.h"
  printf '%s\n' "$2" >"$t/low/a.cpp"
  printf '%s\n' "$t"
}

expect() { # NAME WANTED-STATUS TREE
  local out got
  out=$(bash "$check" "$3" low high 2>&1)
  got=$?
  if [ "$got" -ne "$2" ]; then
    echo "FAIL $1: exit $got, wanted $2; output: $out"
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

cases=(
  # name | wanted exit | include line in low/a.cpp
  'quoted path from the root|1|#include "high/h.h"'
  'angle path from the root|1|#include <high/h.h>'
  'spaced directive|1|  #  include "high/sub/s.h"'
  'relative path|1|#include "../high/h.h"'
  'relative path from a subfolder|1|#include "sub/../../high/h.h"'
  'own folder from the root|0|#include "low/l.h"'
  'own folder, plain name|0|#include "l.h"'
  'own subfolder, relative|0|#include "sub/t.h"'
  'system header|0|#include <string>'
  'commented out|0|// #include "high/h.h"'
)
for c in "${cases[@]}"; do
  IFS='|' read -r name wanted line <<<"$c"
  expect "$name" "$wanted" "$(tree "${name// /_}" "$line")"
done

# A plain name beside the file that is a link into the later folder.
t=$(tree linked '#include "y.h"')
touch "$t/high/y.h"
ln -s ../high/y.h "$t/low/y.h"
expect 'plain name linked into a later folder' 1 "$t"

# A subfolder file of the later folder including downwards in every form passes.
t=$(tree downwards '')
printf '%s\n' '#include "low/l.h"' '#include <low/l.h>' '#include "../../low/l.h"' \
  '#include "s.h"' >"$t/high/sub/b.cpp"
expect 'later folder including downwards' 0 "$t"

# The naming conventions: low/sub/x_internal.h, and low/s_test_seams.h declaring a function and
# a variable that low/s.cpp and low/s_var.cpp define. Each case writes one file holding the
# include line (and a body); the includer's path decides.
conventions=(
  # name | wanted exit | includer | include line | body
  'internal from its folder|0|low/sub/b.cpp|#include "low/sub/x_internal.h"|'
  'internal from a subfolder of its folder|0|low/sub/deep/c.cpp|#include "low/sub/x_internal.h"|'
  'internal by plain name beside it|0|low/sub/d.h|#include "x_internal.h"|'
  'internal from the tests of its top folder|0|tests/low/t.cpp|#include "low/sub/x_internal.h"|'
  'internal from the parent folder|1|low/a.cpp|#include "low/sub/x_internal.h"|'
  'internal from a sibling folder, relative|1|low/other/c.cpp|#include "../sub/x_internal.h"|'
  'internal from a later layer|1|high/h.cpp|#include <low/sub/x_internal.h>|'
  'internal from the tests of another folder|1|tests/high/t.cpp|#include "low/sub/x_internal.h"|'
  'internal from fuzz|1|fuzz/f.cpp|#include "low/sub/x_internal.h"|'
  'internal from bench|1|bench/b.cpp|#include "low/sub/x_internal.h"|'
  'seam from tests|0|tests/low/t.cpp|#include "low/s_test_seams.h"|'
  'seam from fuzz|0|fuzz/f.cpp|#include "low/s_test_seams.h"|'
  'seam from bench|0|bench/b.cpp|#include "low/s_test_seams.h"|'
  'seam from the file defining its function|0|low/s.cpp|#include "low/s_test_seams.h"|void s_resetForTest() {'
  'seam from the file defining its variable|0|low/s_var.cpp|#include "s_test_seams.h"|int s_count = 0;'
  'seam from a file calling it|1|low/a.cpp|#include "low/s_test_seams.h"|    s_resetForTest();'
  'seam from a file declaring it|1|low/a.cpp|#include "low/s_test_seams.h"|void s_resetForTest();'
  'seam from a header|1|low/s.h|#include "low/s_test_seams.h"|void s_resetForTest() {'
  'seam from a later layer|1|high/h.cpp|#include "low/s_test_seams.h"|'
  'seam from tools|1|tools/t.cpp|#include "low/s_test_seams.h"|'
)
for c in "${conventions[@]}"; do
  IFS='|' read -r name wanted includer line body <<<"$c"
  t=$(tree "${name// /_}" '')
  mkdir -p "$t/low/sub" "$(dirname "$t/$includer")"
  touch "$t/low/sub/x_internal.h"
  printf '%s\n' '// Seams.' '#pragma once' 'void s_resetForTest();' 'uint32_t (*s_sourceForTest())();' \
    'extern int s_count;' >"$t/low/s_test_seams.h"
  printf '%s\n' "$line" "$body" >"$t/$includer"
  expect "$name" "$wanted" "$t"
done

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
