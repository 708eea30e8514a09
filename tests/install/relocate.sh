#!/usr/bin/env bash
# Installs the build to one prefix, moves the tree elsewhere, and builds and runs an application
# against the moved tree twice: with the flags pkg-config gives and with find_package(qlcan);
# runs the installed tool through the installed simulator wrapper.
# Usage: relocate.sh <build dir> <simulator dir> <expected version>
set -euo pipefail
build=$1 sim=$2 version=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/moved"
prefix="$work/moved"
pcdir=$(dirname "$(find "$prefix" -name qlcan.pc)")

# No prefix of the build machine may be left in the file.
if grep -n "$work/first\|/usr/local" "$pcdir/qlcan.pc"; then
  echo "qlcan.pc names a fixed prefix" >&2
  exit 1
fi
pc() { PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_SYSTEM_LIBRARY_PATH='' PKG_CONFIG_SYSTEM_INCLUDE_PATH='' \
  pkg-config "$@" qlcan; }
[[ $(realpath "$(pc --variable=prefix)") == "$prefix" ]] || {
  echo "pkg-config prefix $(pc --variable=prefix), expected $prefix" >&2
  exit 1
}
[[ $(pc --modversion) == "$version" ]] || { echo "version $(pc --modversion)" >&2; exit 1; }

expect="qlcan $version, 1 adapter(s)"
run() {
  local got
  got=$(LD_LIBRARY_PATH="$(pc --variable=libdir):$sim" "$@")
  [[ $got == "$expect" ]] || { echo "$*: '$got', expected '$expect'" >&2; exit 1; }
}

# shellcheck disable=SC2046
cc -o "$work/pc-consumer" "$here/consumer/main.c" $(pc --cflags --libs) -Wl,-rpath-link,"$sim"
run "$work/pc-consumer"

cmake -S "$here/consumer" -B "$work/cm" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
run "$work/cm/consumer"
# The simulator's wrapper finds the simulator relative to itself; the library is found through
# the loader's path, as the moved prefix is on no default one.
got=$(LD_LIBRARY_PATH="$(pc --variable=libdir)" "$prefix/bin/qlcan-sim" "$prefix/bin/qlcan" list)
[[ $got == "0 QL000001" ]] || { echo "qlcan-sim qlcan list in the moved tree: '$got'" >&2; exit 1; }
echo "pkg-config, find_package and qlcan-sim follow the moved prefix $prefix"
