"""The bit-rate table: which CAN set-up value selects which bit rate.

The library takes the adapter firmware's 32-bit set-up value, whose meaning is the firmware's;
the table (shared with the ``qlcan`` tool) maps bit rates to those values. A table file holds one
entry per line, ``RATE = VALUE``: RATE in bits per second, decimal digits with an optional
suffix ``k`` (x1000) or ``M`` (x1000000); VALUE decimal or ``0x`` hexadecimal, at most
0xFFFFFFFF. ``#`` starts a comment; blank lines are ignored.

Files searched, in this order (a rate takes its value from the first that has it):
``$QLCAN_BITRATES`` (when set, it must be readable), ``${XDG_CONFIG_HOME:-$HOME/.config}/qlcan/
bitrates``, ``/etc/qlcan/bitrates``; missing files are skipped.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import Dict, List, Mapping, Optional, Tuple

from .errors import BitrateTableError

ENV_VAR = "QLCAN_BITRATES"
SYSTEM_FILE = "/etc/qlcan/bitrates"
MAX_VALUE = 0xFFFFFFFF
#: Bit rates above this are refused (the table's rates are 32-bit numbers, as the tool's).
MAX_RATE = 0xFFFFFFFF

_RATE = re.compile(r"([0-9]+)([kM]?)\Z")
_VALUE = re.compile(r"(?:0x([0-9A-Fa-f]+)|([0-9]+))\Z")
_SCALE = {"": 1, "k": 1000, "M": 1000000}


def parse_rate(text: str) -> Optional[int]:
    """The bit rate ``text`` names (``"500000"``, ``"500k"``, ``"1M"``), or ``None`` when it
    names none (a fraction, another suffix, zero, more than 32 bits)."""
    match = _RATE.match(text)
    if match is None:
        return None
    rate = int(match.group(1)) * _SCALE[match.group(2)]
    return rate if 0 < rate <= MAX_RATE else None


def _value(text: str) -> Optional[int]:
    match = _VALUE.match(text)
    if match is None:
        return None
    hex_digits, decimal = match.groups()
    value = int(hex_digits, 16) if hex_digits is not None else int(decimal)
    return value if value <= MAX_VALUE else None


@dataclass(frozen=True)
class Entry:
    """One entry of the table in use: its set-up value and where it came from."""

    rate: int
    value: int
    path: str
    line: int


def parse(text: str, path: str) -> Dict[int, Entry]:
    """The entries of one table file's ``text``; ``path`` names it in errors.

    :raises BitrateTableError: a line that is no entry, or a rate given twice.
    """
    entries: Dict[int, Entry] = {}
    for number, line in enumerate(text.splitlines(), 1):
        body = line.split("#", 1)[0].strip()
        if not body:
            continue
        rate_text, equals, value_text = body.partition("=")
        rate = parse_rate(rate_text.strip())
        value = _value(value_text.strip())
        if not equals or rate is None or value is None:
            raise BitrateTableError(f"{path}:{number}: expected `RATE = VALUE`")
        earlier = entries.get(rate)
        if earlier is not None:
            raise BitrateTableError(
                f"{path}:{number}: bit rate {rate} is given twice, on lines {earlier.line} and {number}"
            )
        entries[rate] = Entry(rate, value, path, number)
    return entries


def search_path(environ: Optional[Mapping[str, str]] = None) -> List[Tuple[str, Optional[str]]]:
    """The files searched, in order, as (label, path): the label names the file in messages; the
    path is ``None`` for ``$QLCAN_BITRATES`` when it is not set."""
    env = os.environ if environ is None else environ
    chosen = env.get(ENV_VAR) or None
    config_home = env.get("XDG_CONFIG_HOME") or os.path.join(
        env.get("HOME") or os.path.expanduser("~"), ".config"
    )
    user = os.path.join(config_home, "qlcan", "bitrates")
    return [
        (f"${ENV_VAR}" if chosen is None else f"${ENV_VAR}={chosen}", chosen),
        (user, user),
        (SYSTEM_FILE, SYSTEM_FILE),
    ]


class Table:
    """The merged table of every file searched, and what was found at each place."""

    def __init__(self, environ: Optional[Mapping[str, str]] = None) -> None:
        #: (label, what was there: "not set", "absent" or "read") per place searched.
        self.places: List[Tuple[str, str]] = []
        self.entries: Dict[int, Entry] = {}
        for index, (label, path) in enumerate(search_path(environ)):
            if path is None:
                self.places.append((label, "not set"))
                continue
            try:
                with open(path, "rb") as f:
                    raw = f.read()
            except FileNotFoundError:
                if index == 0:  # named on purpose: it must be there
                    raise BitrateTableError(f"{path} (${ENV_VAR}): no such file") from None
                self.places.append((label, "absent"))
                continue
            except OSError as exc:
                raise BitrateTableError(f"{path}: cannot be read: {exc.strerror or exc}") from None
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError as exc:
                line = raw[: exc.start].count(b"\n") + 1
                raise BitrateTableError(f"{path}:{line}: not UTF-8 text") from None
            self.places.append((label, "read"))
            for rate, entry in parse(text, path).items():
                self.entries.setdefault(rate, entry)

    def setup_for(self, rate: int) -> int:
        """The set-up value of ``rate``.

        :raises BitrateTableError: no file searched has an entry for it.
        """
        entry = self.entries.get(rate)
        if entry is not None:
            return entry.value
        searched = ", ".join(
            f"{label} ({'no such entry' if found == 'read' else found})" for label, found in self.places
        )
        raise BitrateTableError(
            f"no CAN set-up value for bit rate {rate}: none of {searched} has it; add a line "
            f'"{rate} = 0x..." with the adapter firmware\'s set-up value for that rate to one of them'
        )


def setup_for(rate: int, environ: Optional[Mapping[str, str]] = None) -> int:
    """The set-up value of bit rate ``rate`` from the table in use (read afresh)."""
    return Table(environ).setup_for(rate)
