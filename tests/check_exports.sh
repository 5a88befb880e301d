#!/usr/bin/env bash
# Checks that the shared library defines exactly the five exports in its
# dynamic symbol table.
set -euo pipefail
lib="$1"
expected=$'OCTAddTask\nOCTFireTrigger\nOCTInitialize\nOCTRemoveTask\nOCTTerminate'
actual="$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort)"
echo "$actual"
if [ "$actual" != "$expected" ]; then
  echo "unexpected dynamic symbols in $lib" >&2
  exit 1
fi
