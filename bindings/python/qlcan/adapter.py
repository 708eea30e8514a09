"""The Pythonic layer: finding adapters, an :class:`Adapter` and its services.

The library drives one adapter per process: one :class:`Adapter` may be open at a time. Every
call is made under the binding's lock, so an adapter may be used from several threads (for
example a receiving thread and a sending one).
"""

from __future__ import annotations

import math
import os
import time
from ctypes import byref, c_uint8, c_uint16, c_uint32, create_string_buffer
from dataclasses import dataclass
from typing import Callable, List, Optional, Tuple, TypeVar, Union

from . import _lib
from .errors import (
    ArgumentError,
    ForkedError,
    NoResponseError,
    QlcanError,
    ReceiveError,
    UsbStatusError,
    VerifyError,
)

BytesLike = Union[bytes, bytearray, memoryview]

# The library's published texts and limits (include/qlcan.h); a test holds them to the header.
#: The USB description that makes a device an adapter.
ADAPTER_DESCRIPTION = "QL380 USB-CAN INTERFACE"
#: Bytes the library may copy into a response buffer.
RESPONSE_ROOM = 297
#: Largest pieces the commands carry.
MAX_STREAM_PIECE = 98
MAX_BUFFER_WRITE = 148
MAX_BOOT_WRITE = 182
MAX_BOOT_READ = 188
#: Identity texts, in characters: each, and both together.
MAX_MANUFACTURER = 31
MAX_DESCRIPTION = 63
MAX_MANUFACTURER_AND_DESCRIPTION = 40
#: The driver's status for a device that another handle holds.
FT_DEVICE_NOT_OPENED = 3
#: Bit 31 of an identifier on the link marks an extended (29-bit) identifier.
EXTENDED_FLAG = 0x80000000

_RECEIVE_FAILURES = {
    2: "the receive queue query failed, or no device is held (is the adapter unplugged?)",
    5: "a USB read failed (the bytes it delivered are kept)",
}
_WAIT_FAILURE = "the receive queue query failed, or no device is held (is the adapter unplugged?)"

T = TypeVar("T")


def wait_for(
    lib: "_lib.Library",
    take: Callable[[], Optional[T]],
    timeout: Optional[float],
    poll_interval: float,
) -> Optional[T]:
    """Calls ``take`` until it returns something or ``timeout`` seconds (``None``: no limit)
    have passed, waiting between calls through the receive helper's gate: slices of qlCAN_Wait
    that a send runs beside and other calls get in between (the same gate and slice rule as the
    helper's receive thread). Without a receive wait in the library, sleeps ``poll_interval``.

    :raises ReceiveError: qlCAN_Wait found the queue query failing or no device held.
    """
    item = take()
    if item is not None or timeout == 0:
        return item
    deadline = None if timeout is None else time.monotonic() + timeout
    helper = lib.helper
    gate = helper.wait if helper is not None and helper.bound else None
    while True:
        if deadline is None:
            left = math.inf
        else:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
        if gate is None:
            time.sleep(min(poll_interval, left))
        else:
            # The helper cuts the wait to its slice; a thread holding the lock is alone already.
            ms = 0xFFFFFFFF if math.isinf(left) else max(1, math.ceil(left * 1000))
            result = lib.raw_function("qlCAN_Wait")(min(ms, 200)) if _lib.LOCK.held() else gate(ms)
            if result == 2:
                raise ReceiveError("qlCAN_Wait", result, _WAIT_FAILURE)
            if result == 5:
                raise ReceiveError("qlCAN_Wait", result, _RECEIVE_FAILURES[5])
            if result == 1:
                continue
        item = take()
        if item is not None:
            return item


