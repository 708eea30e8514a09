#!/usr/bin/env bash
# `qlcan slcan` as its own process: it prints the terminal's path, links it, answers on it, and
# ends on SIGINT (exit 0) or when the adapter is unplugged (exit 1, QLSIM_UNPLUG_MS), removing the
# link either way.   slcan_process.sh QLCAN_BINARY
set -u
tool=$1
dir=$(mktemp -d)
trap 'kill -KILL $pid 2>/dev/null; rm -rf "$dir"' EXIT
pid=0
fail() {
  echo "$*"
  cat "$dir/err" 2>/dev/null
  exit 1
}

start() {
  "$tool" slcan --link "$dir/tty" >"$dir/out" 2>"$dir/err" &
  pid=$!
  for _ in $(seq 200); do
    [[ -L $dir/tty && -s $dir/out ]] && break
    sleep 0.05
  done
  local path
  path=$(head -n 1 "$dir/out")
  [[ $path =~ ^/dev/pts/[0-9]+$ ]] || fail "standard output: '$path'"
  [[ $(readlink "$dir/tty") == "$path" ]] || fail "the link does not point to $path"
  exec 3<>"$dir/tty"
  printf 'N\r' >&3
  local answer
  answer=$(timeout 3 head -c 6 <&3 | od -An -c | tr -d ' ')
  [[ $answer == 'N0001\r' ]] || fail "N answered '$answer'"
}

ended() {  # waits up to $1 tenths of a second for the bridge to end; sets code
  for _ in $(seq "$1"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "still running"
  wait "$pid"
  code=$?
  exec 3>&-
  [[ -L $dir/tty ]] && fail "the link outlived the bridge"
  return 0
}

start
kill -INT "$pid"
ended 50
[[ $code -eq 0 ]] || fail "exit code $code after SIGINT"

QLSIM_UNPLUG_MS=2500 start
ended 100
[[ $code -eq 1 ]] || fail "exit code $code after the unplug"
grep -q "adapter QL000001 stopped answering" "$dir/err" || fail "no unplug message"
exit 0
