#!/usr/bin/env bash
# The generated man page and bash completion against the built tool:
#   docs_test.sh <qlcan program> <folder with qlcan.1 and qlcan.bash>
# The man page renders without warnings and has a section for every command the tool's help
# lists; the completion offers the tool's commands and each command's options and values.
set -u
tool=$1 docs=$2
fail=0
check() {  # check NAME GOT EXPECTED
  if [[ $2 != "$3" ]]; then
    echo "$1: got '$2', expected '$3'"
    fail=1
  fi
}

# Commands as the tool's help lists them (the entries under "Subcommands:").
subcommands() {
  "$tool" "$@" --help | awk '/^Subcommands:/ { on = 1; next } /^$/ { on = 0 } on { print $1 }'
}
top=$(subcommands | xargs)
[[ -n $top ]] || { echo "the tool's help lists no commands"; exit 1; }

warnings=$(man --warnings -l -Tutf8 "$docs/qlcan.1" 2>&1 >/dev/null)
check "man page warnings" "$warnings" ""
page=$(MANWIDTH=200 man -l -Tutf8 "$docs/qlcan.1" 2>/dev/null | col -b)
for command in $top; do
  for sub in "" $(subcommands "$command"); do
    grep -q "^   qlcan $command${sub:+ $sub} \[OPTIONS\]" <<<"$page" ||
      { echo "man page: no section for 'qlcan $command${sub:+ $sub}'"; fail=1; }
  done
done
grep -q -- "--serial SN" <<<"$page" || { echo "man page: no --serial SN"; fail=1; }
version=$("$tool" --version | cut -d' ' -f1-2)
grep -q "$version" <<<"$page" || { echo "man page: no '$version'"; fail=1; }

# Completion: words typed so far (the last one being completed) -> the offers.
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
touch "$files/image.hex" "$files/idle.log"
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _qlcan
           printf "%s\n" "${COMPREPLY[@]}" | sort | xargs' _ "$docs/qlcan.bash" "$@"
}
check "commands" "$(complete_words qlcan "")" "$(tr ' ' '\n' <<<"$top" | sort | xargs)"
check "a command's commands" "$(complete_words qlcan identity s)" "set show"
check "past a global option's value" "$(complete_words qlcan --serial QL000001 config "")" \
  "get set stream"
check "a command's options" "$(complete_words qlcan dump --c)" "--count"
check "global options after the command" "$(complete_words qlcan info --j)" "--json"
check "an option's value is not completed as a command" "$(complete_words qlcan --serial "")" ""
check "a file value" "$(complete_words qlcan dump --log "$files/id")" "$files/idle.log"
check "a file argument" "$(complete_words qlcan flash "$files/im")" "$files/image.hex"
check "an unknown command" "$(complete_words qlcan nothing "")" ""
check "the internal worker is no command to offer" "$(complete_words qlcan serv)" "serve"
check "the bit-rate option" "$(complete_words qlcan send --bit)" "--bitrate"
exit $fail