#: What a failed step of a firmware update reports (after the call's name), as ``qlcan flash``
#: words it. From the erase on, a failure leaves the adapter without firmware.
FLASH_FAILURES = {
    "enter": "entering the bootloader: the adapter did not go through the pin handshake; "
    "nothing was erased",
    "version": "the device did not answer as a bootloader; nothing was erased",
    "erase": "the erase was not acknowledged; the flash may have been erased, so the adapter "
    "may have no firmware now",
    "write": "writing the block at 0x{address:08X} was not acknowledged; the flash was erased, "
    "so the adapter has no firmware now",
    "read": "reading back the block at 0x{address:08X} got a short reply; the flash was "
    "erased, so the adapter has no firmware now",
    "verify": "verification failed at 0x{address:08X}: the flash holds 0x{held:02X}, the image "
    "0x{wanted:02X}; the flash was erased, so the adapter has no firmware now",
    "version after": "the image is in place (every block written and read back equal), but reading "
    "the bootloader's version after the write failed: power-cycle the adapter if it does not answer",
    "leave": "leaving the bootloader failed: the image is in place; power-cycle the adapter",
    "set up again": "the adapter did not acknowledge its set-up again after the update",
}

_open_adapter: Optional["Adapter"] = None


@dataclass(frozen=True)
class Frame:
    """A received CAN frame.

    :ivar frame_id: the identifier as the library hands it out (bit 31 included unless the
        identifier mode is 1).
    :ivar dlc: the data length code, as the adapter sent it (not limited to 0..8).
    :ivar data: the first ``min(dlc, 8)`` data bytes.
    :ivar raw_data: all 8 data bytes as they arrived.
    :ivar timestamp: the adapter's time stamp, uninterpreted.
    """

    frame_id: int
    dlc: int
    data: bytes
    raw_data: bytes
    timestamp: int


@dataclass(frozen=True)
class Identity:
    """The part of the USB identity that the library reads."""

    vendor_id: int
    product_id: int
    max_power: int
    manufacturer: str
    description: str


def _lib_() -> _lib.Library:
    return _lib.load()


def _check_usb(call: str, status: int) -> None:
    if status != 0:
        raise UsbStatusError(call, status)


