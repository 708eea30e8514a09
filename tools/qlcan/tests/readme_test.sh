#!/usr/bin/env bash
# Runs the top-level README's examples as written: the first C program, built and run against the
# simulator, and every line of the command-line block, in a scratch folder that sees the source
# tree's tools/ and the build tree as build/:
#   readme_test.sh SOURCE_DIR BUILD_DIR C_COMPILER [FLAGS]
# FLAGS are what the build's kind needs on top of the README's command (the sanitizers).
set -u
source=$1 build=$2 cc=$3 flags=${4:-}
work=$(mktemp -d)
# Only the script itself removes it: a forked copy of this shell that a signal ends before it
# runs its command (a server's job, SIGINT at once) would run this trap too.
trap 'if [[ $BASHPID == "$$" ]]; then rm -rf "$work"; fi' EXIT
ln -s "$build" "$work/build"
ln -s "$source/tools" "$work/tools"
ln -s "$source/include" "$work/include"
ln -s "$source/sim" "$work/sim"
cd "$work" || exit 1
fail=0

# The block after a heading, up to its closing fence (in the top-level README or FILE).
block() {
  awk -v heading="$1" -v fence="$2" '
    $0 == heading { found = 1; next }
    found && !inside && $0 == fence { inside = 1; next }
    inside && $0 == "```" { exit }
    inside { print }' "${3:-$source/README.md}"
}

block "## A first program" '```c' >first.c
if [[ ! -s first.c ]]; then
  echo "no C program under '## A first program'"
  exit 1
fi
# The command the README gives, with the build's C compiler.
if ! (export LD_LIBRARY_PATH=build/sim:build; "$cc" $flags -Iinclude first.c -Lbuild -lqlcan -o first &&
      ./first && QLSIM_ECHO=1 ./first >echoed.txt); then
  echo "the first C program did not build and run"
  fail=1
elif ! grep -qx '123 dlc 4 at [0-9]* ms' echoed.txt; then
  echo "the first C program did not print its echoed frame:"
  cat echoed.txt
  fail=1
fi

block '## From a terminal: `qlcan`' '```sh' >commands.sh
if [[ $(grep -c '^qlcan ' commands.sh) -lt 5 ]]; then
  echo "no qlcan commands under the terminal heading"
  exit 1
fi
# Each line in one shell, as a user types them; a command that serves until Ctrl-C must start
# serving and end cleanly on SIGINT.
while IFS= read -r line; do
  [[ -z $line ]] && continue
  case $line in
    "qlcan slcan"* | "qlcan serve"* | "qlcan monitor"*)
      # Job control gives the server a process group of its own that takes SIGINT as from a
      # terminal (a plain background job ignores it). The files are emptied here, before the job
      # starts: what the previous server printed would otherwise pass for this one's first line.
      : >server.out
      : >server.err
      set -m
      bash -c "exec ${line%%#*}" >server.out 2>server.err &
      pid=$!
      set +m
      # Serving once it said where (its first line), within 10 s.
      for _ in $(seq 100); do
        [[ -s server.out || -s server.err ]] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "'$line' ended at once:"; cat server.err; fail=1
        continue
      fi
      kill -INT -- "-$pid"
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      if kill -0 "$pid" 2>/dev/null; then
        echo "'$line' still runs 5 s after SIGINT"; kill -KILL -- "-$pid"; fail=1
      elif ! wait "$pid"; then
        echo "'$line' did not end cleanly on SIGINT:"; cat server.err; fail=1
      fi
      ;;
    *)
      if ! eval "$line" >line.out 2>line.err; then
        echo "'$line' failed:"; cat line.out line.err; fail=1
      fi
      ;;
  esac
done <commands.sh

# The tool README's way to python-can 4.1 with a log that has length suffixes, on every kind of
# line a dump logs: python-can reads every frame of the stripped log, the suffixed ones with
# their 8 bytes. The distribution's python-can lives with the system interpreter, which need not
# be first on the path.
block '#### Logs with a length suffix and python-can 4.1' '```sh' "$source/tools/qlcan/README.md" \
  >python_log.sh
cat >bus.log <<'LOG'
(1766430000.100000) qlcan0 123#DEADBEEF
(1766430000.200000) qlcan0 456#1122334455667788_C
(1766430000.300000) qlcan0 1F334455#
(1766430000.400000) qlcan0 7FF#0102030405060708_9
(1766430000.500000) qlcan0 001ABCDE#0102030405060708
LOG
if [[ $(grep -c . python_log.sh) -ne 2 ]]; then
  echo "no two-line python-can work-around in tools/qlcan/README.md"; fail=1
elif ! PATH="/usr/bin:$PATH" bash -e python_log.sh >python_log.out 2>&1; then
  echo "the python-can work-around failed:"; cat python_log.out; fail=1
else
  read_back=$(/usr/bin/python3 -c 'import can
for m in can.CanutilsLogReader("bus-python.log"):
    print(f"{m.arbitration_id:X}", m.is_extended_id, m.dlc, m.data.hex())')
  expected="123 False 4 deadbeef
456 False 8 1122334455667788
1F334455 True 0 
7FF False 8 0102030405060708
1ABCDE True 8 0102030405060708"
  if [[ $read_back != "$expected" || $(grep -c "^Timestamp:" python_log.out) -ne 5 ]]; then
    echo "python-can did not read every frame of the stripped log:"
    echo "$read_back"; cat python_log.out; fail=1
  fi
fi
exit $fail
