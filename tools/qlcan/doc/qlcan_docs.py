"""Writes the man page qlcan(1) and the bash completion of qlcan from the built tool's own help
texts (`qlcan --help`, `qlcan COMMAND --help`, ...), so that both always describe the commands and
options the tool has.

Usage: qlcan_docs.py <qlcan program> <output folder>
Writes qlcan.1, qlcan.1.gz (compressed for installing, reproducibly) and qlcan.bash.
"""

from __future__ import annotations

import gzip
import pathlib
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

HELP_TEXT = "Print this help message and exit"  # the help flag's text: it marks the column
SECTIONS = ("Positionals:", "Options:", "Subcommands:")


@dataclass
class Option:
    names: List[str]  # "-h", "--help"
    value: Optional[str]  # the value's type name ("FILE", "N"), None for a flag
    text: str  # the whole name column as the help shows it
    description: str


@dataclass
class Command:
    path: List[str]  # [] for the tool, ["identity", "set"] for a sub-command
    description: str
    usage: str
    positionals: List[Tuple[str, Optional[str], str, str]] = field(default_factory=list)
    options: List[Option] = field(default_factory=list)
    subcommands: List[Tuple[str, str]] = field(default_factory=list)
    children: List["Command"] = field(default_factory=list)


def entries(lines: List[str], column: int) -> List[Tuple[str, str]]:
    """The (name column, description) pairs of one help section. A description starts at
    `column`; after a name as wide as the column or wider it starts on the next line, and a
    description of several lines goes on in lines indented to the column."""
    pad = " " * column
    result: List[Tuple[str, str]] = []
    i = 0
    while i < len(lines):
        line = lines[i]
        following = lines[i + 1] if i + 1 < len(lines) else ""
        if line.startswith(pad):
            if not result:
                raise SystemExit(f"qlcan_docs: description without a name: {line!r}")
            name, text = result[-1]
            result[-1] = (name, (text + " " + line.strip()).strip())
        elif len(line) >= column and line[column - 2] != " " and following.startswith(pad):
            result.append((line.strip(), ""))  # a wide name; its description follows
        else:
            result.append((line[:column].strip(), line[column:].strip()))
        i += 1
    return result


def parse_option(text: str, description: str) -> Option:
    names, _, rest = text.partition(" ")
    value = rest.split(" ", 1)[0] if rest else None
    if value is not None and (value in ("REQUIRED", "...") or value.startswith(("(", "Needs:", "Excludes:"))):
        value = None
    if value is not None:
        value = value.split("=", 1)[0]
    return Option(names.split(","), value, text, description)


def parse_help(path: List[str], text: str) -> Command:
    lines = text.rstrip("\n").split("\n")
    usage_at = next(i for i, line in enumerate(lines) if line.startswith("Usage: "))
    command = Command(path, " ".join(l.strip() for l in lines[:usage_at]).strip(),
                      lines[usage_at][len("Usage: "):].strip())
    column = next((line.index(HELP_TEXT) for line in lines if line.endswith(HELP_TEXT)), 30)
    sections: Dict[str, List[str]] = {}
    current: Optional[str] = None
    for line in lines[usage_at + 1:]:
        if line in SECTIONS:
            current = line
            sections[current] = []
        elif not line.strip():
            current = None
        elif current is not None:
            sections[current].append(line)
    for name, description in entries(sections.get("Positionals:", []), column):
        label, _, rest = name.partition(" ")
        value = rest.split(" ", 1)[0] if rest else None
        command.positionals.append((label, value, name, description))
    for name, description in entries(sections.get("Options:", []), column):
        command.options.append(parse_option(name, description))
    for name, description in entries(sections.get("Subcommands:", []), column):
        command.subcommands.append((name.split(" ", 1)[0], description))
    return command


