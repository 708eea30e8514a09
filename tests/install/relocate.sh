#!/usr/bin/env bash
# Installs the build to one prefix and checks that its pkg-config file names that prefix in plain
# paths; then moves the tree elsewhere, and builds and runs an application against the moved tree
# twice: with the flags pkg-config gives for the new prefix and with find_package(qlcan); runs the
# installed tool through the installed simulator wrapper.
# Usage: relocate.sh <build dir> <simulator dir> <package version> <interface version>
set -euo pipefail
build=$1 sim=$2 version=$3 interface=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/first" >/dev/null
pc_in() { PKG_CONFIG_PATH="$1" PKG_CONFIG_SYSTEM_LIBRARY_PATH='' PKG_CONFIG_SYSTEM_INCLUDE_PATH='' \
  pkg-config "${@:2}" qlcan; }
pcdir=$(dirname "$(find "$work/first" -name qlcan.pc)")
# What a user of the installed tree reads: the prefix itself, no path through the file's folder.
for query in "--cflags:-I$work/first/include" "--libs:-L${pcdir%/pkgconfig} -lqlcan"; do
  got=$(pc_in "$pcdir" "${query%%:*}" | sed "s/ *$//")
  [[ $got == "${query#*:}" ]] || { echo "installed qlcan.pc: ${query%%:*} gives '$got'" >&2; exit 1; }
done

mv "$work/first" "$work/moved"
prefix="$work/moved"
pcdir=$(dirname "$(find "$prefix" -name qlcan.pc)")
# The moved tree's prefix in place of the one installed; libdir and includedir follow it.
pc() { pc_in "$pcdir" --define-variable=prefix="$prefix" "$@"; }
[[ $(realpath "$(pc --variable=prefix)") == "$prefix" ]] || {
  echo "pkg-config prefix $(pc --variable=prefix), expected $prefix" >&2
  exit 1
}
[[ $(pc --modversion) == "$version" ]] || { echo "version $(pc --modversion)" >&2; exit 1; }

expect="qlcan $interface, 1 adapter(s)"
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
