#!/usr/bin/env bash
# Starts a command, sends it SIGINT (Ctrl-C) after SECONDS and checks that it ends at once with
# exit code 0 and nothing on standard error:  interrupt.sh SECONDS command [args...]
set -u
seconds=$1
shift
err=$(mktemp)
trap 'rm -f "$err"' EXIT
"$@" >/dev/null 2>"$err" &
pid=$!
sleep "$seconds"
kill -INT "$pid"
for _ in $(seq 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "still running 5 s after SIGINT"
  kill -KILL "$pid"
  exit 1
fi
wait "$pid"
got=$?
if [[ $got -ne 0 || -s $err ]]; then
  echo "exit code $got, standard error:"
  cat "$err"
  exit 1
fi