def _check_range(call: str, name: str, value: int, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise ArgumentError(call, f"{name} must be an integer, not {type(value).__name__}")
    if not low <= value <= high:
        raise ArgumentError(call, f"{name} {value} is outside {low}..{high}")
    return value


def _check_seconds(call: str, name: str, value: float, positive: bool = False) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ArgumentError(call, f"{name} must be a number of seconds, not {type(value).__name__}")
    if math.isnan(value) or value < 0 or (positive and value == 0):
        raise ArgumentError(call, f"{name} {value} must be {'above' if positive else 'at least'} 0")
    return float(value)


def _check_bytes(call: str, name: str, data: BytesLike, limit: int) -> bytes:
    if isinstance(data, str) or not isinstance(data, (bytes, bytearray, memoryview)):
        raise ArgumentError(call, f"{name} must be bytes, not {type(data).__name__}")
    data = bytes(data)
    if len(data) > limit:
        raise ArgumentError(call, f"{name} holds {len(data)} bytes, at most {limit} fit")
    return data


def _check_text(call: str, name: str, text: str, limit: Optional[int] = None) -> bytes:
    if not isinstance(text, str):
        raise ArgumentError(call, f"{name} must be a str, not {type(text).__name__}")
    try:
        raw = text.encode("latin-1")
    except UnicodeEncodeError:
        raise ArgumentError(call, f"{name} {text!r} is not 8-bit text") from None
    if b"\0" in raw:
        raise ArgumentError(call, f"{name} {text!r} contains a zero byte")
    if limit is not None and len(raw) > limit:
        raise ArgumentError(call, f"{name} has {len(raw)} characters, at most {limit} fit")
    return raw


def _buffer(data: bytes, room: int) -> "c_uint8 * int":  # type: ignore[valid-type]
    buf = (c_uint8 * max(room, 1))()
    buf[: len(data)] = data
    return buf


def library_version() -> Tuple[int, int]:
    """The library's version as (major, minor), e.g. (1, 10)."""
    major, minor = c_uint8(), c_uint8()
    result = _lib_().call("qlDLL_Version", byref(major), byref(minor))
    if result != 0:
        raise QlcanError("qlDLL_Version", result)
    return major.value, minor.value


def list_adapters() -> List[str]:
    """Serial numbers of the attached adapters, in the driver's device order (at most 16).

    :raises QlcanError: the library could not list devices.
    :raises UsbStatusError: a serial number could not be read.
    """
    lib = _lib_()
    with _lib.LOCK:
        count = lib.call("qlCAN_ListDevices")
        if count < 0:
            raise QlcanError("qlCAN_ListDevices", count, "the driver could not list devices")
        serials = []
        for index in range(count):
            buf = create_string_buffer(16)
            _check_usb("qlCAN_GetSerial", lib.call("qlCAN_GetSerial", index, buf))
            serials.append(buf.value.decode("latin-1"))
    return serials


def usb_devices() -> List[Tuple[str, str]]:
    """(serial number, description) of every device of the USB chip family, adapters or not."""
    lib = _lib_()
    with _lib.LOCK:
        count = lib.call("qlUSB_ListDevices")
        if count < 0:
            raise QlcanError("qlUSB_ListDevices", count, "the driver could not list devices")
        devices = []
        for index in range(count):
            serial, desc = create_string_buffer(16), create_string_buffer(64)
            _check_usb("qlUSB_GetSerial", lib.call("qlUSB_GetSerial", index, serial))
            _check_usb("qlUSB_GetDesc", lib.call("qlUSB_GetDesc", index, desc))
            devices.append((serial.value.decode("latin-1"), desc.value.decode("latin-1")))
    return devices


def _forked_child() -> None:
    # The adapter open at the fork is the parent's: dead here, and the library's device with it.
    if _open_adapter is not None:
        _open_adapter._forked = True
        _open_adapter._is_open = False


_lib.fork_hooks.append(_forked_child)

Progress = Callable[[str, int, int], None]


class Adapter:
    """One QL380 adapter, opened by serial number (or by its description when ``serial`` is None).

    Use it as a context manager, or call :meth:`close`::

        with qlcan.Adapter("QL000001") as adapter:
            adapter.init(setup=0, id_mode=0)
            adapter.send(0x123, b"\\x01\\x02")
            frame = adapter.recv(timeout=0.1)

    :param serial: serial number of the adapter; ``None`` opens an adapter by its description
        (with several attached, the USB driver picks one).
    :param library: path of the qlcan library, used when the library is not loaded yet.
    :raises UsbStatusError: the open failed.
    :raises QlcanError: another adapter is already open in this process.
    """

    def __init__(self, serial: Optional[str] = None, *, library: Optional[str] = None) -> None:
        global _open_adapter
        if library is not None and not isinstance(library, (str, os.PathLike)):
            raise ArgumentError("load", f"library must be a path, not {type(library).__name__}")
        self.serial = serial
        self._raw_serial = None if serial is None else _check_text("qlCAN_SerialOpen", "serial", serial)
        self._lib = _lib.load(None if library is None else os.fspath(library))
        self._setup: Optional[Tuple[int, int]] = None
        self._id_mode = 0
        self._is_open = False
        self._forked = False
        # Out-parameters of the receive path, reused on every call.
        self._rx_id = c_uint32()
        self._rx_dlc = c_uint8()
        self._rx_data = (c_uint8 * 8)()
        self._rx_stamp = c_uint32()
        self._recv_fn: Optional[Callable[..., int]] = None  # bound on first receive
        # Called whenever the library discards received frames (set-up, reset, open), for
        # layers that keep frames taken from it.
        self._discard_hooks: List[Callable[[], None]] = []
        self._recv_args = (
            byref(self._rx_id),
            byref(self._rx_dlc),
            self._rx_data,
            byref(self._rx_stamp),
        )
        with _lib.LOCK:
            if _open_adapter is not None and _open_adapter._forked:
                raise ForkedError(f"adapter {_open_adapter.serial or '(opened by description)'}")
            if _open_adapter is not None:
                raise QlcanError(
                    "open", None, f"adapter {_open_adapter.serial or '(opened by description)'} is open; "
                    "the library drives one at a time"
                )
            self._open()
            _open_adapter = self

    # ---- opening and closing -------------------------------------------------------------------

    def _open(self) -> None:
        if self._raw_serial is None:
            call, status = "qlCAN_Open", self._lib.call("qlCAN_Open")
        else:
            call, status = "qlCAN_SerialOpen", self._lib.call("qlCAN_SerialOpen", self._raw_serial)
        if status == FT_DEVICE_NOT_OPENED:
            # The driver grants a device to one handle at a time.
            raise UsbStatusError(call, status, "the adapter is held by another program; close it there first")
        _check_usb(call, status)
        self._is_open = True
        self._discarded()

    def _discarded(self) -> None:
        for hook in self._discard_hooks:
            hook()

    def _reopen(self) -> None:
        """Opens the adapter again after a call that closed the device."""
        self._is_open = False
        self._open()

    @property
    def is_open(self) -> bool:
        """Whether this adapter holds the library's device."""
        return self._is_open

    def close(self) -> None:
        """Closes the adapter; closing a closed adapter does nothing.

        :raises UsbStatusError: the close failed (the adapter counts as closed all the same).
        """
        global _open_adapter
        if self._forked:
            return  # the parent's device: nothing to release here
        with _lib.LOCK:
            if _open_adapter is self:  # also after a failed re-open
                _open_adapter = None
            if not self._is_open:
                return
            self._is_open = False
            _check_usb("qlCAN_Close", self._lib.call("qlCAN_Close"))

    def __enter__(self) -> "Adapter":
        return self

    def __exit__(self, exc_type: object, *exc: object) -> None:
        if exc_type is None:
            self.close()
            return
        # Leaving on an error (an unplugged adapter's, say): a failed close must not hide it.
        try:
            self.close()
        except QlcanError:
            pass

    def _require_open(self, call: str) -> None:
        if self._forked:
            raise ForkedError(f"adapter {self.serial or '(opened by description)'}")
        if not self._is_open:
            raise ArgumentError(call, "the adapter is closed")

    # ---- CAN traffic ---------------------------------------------------------------------------

    def init(self, setup: int = 0, id_mode: int = 0) -> None:
        """Sets up the adapter's CAN side and discards every frame received so far.

        :param setup: the adapter's 32-bit set-up value (its meaning is the firmware's).
        :param id_mode: 1 sets bit 31 on every sent identifier and clears it on received ones;
            any other value passes identifiers unchanged.
        :raises NoResponseError: the adapter did not acknowledge within 50 ms.
        """
        call = "qlCAN_Init"
        _check_range(call, "setup", setup, 0, 0xFFFFFFFF)
        _check_range(call, "id_mode", id_mode, 0, 0xFF)
        self._require_open(call)
        with _lib.LOCK:
            result = self._lib.call(call, setup, id_mode)
            self._discarded()
        self._id_mode = id_mode
        if result != 0:
            raise NoResponseError(call, result, "the adapter did not acknowledge the set-up")
        self._setup = (setup, id_mode)

    @property
    def id_mode(self) -> int:
        """The identifier mode given to the latest :meth:`init`."""
        return self._id_mode

    def send(self, frame_id: int, data: BytesLike = b"", dlc: Optional[int] = None, flags: int = 0) -> None:
        """Sends one CAN frame.

        :param frame_id: the 32-bit identifier as the library sends it.
        :param data: at most 8 bytes; zero-filled to 8 on the wire.
        :param dlc: data length code, 0 to 15; defaults to ``len(data)``.
        :param flags: 0 to 15, carried in the transmit frame's flags nibble (the firmware's).
        :raises QlcanError: the USB write failed.
        """
        call = "qlCAN_Send"
        _check_range(call, "frame_id", frame_id, 0, 0xFFFFFFFF)
        payload = _check_bytes(call, "data", data, 8)
        if dlc is None:
            dlc = len(payload)
        _check_range(call, "dlc", dlc, 0, 15)
        _check_range(call, "flags", flags, 0, 15)
        self._require_open(call)
        result = self._lib.call_beside_wait(call, frame_id, dlc, _buffer(payload, 8), flags)
        if result != 0:
            raise QlcanError(call, result, "the USB write failed")

    def _take(self) -> Optional[Frame]:
        # One library call: the oldest frame, or None.
        fn = self._recv_fn or self._bind_recv()
        with _lib.LOCK:
            result = fn(*self._recv_args)
            if result == 0:
                frame_id, dlc, stamp = self._rx_id.value, self._rx_dlc.value, self._rx_stamp.value
                raw_data = bytes(self._rx_data)
        if result == 0:
            return Frame(frame_id, dlc, raw_data[: min(dlc, 8)], raw_data, stamp)
        if result == 1:
            return None
        raise ReceiveError("qlCAN_Recv", result, _RECEIVE_FAILURES.get(result, "unknown result"))

    def _bind_recv(self) -> Callable[..., int]:
        self._recv_fn = self._lib.raw_function("qlCAN_Recv")
        return self._recv_fn

    def recv(self, timeout: float = 0.0, poll_interval: float = 0.001) -> Optional[Frame]:
        """Takes in what the adapter sent and returns the oldest received frame.

        :param timeout: seconds to wait for a frame (``math.inf``: no limit); 0 returns at once.
            The wait blocks on the library's receive wait (qlCAN_Wait), in slices that let other
            threads' calls in; another thread's :meth:`send` runs beside it.
        :param poll_interval: seconds slept between polls, used only with a library that has no
            receive wait.
        :returns: the frame, or ``None`` when none arrived in time.
        :raises ReceiveError: taking in the adapter's bytes failed, or the adapter is gone
            (frames received before stay and are handed out first).
        """
        timeout = _check_seconds("qlCAN_Recv", "timeout", timeout)
        poll_interval = _check_seconds("qlCAN_Recv", "poll_interval", poll_interval, positive=True)
        self._require_open("qlCAN_Recv")
        return wait_for(self._lib, self._take, None if math.isinf(timeout) else timeout, poll_interval)

    def dropped(self) -> int:
        """Frames the library's full receive store has dropped since it was loaded (wraps at 2**32)."""
        return self._lib.call("qlCAN_Recv_Dropped")

    def pending(self) -> int:
        """Number of received frames waiting in the library (nothing new is taken in)."""
        return self._lib.call("qlCAN_Recv_Status")

    def reset(self) -> None:
        """Resets the USB chip and discards every received frame."""
        with _lib.LOCK:
            result = self._lib.call("qlCAN_Reset")
            self._discarded()
        if result != 0:
            raise QlcanError("qlCAN_Reset", result)

    # ---- configuration ------------------------------------------------------------------------

    def write_config(self, words: Tuple[int, int, int, int]) -> None:
        """Writes the four 16-bit configuration words.

        :raises NoResponseError: the adapter did not answer.
        """
        call = "qlCFG_Write"
        if isinstance(words, (str, bytes, bytearray)):
            raise ArgumentError(call, f"4 configuration words needed, not {type(words).__name__}")
        try:
            words = tuple(words)  # type: ignore[assignment]
        except TypeError:
            raise ArgumentError(call, f"4 configuration words needed, not {type(words).__name__}") from None
        if len(words) != 4:
            raise ArgumentError(call, f"4 configuration words needed, {len(words)} given")
        for k, word in enumerate(words):
            _check_range(call, f"word {k}", word, 0, 0xFFFF)
        self._service(call, *words)

    def read_config(self) -> Tuple[int, int, int, int]:
        """Reads the four configuration words.

        :raises NoResponseError: the adapter did not answer.
        """
        words = [c_uint16() for _ in range(4)]
        self._service("qlCFG_Read", *(byref(w) for w in words))
        return words[0].value, words[1].value, words[2].value, words[3].value

    def write_config_stream(self, data: BytesLike, save: bool = False) -> None:
        """Writes one piece (at most 98 bytes) of the configuration stream; ``save`` asks the
        adapter to keep it.

        :raises NoResponseError: the adapter did not answer.
        """
        call = "qlCFG_Stream_Save" if save else "qlCFG_Stream_Write"
        piece = _check_bytes(call, "data", data, MAX_STREAM_PIECE)
        self._service(call, _buffer(piece, len(piece)), len(piece))

    def read_config_stream(self) -> bytes:
        """Reads the configuration stream (at most 297 bytes); empty when the adapter did not answer."""
        return self._read_response("qlCFG_Stream_Read")

    # ---- buffer, memory, firmware, data reports -----------------------------------------------

    def read_buffer(self, selector: int) -> bytes:
        """Reads the adapter's buffer ``selector`` (at most 297 bytes); empty when not answered."""
        _check_range("qlBUF_Read", "selector", selector, 0, 0xFF)
        return self._read_response("qlBUF_Read", selector)

    def write_buffer(self, data: BytesLike) -> None:
        """Writes at most 148 bytes to the adapter's buffer.

        :raises NoResponseError: the adapter did not answer.
        """
        call = "qlBUF_Write"
        piece = _check_bytes(call, "data", data, MAX_BUFFER_WRITE)
        self._service(call, _buffer(piece, len(piece)), len(piece))

    def read_memory(self, address: int) -> int:
        """Reads the memory byte at the 16-bit ``address``.

        The library opens USB device index 0 for this command: with several devices attached,
        the adapter must be device 0.

        :raises NoResponseError: the adapter did not answer.
        """
        call = "qlMEM_Read_Byte"
        _check_range(call, "address", address, 0, 0xFFFF)
        self._require_open(call)
        value = self._lib.call(call, address)
        if value < 0:
            raise NoResponseError(call, value, "the adapter did not answer")
        return value

    def write_memory(self, address: int, value: int) -> None:
        """Writes ``value`` at the 16-bit ``address`` (device index 0, as :meth:`read_memory`).

        :raises NoResponseError: the adapter did not answer.
        """
        call = "qlMEM_Write_Byte"
        _check_range(call, "address", address, 0, 0xFFFF)
        _check_range(call, "value", value, 0, 0xFF)
        self._service(call, address, value)

    def firmware_version(self) -> Tuple[int, int]:
        """The firmware's two version bytes.

        The library closes the adapter, asks USB device index 0 and closes it again; the adapter
        is opened again afterwards (about 1.2 s in all).

        :raises NoResponseError: the adapter did not answer.
        """
        return self._firmware_pair("qlFW_Version")

    def firmware_checksum(self) -> Tuple[int, int]:
        """The firmware's two checksum bytes (as :meth:`firmware_version`)."""
        return self._firmware_pair("qlFW_Checksum")

    def read_data(self) -> Optional[bytes]:
        """Takes in what the adapter sent and returns the pending data report (or a response that
        no command took), or ``None`` when nothing is pending.

        The library reports one pending byte and nothing pending alike; a one-byte report is told
        apart by the buffer having been written, so a one-byte report equal to the fill byte 0x00
        reads as ``None``.
        """
        call = "qlDAT_Read"
        self._require_open(call)
        buf = (c_uint8 * RESPONSE_ROOM)()
        result = self._lib.call(call, buf)
        if result < 0:
            raise QlcanError(call, result)
        if result == 0:
            return bytes(buf[:1]) if buf[0] != 0 else None
        return bytes(buf[: result + 1])

    def _service(self, call: str, *args: object) -> None:
        self._require_open(call)
        result = self._lib.call(call, *args)
        if result != 0:
            raise NoResponseError(call, result, "the adapter did not answer")

    def _read_response(self, call: str, *args: object) -> bytes:
        self._require_open(call)
        buf = (c_uint8 * RESPONSE_ROOM)()
        count = self._lib.call(call, buf, *args)
        if count < 0:
            raise QlcanError(call, count)
        return bytes(buf[:count])

    def _firmware_pair(self, call: str) -> Tuple[int, int]:
        self._require_open(call)
        first, second = c_uint8(), c_uint8()
        with _lib.LOCK:
            try:
                result = self._lib.call(call, byref(first), byref(second))
            finally:
                self._reopen()
        if result != 0:
            raise NoResponseError(call, result, "the adapter did not answer")
        return first.value, second.value

    # ---- USB identity -------------------------------------------------------------------------

    def identity(self) -> Identity:
        """Reads the USB identity from the chip's EEPROM.

        :raises UsbStatusError: the EEPROM read failed.
        """
        call = "qlUSB_EE_Read"
        self._require_open(call)
        vendor, product, power = c_uint16(), c_uint16(), c_uint16()
        manufacturer, description = create_string_buffer(32), create_string_buffer(64)
        status = self._lib.call(call, byref(vendor), byref(product), byref(power), manufacturer, description)
        _check_usb(call, status)
        return Identity(
            vendor.value,
            product.value,
            power.value,
            manufacturer.value.decode("latin-1"),
            description.value.decode("latin-1"),
        )

    def program_identity(
        self, vendor_id: int, product_id: int, max_power: int, manufacturer: str, description: str
    ) -> None:
        """Programs vendor and product ID, maximum power (mA), manufacturer (at most 31
        characters) and description (at most 63; at most 40 for both together); the rest of the
        identity is kept.

        A description other than "QL380 USB-CAN INTERFACE" makes the device no adapter for
        :func:`list_adapters`.

        :raises UsbStatusError: reading or programming the EEPROM failed.
        """
        call = "qlUSB_EE_Program"
        _check_range(call, "vendor_id", vendor_id, 0, 0xFFFF)
        _check_range(call, "product_id", product_id, 0, 0xFFFF)
        _check_range(call, "max_power", max_power, 0, 0xFFFF)
        maker = _check_text(call, "manufacturer", manufacturer, MAX_MANUFACTURER)
        desc = _check_text(call, "description", description, MAX_DESCRIPTION)
        if len(maker) + len(desc) > MAX_MANUFACTURER_AND_DESCRIPTION:
            raise ArgumentError(
                call,
                f"manufacturer and description have {len(maker)} + {len(desc)} characters, "
                f"at most {MAX_MANUFACTURER_AND_DESCRIPTION} fit together",
            )
        self._require_open(call)
        _check_usb(call, self._lib.call(call, vendor_id, product_id, max_power, maker, desc))

    def program_default_identity(self) -> None:
        """Programs the adapter's default identity (serial number "QL000001" included).

        :raises UsbStatusError: programming the EEPROM failed.
        """
        call = "qlUSB_EE_ProgramToDefault"
        self._require_open(call)
        _check_usb(call, self._lib.call(call))

    # ---- USB chip -----------------------------------------------------------------------------

    def set_latency_timer(self, latency_ms: int) -> None:
        """Sets the USB chip's latency timer (ms)."""
        call = "qlUSB_SetLatencyTimer"
        _check_range(call, "latency_ms", latency_ms, 0, 0xFF)
        self._require_open(call)
        _check_usb(call, self._lib.call(call, latency_ms))

    def latency_timer(self) -> int:
        """The USB chip's latency timer (ms)."""
        call = "qlUSB_GetLatencyTimer"
        self._require_open(call)
        value = c_uint8()
        _check_usb(call, self._lib.call(call, byref(value)))
        return value.value

    def queue_status(self) -> Tuple[int, int]:
        """Bytes waiting in the USB chip's (receive, transmit) queues."""
        call = "qlUSB_GetStatus"
        self._require_open(call)
        rx, tx = c_uint32(), c_uint32()
        _check_usb(call, self._lib.call(call, byref(rx), byref(tx)))
        return rx.value, tx.value

    def purge(self, rx: bool = True, tx: bool = True) -> None:
        """Empties the USB chip's receive and/or transmit queue (bytes never reach the CAN side)."""
        self._require_open("qlUSB_PurgeRX")
        if rx:
            _check_usb("qlUSB_PurgeRX", self._lib.call("qlUSB_PurgeRX"))
        if tx:
            _check_usb("qlUSB_PurgeTX", self._lib.call("qlUSB_PurgeTX"))

    # ---- firmware update ----------------------------------------------------------------------

    def flash(
        self,
        image: BytesLike,
        address: int,
        progress: Optional[Progress] = None,
    ) -> Tuple[int, int, int, int]:
        """Replaces the adapter's firmware through its bootloader, in the one sequence the
        ``qlcan flash`` command follows too.

        Enters the bootloader and reads its version first: a device that does not answer as a
        bootloader is never erased. Then erases, writes ``image`` at ``address`` in blocks of 182
        bytes (the most one write carries), reads every block back and compares it, reads the
        version again and leaves the bootloader. The adapter is opened again and, if
        :meth:`init` was called before, set up again with the same values. The bootloader is
        left whatever fails on the way; what each failure reports is :data:`FLASH_FAILURES`.

        :param image: the firmware bytes.
        :param address: flash address of the image's first byte.
        :param progress: called as ``progress(phase, done, total)`` with phase ``"erase"``,
            ``"write"`` or ``"verify"`` and byte counts of that phase.
        :returns: the bootloader's four version bytes.
        :raises NoResponseError: a step was not answered or acknowledged (its call and what the
            adapter is left with in the text), or leaving the bootloader or setting the adapter
            up again afterwards failed.
        :raises VerifyError: the flash read back differs from the image.
        :raises UsbStatusError: the adapter could not be opened again afterwards.
        """
        call = "flash"
        image = _check_bytes(call, "image", image, 0xFFFFFFFF)
        if not image:
            raise ArgumentError(call, "the image is empty")
        _check_range(call, "address", address, 0, 0xFFFFFFFF - len(image) + 1)
        if progress is not None and not callable(progress):
            raise ArgumentError(call, "progress must be callable")
        self._require_open(call)
        report = progress or (lambda phase, done, total: None)
        lib = self._lib
        total = len(image)
        version = [c_uint8() for _ in range(4)]
        blocks = [(offset, image[offset : offset + MAX_BOOT_WRITE]) for offset in range(0, total, MAX_BOOT_WRITE)]
        with _lib.LOCK:
            result = lib.call("qlBT_Open")
            if result != 0:
                self._reopen()  # a failed entry leaves the chip in normal mode
                raise NoResponseError("qlBT_Open", result, FLASH_FAILURES["enter"])
            failure: Optional[QlcanError] = None
            try:
                result = lib.call("qlBT_Version", *(byref(v) for v in version))
                if result != 0:
                    raise NoResponseError("qlBT_Version", result, FLASH_FAILURES["version"])
                report("erase", 0, total)
                result = lib.call("qlBT_Erase")
                if result != 0:
                    raise NoResponseError("qlBT_Erase", result, FLASH_FAILURES["erase"])
                report("erase", total, total)
                for offset, block in blocks:
                    result = lib.call("qlBT_Write", address + offset, len(block), _buffer(block, len(block)))
                    if result != 0:
                        raise NoResponseError(
                            "qlBT_Write", result, FLASH_FAILURES["write"].format(address=address + offset)
                        )
                    report("write", offset + len(block), total)
                readback = (c_uint8 * MAX_BOOT_READ)()
                for offset, block in blocks:
                    result = lib.call("qlBT_Read", address + offset, len(block), readback)
                    if result != 0:
                        raise NoResponseError(
                            "qlBT_Read", result, FLASH_FAILURES["read"].format(address=address + offset)
                        )
                    got = bytes(readback[: len(block)])
                    if got != block:
                        k = next(k for k in range(len(block)) if got[k] != block[k])
                        where = address + offset + k
                        raise VerifyError(
                            where, FLASH_FAILURES["verify"].format(address=where, held=got[k], wanted=block[k])
                        )
                    report("verify", offset + len(block), total)
                result = lib.call("qlBT_Version", *(byref(v) for v in version))
                if result != 0:
                    raise NoResponseError("qlBT_Version", result, FLASH_FAILURES["version after"])
            except QlcanError as exc:
                failure = exc
            left = lib.call("qlBT_Close") == 0
            if failure is not None:
                self._reopen_quietly()
                if not left:
                    failure.reason += "; leaving the bootloader failed too: power-cycle the adapter"
                    failure.args = (failure._text(),)
                raise failure
            if not left:
                self._reopen_quietly()
                raise NoResponseError("qlBT_Close", 1, FLASH_FAILURES["leave"])
            self._reopen()
            if self._setup is not None:
                result = lib.call("qlCAN_Init", *self._setup)
                if result != 0:
                    raise NoResponseError("qlCAN_Init", result, FLASH_FAILURES["set up again"])
        return version[0].value, version[1].value, version[2].value, version[3].value

    #: The former name of :meth:`flash`.
    update_firmware = flash

    def _reopen_quietly(self) -> None:
        # After a failure that is reported already: opening again is tried, its own failure
        # leaves the adapter closed (is_open False).
        try:
            self._reopen()
            if self._setup is not None:
                self._lib.call("qlCAN_Init", *self._setup)
        except QlcanError:
            pass

    def _leave_failed_entry(self) -> None:
        # A failed entry leaves the chip in normal mode: open the adapter again.
        self._reopen()
