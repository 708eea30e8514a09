"""ctypes access to the simulator's control API.

The simulator is the USB driver library the qlcan library loaded (libftd2xx.so from
LD_LIBRARY_PATH); opening it by its name again yields the same loaded copy, so the controls act
on the very devices the library talks to. Load qlcan first.
"""

from __future__ import annotations

import ctypes
from ctypes import POINTER, c_char, c_char_p, c_int, c_uint8, c_uint16, c_uint32, c_uint64
from typing import Optional

ANSWER_NORMAL, ANSWER_DROP, ANSWER_DELAY, ANSWER_WRONG_SUBCODE, ANSWER_SHORT = range(5)
BOOT_OK, BOOT_NO_ANSWER, BOOT_SHORT, BOOT_BAD_ACK, BOOT_PIN_NEVER_LOW, BOOT_PIN_NEVER_HIGH, BOOT_CORRUPT, BOOT_UNPLUG_AT_VERSION = range(8)


class Call(ctypes.Structure):
    _fields_ = [
        ("name", c_char * 32),
        ("handle", c_uint64),
        ("args", c_uint64 * 6),
        ("argCount", c_uint32),
        ("text", c_char * 64),
        ("status", c_uint32),
        ("readTimeout", c_uint32),
    ]


class Chip(ctypes.Structure):
    _fields_ = [
        ("open", c_int),
        ("latency", c_uint8),
        ("bitMask", c_uint8),
        ("bitMode", c_uint8),
        ("pins", c_uint8),
        ("readTimeout", c_uint32),
        ("writeTimeout", c_uint32),
        ("usbIn", c_uint32),
        ("usbOut", c_uint32),
        ("resets", c_uint32),
        ("purgeRx", c_uint32),
        ("purgeTx", c_uint32),
    ]


class IdentityRecord(ctypes.Structure):
    _fields_ = [
        ("vendorId", c_uint16),
        ("productId", c_uint16),
        ("manufacturer", c_char * 64),
        ("manufacturerId", c_char * 32),
        ("description", c_char * 80),
        ("serial", c_char * 32),
        ("maxPower", c_uint16),
        ("pnp", c_uint8),
        ("selfPowered", c_uint8),
        ("remoteWakeup", c_uint8),
    ]


_u8p = POINTER(c_uint8)
_SIGNATURES = {
    "qlsim_reset": (None, ()),
    "qlsim_attach": (c_int, (c_char_p, c_char_p)),
    "qlsim_detach": (c_int, (c_int,)),
    "qlsim_unplug_after": (c_int, (c_int, c_uint32)),
    "qlsim_device_count": (c_int, ()),
    "qlsim_push_frame": (c_int, (c_int, _u8p, c_uint16)),
    "qlsim_push_rx": (c_int, (c_int, _u8p, c_uint32)),
    "qlsim_write_count": (c_uint32, (c_int,)),
    "qlsim_written": (c_uint32, (c_int, _u8p, c_uint32)),
    "qlsim_clear_writes": (None, (c_int,)),
    "qlsim_fail": (None, (c_char_p, c_uint32, c_int)),
    "qlsim_short": (None, (c_char_p, c_uint32, c_int)),
    "qlsim_clear_faults": (None, ()),
    "qlsim_call_count": (c_uint32, (c_char_p,)),
    "qlsim_call_get": (c_int, (c_uint32, POINTER(Call))),
    "qlsim_clear_log": (None, ()),
    "qlsim_chip_get": (c_int, (c_int, POINTER(Chip))),
    "qlsim_identity_get": (c_int, (c_int, POINTER(IdentityRecord))),
    "qlsim_loopback": (None, (c_int, c_int)),
    "qlsim_inject_can": (c_int, (c_int, c_uint32, c_uint8, _u8p, c_uint32)),
    "qlsim_sender": (c_int, (c_int, c_uint32, c_uint8, _u8p, c_uint32, c_uint32)),
    "qlsim_sender_stop": (None, (c_int,)),
    "qlsim_can_sent": (c_uint32, (c_int,)),
    "qlsim_fw_setup": (c_int, (c_int, POINTER(c_uint32), _u8p)),
    "qlsim_answer_next": (None, (c_int, c_int, c_uint32)),
    "qlsim_send_response": (c_int, (c_int, c_uint8, _u8p, c_uint16)),
    "qlsim_send_report": (c_int, (c_int, _u8p, c_uint16)),
    "qlsim_cfg_get": (c_int, (c_int, POINTER(c_uint16))),
    "qlsim_cfg_set": (c_int, (c_int, POINTER(c_uint16))),
    "qlsim_stream_get": (c_uint32, (c_int, c_int, _u8p, c_uint32)),
    "qlsim_buffer_get": (c_uint32, (c_int, c_uint8, _u8p, c_uint32)),
    "qlsim_buffer_set": (c_int, (c_int, c_uint8, _u8p, c_uint32)),
    "qlsim_mem_get": (c_int, (c_int, c_uint32)),
    "qlsim_mem_set": (c_int, (c_int, c_uint32, c_uint8)),
    "qlsim_fw_version_set": (c_int, (c_int, c_uint8, c_uint8)),
    "qlsim_fw_checksum_set": (c_int, (c_int, c_uint16)),
    "qlsim_in_bootloader": (c_int, (c_int,)),
    "qlsim_flash_base": (c_uint32, ()),
    "qlsim_flash_size": (c_uint32, ()),
    "qlsim_flash_read": (c_uint32, (c_int, c_uint32, _u8p, c_uint32)),
    "qlsim_boot_version_set": (c_int, (c_int, _u8p)),
    "qlsim_boot_fault": (None, (c_int, c_int, c_uint32)),
}


