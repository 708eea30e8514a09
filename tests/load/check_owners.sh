#!/usr/bin/env bash
# One owner per piece of module state: no object of the shipped library defines writable data
# that other files could name (each owner keeps its state in an anonymous namespace), and the
# shipped library carries none of the seams that the test, benchmark and fuzz builds compile in.
# The seam build is looked at too, so that the pattern is known to match what seams are called.
set -euo pipefail
library=$1 seamed=$2
shift 2
status=0
for object in "$@"; do
  # B, D, G, S: writable data with external linkage (bss, data, small data).
  shared=$(nm -C --defined-only "$object" | awk '$2 ~ /^[BDGS]$/ {$1 = ""; $2 = ""; print}')
  if [[ -n "$shared" ]]; then
    echo "$(basename "$object") shares module state:$shared" >&2
    status=1
  fi
done
pattern='qlcan::seam::'
if ! nm -C "$seamed" | grep "$pattern" >/dev/null; then
  echo "no seam found in $seamed: the pattern '$pattern' is stale" >&2
  status=1
fi
if nm -C "$library" | grep "$pattern" >&2; then
  echo "the shipped library carries seams" >&2
  status=1
fi
[[ $status == 0 ]] && echo "$# objects without shared state; no seams in $(basename "$library")"
exit $status
