#!/usr/bin/env bash
# Usage: include_check.sh SOURCE_DIR LAYER... (lowest first). Fails when a folder includes a
# header of a folder after it, in whatever form the include names it: its path from the source
# root ("x/y.h" or <x/y.h>), a relative path ("../x/y.h"), or a plain name that the include
# search finds in a later folder (a "y.h" beside the file that is a link into it).
set -euo pipefail
src=$(realpath "$1")
shift
layers=("$@")
declare -A rank
for ((i = 0; i < ${#layers[@]}; i++)); do
  rank[${layers[i]}]=$i
done

# The file an include of a file names, as the compiler looks for it: the quoted form beside the
# file first, then on the include path (the source root, the only one); the angle form only on
# the include path. A header found nowhere (generated, or missing) counts where its path points.
# Sets cand.
candidate() { # FILE FORM PATH
  local dir=${1%/*}
  if [ "$2" = '"' ] && { [ -e "$dir/$3" ] || [[ $3 == ../* || $3 == ./* ]]; }; then
    cand=$dir/$3
  else
    cand=$src/$3
  fi
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]+)[>"]'
status=0
for ((i = 0; i < ${#layers[@]}; i++)); do
  dir=$src/${layers[i]}
  [ -d "$dir" ] || continue
  sites=()
  paths=()
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    text=${rest#*:}
    [[ $text =~ $include_re ]] || continue
    sites+=("$hit")
    candidate "$file" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    paths+=("$cand")
  done < <(grep -rnE "$include_re" "$dir" --include='*.h' --include='*.cpp' --include='*.def' || true)
  [ ${#paths[@]} -gt 0 ] || continue
  # One call resolves every path (links followed, ".." taken away).
  mapfile -t resolved < <(realpath -m -- "${paths[@]}")
  declare -A reported=()
  for ((k = 0; k < ${#sites[@]}; k++)); do
    rel=${resolved[k]#"$src"/}
    [ "$rel" != "${resolved[k]}" ] || continue  # outside the source tree
    top=${rel%%/*}
    [ "$top" != "$rel" ] || continue            # a file at the top of the tree
    if [ -n "${rank[$top]+set}" ] && [ "${rank[$top]}" -gt "$i" ]; then
      echo "${sites[k]}"
      if [ -z "${reported[$top]+set}" ]; then
        echo "layering: ${layers[i]}/ includes $top/" >&2
        reported[$top]=1
      fi
      status=1
    fi
  done
  unset reported
done
exit $status