def _bytes_arg(data: Optional[bytes], room: int = 0) -> "ctypes.Array[c_uint8]":
    data = data or b""
    buf = (c_uint8 * max(len(data), room, 1))()
    buf[: len(data)] = data
    return buf


class Sim:
    """The control API, with Python-friendly wrappers for the calls the tests use."""

    def __init__(self, name: str = "libftd2xx.so") -> None:
        self.lib = ctypes.CDLL(name)
        for fname, (restype, argtypes) in _SIGNATURES.items():
            fn = getattr(self.lib, fname)
            fn.restype = restype
            fn.argtypes = list(argtypes)

    def __getattr__(self, name: str):
        # Plain pass-through for the calls that need no wrapping: sim.reset() -> qlsim_reset().
        return getattr(self.lib, "qlsim_" + name)

    def fail(self, entry: str, status: int, times: int = 1) -> None:
        self.lib.qlsim_fail(entry.encode(), status, times)

    def short(self, entry: str, most: int, times: int = 1) -> None:
        """The next ``times`` calls of ``entry`` (FT_Read or FT_Write) transfer at most ``most``
        bytes and still succeed (-1: until the faults are cleared)."""
        self.lib.qlsim_short(entry.encode(), most, times)

    def call_count(self, entry: Optional[str] = None) -> int:
        return self.lib.qlsim_call_count(entry.encode() if entry else None)

    def calls(self, entry: Optional[str] = None):
        out = []
        for k in range(self.lib.qlsim_call_count(None)):
            call = Call()
            if self.lib.qlsim_call_get(k, ctypes.byref(call)) != 0:
                break
            if entry is None or call.name.decode() == entry:
                out.append(call)
        return out

    def written(self, dev: int = 0) -> bytes:
        total = self.lib.qlsim_written(dev, None, 0)
        buf = (c_uint8 * max(total, 1))()
        self.lib.qlsim_written(dev, buf, total)
        return bytes(buf[:total])

    def chip(self, dev: int = 0) -> Chip:
        chip = Chip()
        assert self.lib.qlsim_chip_get(dev, ctypes.byref(chip)) == 0
        return chip

    def identity(self, dev: int = 0) -> IdentityRecord:
        rec = IdentityRecord()
        assert self.lib.qlsim_identity_get(dev, ctypes.byref(rec)) == 0
        return rec

    def attach(self, serial: str, description: Optional[str] = None) -> int:
        return self.lib.qlsim_attach(serial.encode(), description.encode() if description else None)

    def inject(self, frame_id: int, data: bytes = b"", dlc: Optional[int] = None, stamp: int = 0, dev: int = 0) -> None:
        dlc = len(data) if dlc is None else dlc
        assert self.lib.qlsim_inject_can(dev, frame_id, dlc, _bytes_arg(data, 8), stamp) == 0

    def sender(self, frame_id: int, data: bytes, period_ms: int, count: int, dev: int = 0) -> None:
        assert self.lib.qlsim_sender(dev, frame_id, len(data), _bytes_arg(data, 8), period_ms, count) == 0

    def send_report(self, data: bytes, dev: int = 0) -> None:
        assert self.lib.qlsim_send_report(dev, _bytes_arg(data), len(data)) == 0

    def cfg(self, dev: int = 0):
        words = (c_uint16 * 4)()
        assert self.lib.qlsim_cfg_get(dev, words) == 0
        return tuple(words)

    def stream(self, saved: bool, dev: int = 0) -> bytes:
        buf = (c_uint8 * 4096)()
        n = self.lib.qlsim_stream_get(dev, int(saved), buf, 4096)
        return bytes(buf[:n])

    def buffer(self, selector: int, dev: int = 0) -> bytes:
        buf = (c_uint8 * 4096)()
        n = self.lib.qlsim_buffer_get(dev, selector, buf, 4096)
        return bytes(buf[:n])

    def buffer_set(self, selector: int, data: bytes, dev: int = 0) -> None:
        assert self.lib.qlsim_buffer_set(dev, selector, _bytes_arg(data), len(data)) == 0

    def flash(self, addr: int, n: int, dev: int = 0) -> bytes:
        buf = (c_uint8 * max(n, 1))()
        got = self.lib.qlsim_flash_read(dev, addr, buf, n)
        return bytes(buf[:got])

    def boot_version_set(self, version: bytes, dev: int = 0) -> None:
        assert self.lib.qlsim_boot_version_set(dev, _bytes_arg(version, 4)) == 0

    def hold(self, serial: str) -> int:
        """Opens the device through the driver's own entry point, as another program holding it
        would; returns the handle for :meth:`release`."""
        handle = ctypes.c_void_p()
        status = self.lib.FT_OpenEx(ctypes.c_char_p(serial.encode()), ctypes.c_uint32(1), ctypes.byref(handle))
        assert status == 0, status
        return handle.value or 0

    def release(self, handle: int) -> None:
        assert self.lib.FT_Close(ctypes.c_void_p(handle)) == 0

    def push_rx(self, data: bytes, dev: int = 0) -> None:
        assert self.lib.qlsim_push_rx(dev, _bytes_arg(data), len(data)) == 0
