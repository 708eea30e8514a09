#!/usr/bin/env bash
# The library exports exactly the names of the export list, and nothing else.
set -euo pipefail
library=$1 list=$2
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWw]$/ {print $3}' | sort)
expected=$(sort "$list")
if [[ "$actual" != "$expected" ]]; then
  diff <(echo "$expected") <(echo "$actual") || true
  echo "export table differs from the export list" >&2
  exit 1
fi
echo "$(wc -l <<<"$actual") exports, as listed"
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" == libqlcan.so.1 ]] || { echo "SONAME is '$soname'" >&2; exit 1; }
needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
grep -qx libftd2xx.so <<<"$needed" || { echo "libftd2xx.so is not a needed library" >&2; exit 1; }
if readelf -d "$library" | grep -qE 'R(UN)?PATH'; then echo "library carries an RPATH" >&2; exit 1; fi
echo "SONAME $soname, needs libftd2xx.so, no RPATH"