def run(program: str, args: List[str]) -> str:
    done = subprocess.run([program, *args], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise SystemExit(f"qlcan_docs: {program} {' '.join(args)} exited {done.returncode}: "
                         f"{done.stderr.strip()}")
    return done.stdout


def load(program: str, path: List[str]) -> Command:
    command = parse_help(path, run(program, [*path, "--help"]))
    for name, _ in command.subcommands:
        command.children.append(load(program, [*path, name]))
    return command


def walk(command: Command):
    yield command
    for child in command.children:
        yield from walk(child)


# ---- The man page -------------------------------------------------------------------------------

def roff(text: str) -> str:
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def option_item(text: str, description: str) -> List[str]:
    names, _, rest = text.partition(" ")
    head = ", ".join(f"\\fB{roff(n)}\\fR" for n in names.split(","))
    if rest:
        head += " \\fI" + roff(rest) + "\\fR"
    return [".TP", head, roff(description)]


def man_page(tool: Command, version: str) -> str:
    out = [
        f'.TH QLCAN 1 "" "{roff(version)}" "User Commands"',
        ".SH NAME",
        "qlcan \\- " + roff(tool.description.rstrip(".").replace("Command-line", "command-line")),
        ".SH SYNOPSIS",
        ".B qlcan",
        "[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fICOMMAND OPTIONS\\fR]",
        ".SH DESCRIPTION",
        roff(tool.description),
        "It reaches the adapter through the qlcan library, which needs the USB chip vendor's D2XX",
        "driver (\\fIlibftd2xx.so\\fR); the driver is installed separately.",
        "Without an adapter,",
        ".BR qlcan\\-sim (1)",
        "runs the tool against the simulated adapter.",
        ".PP",
        "Options of the tool are also accepted after the command.",
        ".SH OPTIONS",
    ]
    for option in tool.options:
        out += option_item(option.text, option.description)
    out.append(".SH COMMANDS")
    for command in walk(tool):
        if not command.path:
            continue
        out += [f'.SS "{roff(command.usage)}"', roff(command.description)]
        if command.subcommands:
            out += [".PP", "Commands: " + ", ".join(
                f"\\fB{roff(' '.join(command.path + [name]))}\\fR" for name, _ in command.subcommands) + "."]
        for label, _, text, description in command.positionals:
            out += [".TP", f"\\fI{roff(text)}\\fR", roff(description)]
        for option in command.options:
            if option.names != ["-h", "--help"]:
                out += option_item(option.text, option.description)
    out += [
        ".SH EXIT STATUS",
        ".TP", "0", "done",
        ".TP", "1", "the operation failed (no adapter, no answer, a refused image, ...)",
        ".TP", "2", "usage error: the command line was refused",
        ".SH SEE ALSO",
        ".BR qlcan\\-sim (1)",
        "",
    ]
    return "\n".join(out)


# ---- The bash completion ------------------------------------------------------------------------

def completion(tool: Command) -> str:
    commands, options, values, positionals = [], [], [], []
    inherited: List[Option] = []

    def visit(command: Command, above: List[Option]) -> None:
        key = " ".join(command.path)
        here = above + command.options
        names = sorted({n for option in here for n in option.names})
        commands.append(f'    "{key}") echo "{" ".join(n for n, _ in command.subcommands)}" ;;')
        options.append(f'    "{key}") echo "{" ".join(names)}" ;;')
        for option in here:
            if option.value:
                for n in option.names:
                    values.append(f'    "{key}|{n}") echo "{option.value}" ;;')
        if command.positionals:
            positionals.append(f'    "{key}") echo "{command.positionals[0][1] or "-"}" ;;')
        for child in command.children:
            visit(child, here)

    visit(tool, inherited)
    return f"""# bash completion of qlcan, generated from the tool's help texts.

_qlcan_commands() {{
  case "$1" in
{chr(10).join(commands)}
  esac
}}

_qlcan_options() {{
  case "$1" in
{chr(10).join(options)}
  esac
}}

# The type name of the value an option takes in a command ("FILE", "N"); nothing for a flag.
_qlcan_value() {{
  case "$1|$2" in
{chr(10).join(values)}
  esac
}}

_qlcan_positional() {{
  case "$1" in
{chr(10).join(positionals)}
  esac
}}

_qlcan() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} path="" word kind i
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${{COMP_WORDS[i]}}
    if [[ $word == -* ]]; then
      [[ $word != *=* && -n $(_qlcan_value "$path" "$word") ]] && ((i++))
      continue
    fi
    if [[ " $(_qlcan_commands "$path") " == *" $word "* ]]; then
      path=${{path:+$path }}$word
    elif [[ -z $(_qlcan_positional "$path") ]]; then
      return 0  # a word the tool would refuse: nothing to offer after it
    fi
  done
  if ((COMP_CWORD > 1)); then
    kind=$(_qlcan_value "$path" "${{COMP_WORDS[COMP_CWORD - 1]}}")
    if [[ -n $kind ]]; then
      [[ $kind == FILE ]] && mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
    fi
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_qlcan_options "$path")" -- "$cur")
    return 0
  fi
  local commands
  commands=$(_qlcan_commands "$path")
  if [[ -n $commands ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
  elif [[ $(_qlcan_positional "$path") == FILE ]]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
  return 0
}}
complete -o filenames -F _qlcan qlcan
"""


def main() -> None:
    program, out = sys.argv[1], pathlib.Path(sys.argv[2])
    out.mkdir(parents=True, exist_ok=True)
    tool = load(program, [])
    version = run(program, ["--version"]).split("(")[0].strip()  # "qlcan 1.10"
    page = man_page(tool, version)
    (out / "qlcan.1").write_text(page)
    with open(out / "qlcan.1.gz", "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as gz:
            gz.write(page.encode())
    (out / "qlcan.bash").write_text(completion(tool))


if __name__ == "__main__":
    main()
