#!/usr/bin/env bash
# Checks the includes of the folders of src/ against the layers:
#   port <- toolkit <- timers <- host <- db | actions <- config <- addon
# - a file includes only its own folder and the folders below it; db/ and
#   actions/ stand side by side and include neither the other;
# - only tests (*_test.cc and the test headers *_test_util.h) include the
#   test helpers of testing/, which themselves include only port/;
# - only port/ includes the operating system's headers; tests may too, and
#   <windows.h> is allowed where ODBC's headers need it before them and for
#   DllMain (the list below).
#   tests/check_layers.sh [SRC_DIR]   (default: src/ beside this script)
# Prints one line per offending include and fails when there is any.
set -euo pipefail

src="${1:-$(dirname "$0")/../src}"
if [ ! -d "$src" ]; then
  echo "check_layers: no folder $src" >&2
  exit 2
fi

declare -A rank=([port]=0 [toolkit]=1 [timers]=2 [host]=3 [db]=4 [actions]=4 [config]=5 [addon]=6)

# Operating-system headers, outside port/ for tests only.
os_header='^(unistd\.h|fcntl\.h|sys/.*|io\.h|share\.h|pthread\.h|dlfcn\.h|dirent\.h|poll\.h|windows\.h)$'
# file:header pairs allowed all the same, each with its reason.
declare -A allowed=(
  # ODBC's headers on Windows use its types without including it.
  [db/odbc_api.h:windows.h]=1
  # DllMain and its types.
  [addon/exports.cc:windows.h]=1
)

include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^>"]+)[>"]'

failures=0
fail() {
  echo "$1: $2"
  failures=$((failures + 1))
}

is_test() {
  case "$1" in
    *_test.cc | *_test_util.h) return 0 ;;
    *) return 1 ;;
  esac
}

while IFS= read -r -d '' path; do
  rel="${path#"$src"/}"
  folder="${rel%%/*}"
  [ "$folder" = "$rel" ] && continue
  if [ "$folder" != testing ] && [ -z "${rank[$folder]+x}" ]; then
    continue
  fi
  lineno=0
  while IFS= read -r line || [ -n "$line" ]; do
    lineno=$((lineno + 1))
    [[ "$line" =~ $include_line ]] || continue
    kind="${BASH_REMATCH[1]}"
    target="${BASH_REMATCH[2]}"
    where="$rel:$lineno"
    if [ "$kind" = '<' ]; then
      if [ "$folder" != port ] && [ "$folder" != testing ] && ! is_test "$rel" &&
        [[ "$target" =~ $os_header ]] && [ -z "${allowed[$rel:$target]+x}" ]; then
        fail "$where" "operating-system header <$target> outside port/"
      fi
      continue
    fi
    other="${target%%/*}"
    [ "$other" = "$target" ] && continue
    [ "$other" = "$folder" ] && continue
    if [ "$other" = testing ]; then
      if [ "$folder" != testing ] && ! is_test "$rel"; then
        fail "$where" "library file includes the test helpers \"$target\""
      fi
      continue
    fi
    [ -z "${rank[$other]+x}" ] && continue
    if [ "$folder" = testing ]; then
      [ "$other" = port ] || fail "$where" "test helpers include \"$target\" (port/ only)"
      continue
    fi
    if [ "${rank[$other]}" -gt "${rank[$folder]}" ]; then
      fail "$where" "$folder/ includes \"$target\" from $other/, a layer above it"
    elif [ "${rank[$other]}" -eq "${rank[$folder]}" ]; then
      fail "$where" "$folder/ includes \"$target\" from $other/, which stands beside it"
    fi
  done <"$path"
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cc' \) -print0 | sort -z)

if [ "$failures" -gt 0 ]; then
  echo "check_layers: $failures include(s) against the layers"
  exit 1
fi
echo "check_layers: the includes follow the layers"
