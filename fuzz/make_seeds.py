#!/usr/bin/env python3
"""Writes the seed corpus of pump_fuzz into corpus/pump (see the input layout in pump_fuzz.cpp)."""
import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parent / "corpus" / "pump"

PUMP, WAIT, COMMAND, TAKE = 0, 1, 2, 3
CODES = [0x00, 0x41, 0x42, 0x80, 0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4]


def op(kind, sub_code=0x00, required=1):
    return kind | (CODES.index(sub_code) | (0x20 if required == 2 else 0)) << 2


def frame(payload):
    return b"\x61" + struct.pack(">H", len(payload)) + bytes(payload)


def can(ident, dlc, data, stamp):
    return frame(b"\x31\x00\x05" + struct.pack(">IB", ident, dlc) + bytes(data) +
                 struct.pack(">I", stamp))


def response(sub_code, data):
    return frame(bytes([0x33, sub_code]) + bytes(data))


def seed(stream, control=b"", write=0, read=0, ops=b""):
    return (bytes([len(control)]) + bytes(control) + struct.pack(">HH", write, read) +
            bytes([len(ops)]) + bytes(ops) + stream)


CAN1 = can(0x7FF, 8, range(1, 9), 1000)
CAN2 = can(0x80000123, 2, b"\xDE\xAD\xBE\xEF\x00\x00\x00\x00", 0xFFFFFFFF)

SEEDS = {
    "can_frame": seed(CAN1),
    "can_frames_split": seed(CAN1 + CAN2 + CAN1, control=[0x00, 0x81, 0x00, 0x85, 0x00, 0xA3]),
    "one_byte_response": seed(response(0x00, [0x01]), ops=[op(WAIT, 0x00)]),
    "two_byte_response": seed(response(0xA2, [1, 10]), ops=[op(COMMAND, 0xA2, 2)]),
    "eight_byte_response": seed(response(0xB1, range(8)), ops=[op(COMMAND, 0xB1)]),
    "rest_response": seed(response(0xB3, b"stream bytes"), ops=[op(COMMAND, 0xB3)]),
    "data_report": seed(frame(b"\x41\x00report") + response(0xA1, [0x5A]),
                        ops=[op(COMMAND, 0xA1), op(TAKE)]),
    "mixed": seed(CAN1 + response(0xA0, [0]) + CAN2 + response(0x43, [1]) + frame(b"\x41\x01x"),
                  ops=[op(PUMP), op(TAKE), op(PUMP)]),
    "noise": seed(b"\x00\xFF\x60\x62" + CAN1 + b"\x61" + CAN2),
    "length_300": seed(b"\x61\x01\x2C" + CAN1 + frame(b"\x33\xB3" + bytes(297))),
    "short_payloads": seed(frame(b"") + frame(b"\x33") + frame(b"\x31\x00" + bytes(10)) +
                           frame(b"\x33\xB1\x01\x02") + CAN1),
    "failing_queries": seed(CAN1 + CAN2, control=[0x00, 0xA0, 0x00, 0xC0, 0xE0, 0x00]),
    "ring_full": seed(CAN1 + CAN2 + CAN1, write=49998, read=49999, ops=[op(PUMP), op(TAKE)]),
    "split_across_runs": seed(CAN1 + CAN2 + response(0xB0, [0]),
                              control=[0x00, 0x8A, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00],
                              ops=[op(PUMP), op(PUMP), op(TAKE), op(PUMP)]),
    "false_sync_quiet": seed(b"\x61\x00\x14\x31", control=[0x00, 0x00, 0x80],
                             ops=[op(PUMP), op(WAIT, 0xA1)]),
    "answer_then_more": seed(response(0xA1, [7]) + CAN1 + frame(b"\x41\x00x") + CAN2,
                             ops=[op(WAIT, 0xA1), op(TAKE), op(PUMP), op(TAKE)]),
    "late_answer": seed(response(0xA2, [1, 2]) + response(0xA3, [3, 4]),
                        control=[0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80],
                        ops=[op(PUMP), op(COMMAND, 0xA3, 2), op(COMMAND, 0xA2, 2)]),
}

OUT.mkdir(parents=True, exist_ok=True)
for name, data in SEEDS.items():
    (OUT / name).write_bytes(data)
