#!/usr/bin/env bash
# The include check against trees that break one rule each: every case adds
# one include to one file and expects check_layers.sh to pass or to fail
# naming that file. The last cases add an include to a copy of the real
# src/, so the check is seen to fail on the project's own files too.
#   tests/check_layers_test.sh
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
check="$here/check_layers.sh"
src="$here/../src"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# expected | file | include line
cases=(
  'fail|db/query.cc|#include "addon/connection_manager.h"'
  'fail|db/query.h|#include "config/config_db_parser.h"'
  'fail|db/query.cc|#include "actions/placeholder.h"'
  'fail|actions/render.h|#include "db/statement.h"'
  'fail|toolkit/list.cc|#include "timers/timer.h"'
  'fail|port/file.cc|#include "toolkit/kel_cmn_object.h"'
  'fail|host/records.cc|#include "db/connection.h"'
  'fail|config/parser.cc|#include "addon/singletons.h"'
  'pass|config/parser.cc|#include "db/statement.h"'
  'pass|config/parser.cc|#include "actions/placeholder.h"'
  'pass|addon/manager.cc|#include "config/config_db_parser.h"'
  'pass|db/query.cc|#include "host/host_interface.h"'
  'pass|db/query.cc|#include "octdb/octdb.h"'
  'fail|db/query_test.cc|#include "addon/connection_manager.h"'
  'pass|db/query_test.cc|#include "testing/odbc_util.h"'
  'pass|db/db_test_util.h|#include "testing/db_servers.h"'
  'fail|db/query.cc|#include "testing/odbc_util.h"'
  'fail|testing/fixture.cc|#include "db/connection.h"'
  'pass|testing/fixture.cc|#include "port/text.h"'
  'fail|host/records.cc|#include <unistd.h>'
  'fail|db/query.cc|#  include <sys/stat.h>'
  'fail|actions/render.cc|#include <pthread.h>'
  'fail|toolkit/thread.cc|#include <windows.h>'
  'fail|addon/manager.cc|#include <dlfcn.h>'
  'fail|db/connection.h|#include <windows.h>'
  'pass|db/odbc_api.h|#include <windows.h>'
  'pass|addon/exports.cc|#include <windows.h>'
  'pass|port/file_posix.cc|#include <fcntl.h>'
  'pass|db/query_test.cc|#include <sys/socket.h>'
  'pass|host/records.cc|#include <cstdio>'
  'real|db/statement.cc|#include "addon/connection_manager.h"'
  'real|actions/placeholder.cc|#include "db/statement.h"'
  'real|db/helper.cc|#include <unistd.h>'
)

failed=0
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r expected file line <<<"$c"
  n=$((n + 1))
  tree="$work/case$n"
  if [ "$expected" = real ]; then
    cp -r "$src" "$tree"
    expected=fail
  else
    mkdir -p "$tree"
  fi
  mkdir -p "$tree/$(dirname "$file")"
  printf '%s\n' "$line" >>"$tree/$file"
  rc=0
  out="$("$check" "$tree" 2>&1)" || rc=$?
  if [ "$expected" = pass ] && [ "$rc" -ne 0 ]; then
    echo "FAIL: $file with '$line' should pass, the check said:"
    echo "$out"
    failed=$((failed + 1))
  elif [ "$expected" = fail ] && { [ "$rc" -ne 1 ] || ! grep -q "^$file:" <<<"$out"; }; then
    echo "FAIL: $file with '$line' should fail naming $file, the check said (exit $rc):"
    echo "$out"
    failed=$((failed + 1))
  elif [ "$expected" = fail ] && [ "$(grep -c . <<<"$out")" -ne 2 ]; then
    echo "FAIL: $file with '$line' should be the only offence, the check said:"
    echo "$out"
    failed=$((failed + 1))
  fi
done

echo "$((n - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
