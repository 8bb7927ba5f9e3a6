#!/usr/bin/env bash
# Usage: sem_check.sh [--strict] SOURCE_DIR FOLDER... Lists every take of a semaphore in the
# folders whose result nothing looks at: a statement that starts with semTake( (after a line
# start, a ';', a brace, an "else" or the condition of an if). A lock must know whether it holds
# the semaphore, and a wait whether the signal came; a wait that goes on either way says so with
# a cast to void (and a comment why). With --strict such a take fails the check; without, the
# list is a warning and the check passes.
set -euo pipefail
strict=0
if [ "${1:-}" = --strict ]; then
  strict=1
  shift
fi
src=$1
shift
unused_re='(^|[;{}]|\)|\belse)[[:space:]]*semTake[[:space:]]*\('
dirs=()
for f in "$@"; do
  [ -d "$src/$f" ] && dirs+=("$src/$f")
done
hits=""
if [ ${#dirs[@]} -gt 0 ]; then
  hits=$(grep -rnE "$unused_re" "${dirs[@]}" --include='*.h' --include='*.cpp' --include='*.def' |
    grep -vE '^[^:]+:[0-9]+:[[:space:]]*(//|/?\*)' |
    grep -vE '\([[:space:]]*void[[:space:]]*\)[[:space:]]*semTake' || true)
fi
[ -n "$hits" ] || exit 0
count=$(printf '%s\n' "$hits" | wc -l)
printf '%s\n' "$hits"
if [ "$strict" -eq 1 ]; then
  echo "sem check: $count take(s) of a semaphore whose result is not used" >&2
  exit 1
fi
echo "warning: sem check: $count take(s) of a semaphore whose result is not used" >&2
exit 0
