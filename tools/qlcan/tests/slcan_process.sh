#!/usr/bin/env bash
# `qlcan slcan` as its own process: it prints the terminal's path, links it, answers on it, and
# ends on SIGINT (exit 0) or when the adapter is unplugged (exit 1, QLSIM_UNPLUG_MS), removing the
# link either way; can-utils' slcand opens the link the README's recipe makes.
#   slcan_process.sh QLCAN_BINARY
set -u
tool=$1
dir=$(mktemp -d)
link=$dir/tty
devlink=""
trap 'kill -KILL $pid 2>/dev/null; rm -rf "$dir"; [[ -n $devlink && -L $devlink ]] && rm -f "$devlink"' EXIT
pid=0
fail() {
  echo "$*"
  cat "$dir/err" 2>/dev/null
  exit 1
}

launch() {
  "$tool" slcan --link "$link" >"$dir/out" 2>"$dir/err" &
  pid=$!
  for _ in $(seq 200); do
    [[ -L $link && -s $dir/out ]] && break
    sleep 0.05
  done
  local path
  path=$(head -n 1 "$dir/out")
  [[ $path =~ ^/dev/pts/[0-9]+$ ]] || fail "standard output: '$path'"
  [[ $(readlink "$link") == "$path" ]] || fail "the link does not point to $path"
}

# Bytes from the terminal (one unless given), as od shows them ('\r', '\a'); what came within
# 10 s: the first answers wait for the adapter's open.
read_answer() {
  timeout 10 head -c "${1:-1}" <&3 | od -An -c | tr -d ' '
}

start() {
  launch
  exec 3<>"$link"
  printf 'N\r' >&3
  local answer
  answer=$(read_answer 6)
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
  [[ -L $link ]] && fail "the link outlived the bridge"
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

# The README's slcand recipe: slcand opens /dev/ followed by the name it is given, so the link is
# made in /dev. Without the kernel's slcan line discipline slcand stops when it attaches it
# (TIOCSETD), after it opened the terminal and wrote C, S6 and O. Where the line discipline could
# load, slcand would make a real network interface: the check runs only as root, with slcand,
# where it cannot.
if command -v slcand >/dev/null && [[ -w /dev && ! -e /sys/module/slcan ]] &&
   ! compgen -G "/lib/modules/$(uname -r)/kernel/drivers/net/can/slcan*" >/dev/null; then
  name=ttyQLtest$$
  devlink=/dev/$name
  link=$devlink
  launch  # at once: slcand comes right after, as in the recipe
  said=$(timeout 10 slcand -o -c -s6 -F "$name" qlcantest0 2>&1)
  [[ $said == *"failed to open"* ]] && fail "slcand could not open $devlink: $said"
  [[ $said == *TIOCSETD* ]] || fail "slcand said: $said"
  exec 3<>"$link"
  answers=$(read_answer 3)
  [[ $answers == '\r\r\r' ]] || fail "slcand's C, S6 and O were answered '$answers'"
  printf 'O\r' >&3
  answer=$(read_answer)
  [[ $answer == '\a' ]] || fail "after slcand's O a second O was answered '$answer', not refused"
  kill -INT "$pid"
  ended 50
  [[ $code -eq 0 ]] || fail "exit code $code after SIGINT"
else
  echo "slcand recipe not checked: it needs root, can-utils' slcand and no slcan line discipline"
fi
exit 0
