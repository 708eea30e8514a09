#!/usr/bin/env bash
# Runs the top-level README's examples as written: the first C program, built and run against the
# simulator, and every line of the command-line block, in a scratch folder that sees the source
# tree's tools/ and the build tree as build/:
#   readme_test.sh SOURCE_DIR BUILD_DIR C_COMPILER [FLAGS]
# FLAGS are what the build's kind needs on top of the README's command (the sanitizers).
set -u
source=$1 build=$2 cc=$3 flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$build" "$work/build"
ln -s "$source/tools" "$work/tools"
ln -s "$source/include" "$work/include"
ln -s "$source/sim" "$work/sim"
cd "$work" || exit 1
fail=0

# The block after a heading, up to its closing fence.
block() {
  awk -v heading="$1" -v fence="$2" '
    $0 == heading { found = 1; next }
    found && !inside && $0 == fence { inside = 1; next }
    inside && $0 == "```" { exit }
    inside { print }' "$source/README.md"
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
      # terminal (a plain background job ignores it).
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
exit $fail
