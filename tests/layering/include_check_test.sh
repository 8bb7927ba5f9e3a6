#!/usr/bin/env bash
# Usage: include_check_test.sh INCLUDE_CHECK. Runs the include check on small trees of two
# layers, "low" below "high", one tree per include form: each upward form must fail the check,
# each allowed one must pass it.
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

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
