#!/usr/bin/env bash
# Usage: include_check.sh SOURCE_DIR LAYER... (lowest first). Fails when a folder includes a
# header of a folder after it, in whatever form the include names it: its path from the source
# root ("x/y.h" or <x/y.h>), a relative path ("../x/y.h"), or a plain name that the include
# search finds in a later folder (a "y.h" beside the file that is a link into it).
#
# It also holds two naming conventions, in the product folders and in tests, fuzz, bench and
# tools: a header "*_internal.h" is included only from its own folder (and its subfolders) and
# from the tests of its top folder (tests/<top>/); a header "*_test_seams.h" only from tests,
# fuzz and bench, and from the .cpp file that defines what it declares.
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

# Whether FILE defines at the top level a function or a variable that the seam header SEAM
# declares: the seam's own .cpp file.
declare -A seam_names=()
defines_seam() { # FILE SEAM
  local names
  if [ -z "${seam_names[$2]+set}" ]; then
    # Functions: a name right before "(" (not a type spelled before a function pointer's "(*");
    # variables: the name an extern declaration ends with.
    names=$( { grep -vE '^[[:space:]]*(//|#)' "$2" 2>/dev/null || true; } |
      { grep -oE '[A-Za-z_][A-Za-z0-9_]*\(|^extern[^(]*[^A-Za-z0-9_(][A-Za-z_][A-Za-z0-9_]*[[:space:]]*;' || true; } |
      sed -E 's/^extern.*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[[:space:]]*;$/\1/; s/\($//' |
      { grep -vxE 'void|bool|char|int|short|long|float|double|unsigned|signed|auto|decltype|sizeof|alignof|noexcept|operator|const' || true; } |
      sort -u | paste -sd'|' -)
    seam_names[$2]=$names
  fi
  names=${seam_names[$2]}
  [ -n "$names" ] && [[ $1 == *.cpp ]] || return 1
  # Top-level lines that are neither extern nor end like a declaration or a call, "...);".
  { grep -E '^[^[:space:]#/}]' "$1" 2>/dev/null || true; } |
    { grep -vE '^extern[[:space:]]|\)[[:space:]]*(const|noexcept)?[[:space:]]*;[[:space:]]*$' || true; } |
    grep -qE "(^|[^A-Za-z0-9_])($names)[[:space:]]*(\(|=|\{|\[|;)"
}

# Checks the include at SITE (file:line:text) of the header at REL (from the source root) by
# the FILE at FREL against the two conventions; prints the site and a reason, returns 1 when
# it breaks one.
convention() { # SITE FREL REL FILE
  local base=${3##*/} hdir=${3%/*} fdir=${2%/*}
  case $base in
    *_internal.h)
      [[ $fdir == "$hdir" || $fdir == "$hdir"/* || $fdir == tests/"${hdir%%/*}" ||
        $fdir == tests/"${hdir%%/*}"/* ]] && return 0
      echo "$1"
      echo "layering: $2 includes $3, internal to $hdir/" >&2
      return 1
      ;;
    *_test_seams.h)
      [[ $2 == tests/* || $2 == fuzz/* || $2 == bench/* ]] && return 0
      defines_seam "$4" "$src/$3" && return 0
      echo "$1"
      echo "layering: $2 includes $3, a test seam it does not implement" >&2
      return 1
      ;;
  esac
  return 0
}

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]+)[>"]'
status=0
# The layers, then the folders that may include any layer (they get only the conventions).
folders=("${layers[@]}" tests fuzz bench tools)
for ((i = 0; i < ${#folders[@]}; i++)); do
  dir=$src/${folders[i]}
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
    file=${sites[k]%%:*}
    convention "${sites[k]}" "${file#"$src"/}" "$rel" "$file" || status=1
    if [ "$i" -lt "${#layers[@]}" ] && [ -n "${rank[$top]+set}" ] && [ "${rank[$top]}" -gt "$i" ]; then
      echo "${sites[k]}"
      if [ -z "${reported[$top]+set}" ]; then
        echo "layering: ${folders[i]}/ includes $top/" >&2
        reported[$top]=1
      fi
      status=1
    fi
  done
  unset reported
done
exit $status
