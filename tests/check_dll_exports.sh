#!/usr/bin/env bash
# Checks octdb.dll: its export table holds exactly the five functions under
# their plain (undecorated) names, and it imports only DLLs of the system
# (the C++ run time and the threads library are linked in).
#   check_dll_exports.sh <objdump> <octdb.dll>
set -euo pipefail
objdump="$1"
dll="$2"
dump="$("$objdump" -p "$dll")"
exports="$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)"
imports="$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | sort -f)"
echo "exports:"; printf '  %s\n' $exports
echo "imports:"; printf '  %s\n' $imports
status=0
expected=$'OCTAddTask\nOCTFireTrigger\nOCTInitialize\nOCTRemoveTask\nOCTTerminate'
if [ "$exports" != "$expected" ]; then
  echo "the export table of $dll is not exactly the five functions" >&2
  status=1
fi
for d in $imports; do
  case "$(printf '%s' "$d" | tr '[:upper:]' '[:lower:]')" in
    kernel32.dll|msvcrt.dll|odbc32.dll|oleaut32.dll|ole32.dll|user32.dll|advapi32.dll) ;;
    *) echo "$dll imports $d, which is not a system DLL" >&2; status=1 ;;
  esac
done
exit $status
