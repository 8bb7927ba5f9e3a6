#!/usr/bin/env bash
# Usage: sem_check.sh [--strict] SOURCE_DIR FOLDER... Lists every take of a semaphore in the
# folders whose result nothing looks at: a statement that starts with semTake( (after a line
# start, a ';', a brace, an "else" or the condition of an if). A lock must know whether it holds
# the semaphore, and a wait whether the signal came; a wait that goes on either way says so with
# a cast to void (and a comment why). The same holds for a SemTry: a declared one whose name is
# not asked again in its scope (!g, g in a condition, g.held(), g.take(...), passed on) is listed
# too; a SemLock has nothing to ask. With --strict such a take fails the check; without, the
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
# A SemTry declared in a scope (or an if's init) and never asked before the scope closes.
unasked() {
  awk '
    function report() { if (open) { print file ":" line ": " text; open = 0 } }
    FNR == 1 { report() }
    {
      file = FILENAME
      if (open) {
        if ($0 ~ ("(!|[(&|?,;])[[:space:]]*" name "[[:space:]]*([)&|?,;]|$)") ||
            $0 ~ ("[^A-Za-z0-9_]" name "\\.(held|take)[[:space:]]*\\(")) {
          open = 0
        } else {
          depth += gsub(/[{]/, "{") - gsub(/[}]/, "}")
          if (depth < 0) report()
        }
      }
      if (match($0, /SemTry[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*[({]/) &&
          $0 !~ /^[[:space:]]*(\/\/|\/?\*)/) {
        report()
        decl = substr($0, RSTART, RLENGTH)
        sub(/^SemTry[[:space:]]+/, "", decl)
        sub(/[[:space:]]*[({]$/, "", decl)
        name = decl; line = FNR; text = $0; depth = 0; open = 1
        rest = substr($0, RSTART + RLENGTH)
        if (rest ~ (";[[:space:]]*!?[[:space:]]*" name "[[:space:]]*[)&|]")) open = 0
      }
    }
    END { report() }
  ' "$@"
}
if [ ${#dirs[@]} -gt 0 ]; then
  mapfile -t sources < <(find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.def' \) | sort)
  if [ ${#sources[@]} -gt 0 ]; then
    tries=$(unasked "${sources[@]}")
    if [ -n "$tries" ]; then
      hits=$(printf '%s\n%s' "$hits" "$tries" | sed '/^$/d')
    fi
  fi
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
