#!/usr/bin/env bash
# Usage: sem_check_test.sh SEM_CHECK. Runs the semaphore check on one-line sources: each take
# whose result is dropped must fail the strict check (and only warn without --strict), each take
# whose result is used must pass; so must each SemTry that is asked, and each one never asked
# must fail (a \\n in a case's line starts a new source line).
set -uo pipefail
check=$1
work=$(mktemp -d /tmp/dl_sem_check_XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

run() { # NAME LINE MODE -> exit status of the check on a folder "f" holding the line
  local t=$work/${1// /_}_$3
  mkdir -p "$t/f"
  printf 'void g() {\n%b\n}\n' "$2" >"$t/f/a.cpp"
  if [ "$3" = strict ]; then
    bash "$check" --strict "$t" f >/dev/null 2>&1
  else
    bash "$check" "$t" f >/dev/null 2>&1
  fi
}

cases=(
  # name | strict exit | source line
  'bare statement|1|    semTake(s, WAIT_FOREVER);'
  'cast to void|0|    (void)semTake(s, WAIT_FOREVER);'
  'spaced cast to void|0|    ( void ) semTake (s, 1);'
  'after another statement|1|    x = 1; semTake(s, 1);'
  'after a brace|1|    Guard() { semTake(s, WAIT_FOREVER); }'
  'under an if|1|    if (ready) semTake(s, 1);'
  'under an else|1|    else semTake(s, 1);'
  'checked in an if|0|    if (semTake(s, WAIT_FOREVER) != OK) return;'
  'stored|0|    const STATUS r = semTake(s, 1);'
  'returned|0|    return semTake(s, 1) == OK;'
  'in a condition chain|0|    ok = s != nullptr && semTake(s, 1) == OK;'
  'in a loop condition|0|    while (semTake(s, NO_WAIT) == OK) {}'
  'in a comment|0|    // semTake(s, 1);'
  'in a log text|0|    syslogx(LOG_ERR_P, "x() semTake failed");'
  'try never asked|1|    SemTry g(s, WAIT_FOREVER);\n    n++;'
  'try only released|1|    SemTry g(s, 1);\n    n++;\n    g.release();'
  'try asked after its scope|1|    {\n        SemTry g(s, 1);\n    }\n    if (!g) return;'
  'try asked with !|0|    SemTry g(s, WAIT_FOREVER);\n    if (!g) {\n        return;\n    }'
  'try asked in a chain|0|    SemTry lock(s, 1);\n    if (f == nullptr || !lock) return;'
  'try asked by held|0|    SemTry g(s, NO_WAIT);\n    (void)g.held();  // goes on either way'
  'try taken again|0|    SemTry g(s, 1);\n    if (n != 0 && g.take(1)) n++;'
  'try passed on|0|    SemTry g(s, 1);\n    checked(g, "who");'
  'try in an if|0|    if (SemTry g(s, 1); g) {\n        n++;\n    }'
  'try in a comment|0|    // SemTry g(s, 1);'
  'lock|0|    SemLock g(s);\n    n++;'
  'try parameter|0|bool guarded(const SemTry& g);'
)
for c in "${cases[@]}"; do
  IFS='|' read -r name wanted line <<<"$c"
  run "$name" "$line" strict
  got=$?
  run "$name" "$line" warn
  warned=$?
  if [ "$got" -ne "$wanted" ] || [ "$warned" -ne 0 ]; then
    echo "FAIL $name: strict exit $got (wanted $wanted), report-only exit $warned (wanted 0)"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done
[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
