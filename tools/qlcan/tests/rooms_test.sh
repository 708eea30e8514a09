#!/usr/bin/env bash
# The room check passes on the tool's sources, and fails on a copy of them with one include that
# the build would let through ("../" into a room formats may not use) and one it would not notice
# in a pure room (a system header).
set -euo pipefail
check=$1
src=$2
"$check" "$src"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$src" "$work/src"
sed -i '1a #include "../receive/receive_loop.h"' "$work/src/formats/numbers.cpp"
sed -i '1a #include <unistd.h>' "$work/src/formats/filter.cpp"
if "$check" "$work/src" >"$work/out"; then
  echo "the check passed a planted include"; cat "$work/out"; exit 1
fi
grep -q 'formats/numbers.cpp:2: formats includes "../receive/receive_loop.h", a header of receive' "$work/out"
grep -q 'formats/filter.cpp:2: formats includes <unistd.h>; formats may use the standard library' "$work/out"
echo "the planted includes were refused"
