#!/usr/bin/env bash
# The stripped qlcan.dll is smaller than a limit in bytes.
set -euo pipefail
strip=$1 dll=$2 limit=$3
copy=$(mktemp)
trap 'rm -f "$copy"' EXIT
"$strip" -o "$copy" "$dll"
size=$(stat -c %s "$copy")
echo "stripped $(basename "$dll"): $size bytes (limit: under $limit)"
((size < limit))
