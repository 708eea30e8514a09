#!/usr/bin/env bash
# qlcan.dll exports exactly the names of the export list, undecorated, and imports only system
# DLLs: the runtimes are linked in and Ftd2xx.dll is loaded at start-up, not imported.
set -euo pipefail
objdump=$1 dll=$2 list=$3
dump=$("$objdump" -p "$dll")
actual=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
         sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
expected=$(sort "$list")
if [[ "$actual" != "$expected" ]]; then
  diff <(echo "$expected") <(echo "$actual") || true
  echo "export table differs from the export list" >&2
  exit 1
fi
echo "$(wc -l <<<"$actual") exports, as listed, none decorated"
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | sort -f)
unexpected=$(grep -viE '^(kernel32|msvcrt)\.dll$' <<<"$imports" || true)
if [[ -n "$unexpected" ]]; then
  echo "imports DLLs beside the system ones: $unexpected" >&2
  exit 1
fi
echo "imports only:" $imports
