#!/usr/bin/env bash
# Usage: include_check.sh SOURCE_DIR LAYER... (lowest first). Fails when a folder includes a
# header of a folder after it.
set -euo pipefail
src=$1
shift
layers=("$@")
status=0
for ((i = 0; i < ${#layers[@]}; i++)); do
  dir=$src/${layers[i]}
  [ -d "$dir" ] || continue
  for ((j = i + 1; j < ${#layers[@]}; j++)); do
    if grep -rnE "#include \"${layers[j]}/" "$dir" --include='*.h' --include='*.cpp' --include='*.def'; then
      echo "layering: ${layers[i]}/ includes ${layers[j]}/" >&2
      status=1
    fi
  done
done
exit $status
