#!/usr/bin/env bash
# Runs a command and checks its exit code and what it wrote:
#   expect.sh CODE STDOUT_REGEX STDERR_REGEX command [args...]
# The regular expressions (bash ERE) must match the whole output; a failing command must leave
# exactly one line on standard error.
set -u
code=$1 outPattern=$2 errPattern=$3
shift 3
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err"
got=$?
stdout=$(cat "$out") stderr=$(cat "$err")
fail=0
if [[ $got -ne $code ]]; then
  echo "exit code $got, expected $code"
  fail=1
fi
if ! [[ $stdout =~ ^${outPattern}$ ]]; then
  echo "standard output does not match /$outPattern/"
  fail=1
fi
if ! [[ $stderr =~ ^${errPattern}$ ]]; then
  echo "standard error does not match /$errPattern/"
  fail=1
fi
if [[ $code -ne 0 && $(wc -l <"$err") -ne 1 ]]; then
  echo "standard error holds $(wc -l <"$err") lines, expected one"
  fail=1
fi
if [[ $fail -ne 0 ]]; then
  echo "--- command: $*"
  echo "--- standard output:"; cat "$out"
  echo "--- standard error:"; cat "$err"
fi
exit $fail
