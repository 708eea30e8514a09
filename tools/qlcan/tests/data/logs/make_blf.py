#!/usr/bin/python3
"""Writes cut.blf: a BLF file as the vector tools' files are, then cut off inside its last
container. What it holds, object by object, is listed in logs_test.cpp.

  /usr/bin/python3 make_blf.py     (writes cut.blf beside this script)
"""
import os
import struct
import zlib


def obj(obj_type, body, stamp, version=1, unit=2):
    """One object: base header, version 1 or 2 part, body, then size % 4 padding."""
    header_size = 32 if version == 1 else 40
    size = header_size + len(body)
    base = struct.pack("<4sHHLL", b"LOBJ", header_size, version, size, obj_type)
    if version == 1:
        part = struct.pack("<LHHQ", unit, 0, 0, stamp)
    else:
        part = struct.pack("<LBxHQQ", unit, 1, 0, stamp, 0)
    return base + part + body + b"\0" * (size % 4)


def container(payload, method):
    data = zlib.compress(payload, 9) if method == 2 else payload
    if method == 3:  # stored deflate blocks: output comes out as the input arrives
        compressor = zlib.compressobj(0)
        data = compressor.compress(payload) + compressor.flush()
        method = 2
    size = 32 + len(data)
    head = struct.pack("<4sHHLL", b"LOBJ", 16, 1, size, 10)
    head += struct.pack("<H6xL4x", method, len(payload))
    return head + data + b"\0" * (size % 4)


MS = 1000000
can_message = struct.pack("<HBBL8s", 1, 0x00, 4, 0x123, bytes.fromhex("DEADBEEF"))
app_text = b"\x07" * 20  # type 65: text, not a frame
can_message2 = struct.pack("<HBBL8s", 2, 0x01, 2, 0x1F334455 | 0x80000000, b"\x01\x02")
can_message2 += struct.pack("<LHBB", 141000, 141, 0, 0)  # frame length, bit count, reserved
fd_message = struct.pack("<HBBLLBBB5x64s", 1, 0x00, 9, 0x456, 0, 0, 0x03, 12, bytes(range(12)))
# 64 data bytes announced, only 10 stored (as some tools write), extended data after them.
fd_64 = struct.pack("<BBBBLLLLLLLHBBL", 2, 15, 64, 0, 0x18DB33F1 | 0x80000000, 0, 0x5000,
                    0, 0, 0, 0, 0, 1, 50, 0) + bytes(range(0xA0, 0xAA)) + b"\xEE" * 8
error_ext = struct.pack("<HHLBBBxLLH2x8s", 1, 0, 0, 0xA2, 0, 0, 0, 0, 0, b"")
remote = struct.pack("<HBBL8s", 1, 0x80, 8, 0x7FF, b"")

first = (obj(1, can_message, 1 * MS) + obj(65, app_text, 1 * MS + 1) +
         obj(86, can_message2, 200, unit=1) + obj(100, fd_message, 3 * MS, version=2))
split = obj(101, fd_64, 4 * MS)
first += split[:20]
second = split[20:] + obj(73, error_ext, 5 * MS) + obj(1, remote, 6 * MS)
third_objects = [obj(1, struct.pack("<HBBL8s", 1, 0, 1, 0x100 + i, bytes([0xAA + i])),
                     (7 + i) * MS) for i in range(3)]
third = b"".join(third_objects)

header = struct.pack("<4sLBBBBBBBBQQLL8H8H", b"LOGG", 144, 5, 0, 0, 0, 2, 6, 8, 1, 0, 0, 0, 0,
                     2023, 11, 2, 14, 22, 13, 20, 123, 2023, 11, 2, 14, 22, 13, 20, 200)
header += b"\0" * (144 - len(header))
body = container(first, 2) + container(second, 0)
last = container(third, 3)
# Cut ten bytes into the third object of the last container: zlib header (2) and the stored
# block's header (5) come first.
cut = 32 + 2 + 5 + len(third_objects[0]) + len(third_objects[1]) + 10
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "cut.blf"), "wb") as out:
    out.write(header + body + last[:cut])
