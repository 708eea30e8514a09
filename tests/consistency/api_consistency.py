#!/usr/bin/env python3
"""The library's interface is written down three times: the export list (src/qlcan.exports), the
header's prototypes (include/qlcan.h) and the Python binding's ctypes table
(bindings/python/qlcan/_lib.py). This check holds them to each other: the same names, and for
every name the same result type and parameter types. It also holds the binding's copies of the
header's texts and limits (bindings/python/qlcan/adapter.py) to the header.

Usage: api_consistency.py SOURCE_DIR
"""

from __future__ import annotations

import ctypes
import re
import sys
from pathlib import Path

# C parameter type (const dropped, spaces removed) -> the ctypes type the binding must declare.
C_TO_CTYPES = {
    "uint8_t": ctypes.c_uint8,
    "uint16_t": ctypes.c_uint16,
    "uint32_t": ctypes.c_uint32,
    "uint8_t*": ctypes.POINTER(ctypes.c_uint8),
    "constuint8_t*": ctypes.POINTER(ctypes.c_uint8),
    "uint16_t*": ctypes.POINTER(ctypes.c_uint16),
    "uint32_t*": ctypes.POINTER(ctypes.c_uint32),
    "char*": ctypes.POINTER(ctypes.c_char),
    "constchar*": ctypes.c_char_p,  # a text in: the binding passes bytes
}

# Header define -> name of the binding's copy.
CONSTANTS = {
    "QL_ADAPTER_DESCRIPTION": "ADAPTER_DESCRIPTION",
    "QL_RESPONSE_MAX": "RESPONSE_ROOM",
    "QL_STREAM_PIECE_MAX": "MAX_STREAM_PIECE",
    "QL_BUFFER_WRITE_MAX": "MAX_BUFFER_WRITE",
    "QL_BOOT_WRITE_MAX": "MAX_BOOT_WRITE",
    "QL_BOOT_READ_MAX": "MAX_BOOT_READ",
    "QL_MANUFACTURER_MAX": "MAX_MANUFACTURER",
    "QL_DESCRIPTION_MAX": "MAX_DESCRIPTION",
    "QL_MANUFACTURER_AND_DESCRIPTION_MAX": "MAX_MANUFACTURER_AND_DESCRIPTION",
}

PROTOTYPE = re.compile(r"QLCAN_API\s+(\w+)\s+QLCAN_CALL\s+(\w+)\s*\(([^)]*)\)\s*;")
DEFINE = re.compile(r"^#define\s+(QL_\w+)\s+(\"[^\"]*\"|\d+)\s*(?:/\*.*)?$", re.MULTILINE)


def header_prototypes(text: str) -> dict:
    """name -> (result type, [parameter types]) for every exported prototype."""
    out = {}
    for result, name, params in PROTOTYPE.findall(text):
        types = []
        for param in params.split(","):
            param = " ".join(param.split())
            if param in ("", "void"):
                continue
            # Drop the parameter name: the last identifier.
            ctype = re.sub(r"\b\w+$", "", param).replace("const", "const ").strip()
            types.append(ctype.replace(" ", ""))
        if name in out:
            raise SystemExit(f"qlcan.h declares {name} twice")
        out[name] = (result, types)
    return out


def same_ctype(a, b) -> bool:
    # POINTER(x) returns one cached class per x, so classes compare by identity.
    return a is b


def main() -> int:
    root = Path(sys.argv[1])
    problems = []

    exports = [line.strip() for line in (root / "src/qlcan.exports").read_text().splitlines()]
    exports = [name for name in exports if name]
    if len(set(exports)) != len(exports):
        problems.append("the export list names a function twice")
    header_text = (root / "include/qlcan.h").read_text()
    header = header_prototypes(header_text)

    # The package is imported from the source tree: no __pycache__ may be left in it, since the
    # tree is what gets installed and packaged.
    sys.dont_write_bytecode = True
    sys.path.insert(0, str(root / "bindings/python"))
    from qlcan import _lib, adapter  # noqa: E402  (the package loads no library on import)

    table = _lib.EXPORTS

    names = {"export list": set(exports), "header": set(header), "Python table": set(table)}
    everything = set().union(*names.values())
    for name in sorted(everything):
        missing = [where for where, have in names.items() if name not in have]
        if missing:
            problems.append(f"{name}: not in the {' or the '.join(missing)}")

    for name in sorted(set(header) & set(table)):
        result, params = header[name]
        kind, argtypes = table[name]
        want = "uint32_t" if kind == _lib.UNSIGNED else "int32_t"
        if result != want:
            problems.append(f"{name}: the header returns {result}, the Python table binds {want}")
        if len(params) != len(argtypes):
            problems.append(
                f"{name}: the header takes {len(params)} parameters, the Python table "
                f"{len(argtypes)}"
            )
            continue
        for k, (ctype, bound) in enumerate(zip(params, argtypes)):
            expected = C_TO_CTYPES.get(ctype)
            if expected is None:
                problems.append(f"{name}: parameter {k + 1} has a type this check does not know: "
                                f"{ctype}")
            elif not same_ctype(expected, bound):
                problems.append(
                    f"{name}: parameter {k + 1} is {ctype} in the header, {bound.__name__} in "
                    "the Python table"
                )

    defines = dict(DEFINE.findall(header_text))
    for define, attribute in CONSTANTS.items():
        if define not in defines:
            problems.append(f"qlcan.h does not define {define}")
            continue
        raw = defines[define]
        value = raw[1:-1] if raw.startswith('"') else int(raw)
        copy = getattr(adapter, attribute, None)
        if copy != value:
            problems.append(f"{define} is {raw} in qlcan.h, the binding's {attribute} is {copy!r}")
    for define in sorted(set(defines) - set(CONSTANTS)):
        if not define.startswith("QL_FT_"):
            problems.append(f"qlcan.h defines {define}, which the binding has no copy of")

    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    print(f"{len(exports)} exports agree in the export list, the header and the Python table; "
          f"{len(CONSTANTS)} constants agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
