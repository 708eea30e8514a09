"""python-can interface ``qlcan``: ``can.Bus(interface="qlcan", channel="<serial>")``.

Channel: an adapter's serial number, or an int (or a text of digits that is no attached serial
number) for the adapter at that position of :func:`qlcan.list_adapters`. Without a channel the
one attached adapter is opened; with several attached the bus refuses to guess.

Bit rate: ``bitrate=500000`` looks the adapter's set-up value up in the bit-rate table
(:mod:`qlcan.bitrates`); ``setup=`` gives the set-up value itself. One of the two, not both.

Identifiers: on the adapter's link bit 31 of an identifier marks an extended (29-bit) one. With
``id_mode=0`` (the default) the bus sets bit 31 for extended frames itself and reads it back on
received ones, so standard and extended frames can be mixed. With ``id_mode=1`` the library sets
bit 31 on every frame it sends and clears it on every frame received: all traffic is extended
and standard frames are refused.

Receiving: the binding's C receive helper takes frames in on its own thread as they arrive
(it waits on the library's receive wait and takes each batch in under the binding's lock),
stamps each with the system clock and queues it in a bounded ring; ``recv()`` takes a batch at
a time. ``Message.timestamp`` is host time (``time.time()``'s clock) when the frame was taken in
from the adapter, however late and however busy the application reads it; the adapter's own
32-bit stamp is kept in ``Message.adapter_timestamp``. A failed USB read is counted
(:attr:`QlcanBus.failed_reads`) and logged once per burst; receiving goes on. ``fileno()`` is
readable while messages are queued.

Own messages: the adapter does not hand back what it sent. With ``receive_own_messages=True``
the bus queues a copy of each frame it sent (``is_rx`` False, host time of the send) among the
received frames, in the order of sending and arrival.

Overruns: frames are dropped when the library's receive store was full (the receive helper fell
behind) or the bus's queue was full (the application read too slowly: the oldest queued frames
make room, as in the library's store). The bus logs a warning on the ``can.qlcan`` logger with
their number when ``recv`` next takes a batch or times out; :attr:`QlcanBus.dropped_frames`
is the total since the bus started.
"""

from __future__ import annotations

import atexit
import ctypes
import logging
import math
import struct
import threading
import time
import weakref
from collections import deque
from typing import Any, Callable, Deque, List, Optional, Tuple, Union

import can
from can.bus import BusState
from can.exceptions import (
    CanInitializationError,
    CanInterfaceNotImplementedError,
    CanOperationError,
)

from . import _lib, bitrates
from .adapter import EXTENDED_FLAG, FT_DEVICE_NOT_OPENED, Adapter, list_adapters
from .errors import (
    ArgumentError,
    BitrateTableError,
    DriverNotFoundError,
    ForkedError,
    LibraryNotFoundError,
    QlcanError,
    UsbStatusError,
)

LOG = logging.getLogger("can.qlcan")

_EXT_MASK = 0x1FFFFFFF
_STD_MASK = 0x7FF
_FT_DEVICE_NOT_FOUND = 2
# Most frames taken from the receive helper in one call.
_BATCH = 512
# One frame as the helper queues it (_lib.RxFrame): stamp, identifier, adapter stamp, DLC,
# kind (1: a copy of a sent frame), data.
_RECORD = struct.Struct("<dIIBB8s6x")
#: Frames the bus's receive queue holds by default (as many as the library's store).
RX_QUEUE_SIZE = 49999
# Longest wait of a recv in the main thread between looks for signals (Ctrl-C), in ms.
_MAIN_SLICE_MS = 500
#: Failed USB reads closer together than this (seconds) are one burst, logged once.
FAILED_READ_BURST = 1.0


class BusArgumentError(ArgumentError, CanInitializationError):
    """A bad option of the bus: both a :class:`qlcan.ArgumentError` and python-can's
    :class:`~can.CanInitializationError`."""

    def __init__(self, option: str, reason: str) -> None:
        ArgumentError.__init__(self, option, reason)
        self.error_code = None

    def _text(self) -> str:
        return f"qlcan: option {self.call}: {self.reason}"


def _int_option(name: str, value: Any, low: int, high: int) -> int:
    # Options come as ints from code and as texts from configuration files and command lines.
    if isinstance(value, str):
        try:
            value = int(value.strip(), 0)
        except ValueError:
            raise BusArgumentError(name, f"{value!r} is not an integer literal") from None
    elif isinstance(value, bool) or not isinstance(value, int):
        raise BusArgumentError(name, f"must be an integer, not {type(value).__name__}")
    if not low <= value <= high:
        raise BusArgumentError(name, f"{value} is outside {low}..{high}")
    return value


def _seconds_option(name: str, value: Any) -> float:
    if isinstance(value, str):
        try:
            value = float(value.strip())
        except ValueError:
            raise BusArgumentError(name, f"{value!r} is not a number") from None
    elif isinstance(value, bool) or not isinstance(value, (int, float)):
        raise BusArgumentError(name, f"must be a number of seconds, not {type(value).__name__}")
    if not 0 < value < math.inf:
        raise BusArgumentError(name, f"{value} must be a positive number of seconds")
    return float(value)


_TRUE_WORDS = ("1", "true", "yes", "on")
_FALSE_WORDS = ("0", "false", "no", "off")


def _bool_option(name: str, value: Any) -> bool:
    if isinstance(value, str):
        word = value.strip().lower()
        if word in _TRUE_WORDS or word in _FALSE_WORDS:
            return word in _TRUE_WORDS
        raise BusArgumentError(name, f"{value!r} is not a truth value")
    if isinstance(value, (bool, int)) and value in (0, 1):
        return bool(value)
    raise BusArgumentError(name, f"must be True or False, not {value!r}")


def _attached_text(serials: List[str]) -> str:
    return "attached: " + ", ".join(serials) if serials else "no adapter attached"


def _unplugged_text(serial: str) -> str:
    # The qlcan tool's words for the same event.
    return (
        f"qlcan: receiving failed: adapter {serial} stopped answering (its receive queue query "
        "failed); check the cable"
    )


def _rate_option(value: Any) -> int:
    # As the bit-rate table writes rates: 500000, "500000", "500k", "1M".
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise BusArgumentError("bitrate", f"must be a number of bits per second, not {value!r}")
    rate = bitrates.parse_rate(value.strip()) if isinstance(value, str) else value
    if rate is None or not 0 < rate <= bitrates.MAX_RATE:
        raise BusArgumentError("bitrate", f"{value!r} is no bit rate (500000, 500k, 1M)")
    return rate


class QlcanMessage(can.Message):
    """A received frame: a :class:`can.Message` that also keeps the adapter's time stamp in
    :attr:`adapter_timestamp` (32 bits, uninterpreted; ``None`` on an own message)."""

    __slots__ = ("adapter_timestamp",)


class _Receiver:
    """The bus's side of the receive helper: its thread takes frames in as they arrive, stamps
    them and queues them in its ring; :meth:`get` takes them out a batch at a time and builds
    the messages. A failed USB read is counted there and receiving goes on; an unplug ends the
    helper's thread once the frames before it are handed out."""

    def __init__(self, adapter: Adapter, channel: str, id_mode: int, capacity: int) -> None:
        helper = adapter._lib.helper
        if helper is None or not helper.bound:
            raise CanInitializationError(
                f"qlcan: {adapter._lib.path} has no receive wait (qlCAN_Wait): update the library"
            )
        self.helper = helper
        self.adapter = adapter
        self.channel = channel
        self.all_extended = id_mode == 1
        self.capacity = capacity
        self.pending: Deque[QlcanMessage] = deque()
        #: The helper's totals since the bus started: frames its full ring dropped, frames the
        #: library's full store dropped, failed USB reads.
        self.counters = (ctypes.c_uint64 * 3)()
        self._buffer = (_lib.RxFrame * _BATCH)()
        self._bytes = memoryview(self._buffer).cast("B")
        self._take_lock = threading.Lock()
        #: The helper's end result once its ring is empty and receiving ended (see _lib).
        self.end: Optional[int] = None
        #: Set once fileno() was asked for: the descriptor then follows the bus's own queue too.
        self.watched = False
        adapter._discard_hooks.append(self.discard)

    @property
    def queue_dropped(self) -> int:
        return self.counters[0]

    @property
    def store_dropped(self) -> int:
        return self.counters[1]

    @property
    def failed_reads(self) -> int:
        return self.counters[2]

    def update(self) -> None:
        """Brings the totals up to date without taking anything."""
        self.helper.take_now(self._buffer, 0, 0, self.counters, 1, len(self.pending))

    def start(self) -> None:
        result = self.helper.start(self.capacity)
        if result != 0:
            raise CanInitializationError(
                f"qlcan: the receive helper could not start (result {result})", error_code=result
            )

    def stop(self) -> None:
        self.helper.stop()

    def put(self, frame_id: int, dlc: int, data: bytes, stamp: float) -> None:
        """Queues a copy of a sent frame behind what is queued."""
        self.helper.put(frame_id, dlc, (ctypes.c_uint8 * 8).from_buffer_copy(data.ljust(8, b"\0")),
                        stamp, 1)

    def discard(self) -> None:
        """The library discarded its received frames (set-up, reset, open): so does the bus.
        Called under the library's lock, so no batch is being taken in meanwhile."""
        self.helper.discard()
        self.pending.clear()

    def _build(self, count: int) -> None:
        channel = self.channel
        all_extended = self.all_extended
        message = QlcanMessage
        new = message.__new__
        add = self.pending.append
        for stamp, frame_id, adapter_stamp, dlc, kind, data in _RECORD.iter_unpack(
            self._bytes[: count * _RECORD.size]
        ):
            if dlc >= 8:
                dlc = 8
                payload = bytearray(data)
            else:
                payload = bytearray(data[:dlc])
            extended = all_extended or frame_id > _STD_MASK  # bit 31 or wider than 11 bits
            # Every field set directly: can.Message's general constructor is a good part of the
            # cost of a message.
            msg = new(message)
            msg.timestamp = stamp
            msg.arbitration_id = frame_id & _EXT_MASK
            msg.is_extended_id = extended
            msg.is_remote_frame = False
            msg.is_error_frame = False
            msg.channel = channel
            msg.dlc = dlc
            msg.data = payload
            msg.is_fd = False
            msg.bitrate_switch = False
            msg.error_state_indicator = False
            if kind:
                msg.is_rx = False
                msg.adapter_timestamp = None
            else:
                msg.is_rx = True
                msg.adapter_timestamp = adapter_stamp
            add(msg)

    def refill(self) -> None:
        """Takes what the helper queued without waiting (keeps fileno() readable exactly while
        messages are queued)."""
        with self._take_lock:
            if not self.pending and self.end is None:
                count = self.helper.take_now(self._buffer, _BATCH, 0, self.counters, self.watched, 0)
                if count > 0:
                    self._build(count)

    def get(self, timeout: Optional[float]) -> Optional[QlcanMessage]:
        """The oldest queued message, waiting up to ``timeout`` seconds (``None``: no limit)."""
        pending = self.pending
        with self._take_lock:
            if pending:
                return pending.popleft()
            if self.end is None:
                count = self.helper.take_now(self._buffer, _BATCH, 0, self.counters, self.watched, 0)
                if count > 0:
                    self._build(count)
                    return pending.popleft()
                if count < 0:
                    self.end = count
            if self.end is not None:
                self._raise_ended()
            if timeout is not None and timeout <= 0:
                return None
            deadline = None if timeout is None else time.monotonic() + timeout
            main = threading.current_thread() is threading.main_thread()
            while True:
                if deadline is None:
                    ms = -1
                else:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return None
                    ms = max(1, math.ceil(left * 1000))
                if main and (ms < 0 or ms > _MAIN_SLICE_MS):
                    ms = _MAIN_SLICE_MS  # the main thread comes back to handle signals (Ctrl-C)
                count = self.helper.take(self._buffer, _BATCH, ms, self.counters, self.watched, 0)
                if count > 0:
                    self._build(count)
                    return pending.popleft()
                if count < 0:
                    self.end = count
                    self._raise_ended()

    def _raise_ended(self) -> None:
        if self.end == _lib.UNPLUGGED:
            raise CanOperationError(_unplugged_text(self.channel), error_code=2)
        if self.end == _lib.FORKED:
            raise ForkedError(f"the bus of adapter {self.channel}")
        raise CanOperationError("qlcan: the bus is shut down")


class QlcanBus(can.BusABC):
    """A QL380 USB-CAN adapter as a python-can bus.

    Every option may also be given as a text (configuration files, ``can.logger``).

    :param channel: serial number of the adapter, or its position in the listing (an int, or a
        text of digits); ``None`` opens the only attached adapter.
    :param can_filters: python-can filters, applied in software.
    :param receive_own_messages: hand out a copy of each frame sent (default False).
    :param bitrate: the bit rate in bits per second (``500000``, ``"500k"``), looked up in the
        bit-rate table (:mod:`qlcan.bitrates`); not together with ``setup``.
    :param setup: the adapter's 32-bit CAN set-up value (its meaning is the firmware's); any int
        literal Python reads with base 0 (``"0x1F4"``, ``"500"``). Without ``bitrate`` or
        ``setup`` the set-up value is 0.
    :param id_mode: identifier mode given to the adapter, 0..255 (see the module text).
    :param rx_queue_size: frames the bus's receive queue holds, 1..10000000 (default 49999).
    :param library: path of the qlcan library (else ``$QLCAN_LIBRARY`` or the loader's search).
    :param poll_interval: accepted and not used (the receive helper always waits with the
        library's receive wait, qlCAN_Wait).
    :raises BusArgumentError: a bad option (before any library call).
    :raises CanInterfaceNotImplementedError: the qlcan library (or the USB driver library it
        needs) could not be loaded.
    :raises CanInitializationError: the adapter could not be found, opened or set up, or the
        bit-rate table has no entry for the bit rate.
    """

    def __init__(
        self,
        channel: Union[str, int, None] = None,
        can_filters: Optional[can.typechecking.CanFilters] = None,
        receive_own_messages: Any = False,
        setup: Union[int, str, None] = None,
        id_mode: Union[int, str] = 0,
        library: Optional[str] = None,
        poll_interval: Union[float, str] = 0.001,
        rx_queue_size: Union[int, str] = RX_QUEUE_SIZE,
        bitrate: Union[int, str, None] = None,
        **kwargs: Any,
    ) -> None:
        if kwargs.get("fd") not in (None, False, 0, "0", "False", "false"):
            raise CanInitializationError("qlcan: the adapter carries classic CAN frames only")
        if channel is not None and (isinstance(channel, bool) or not isinstance(channel, (str, int))):
            raise BusArgumentError("channel", f"must be a serial number or a position, not {channel!r}")
        if isinstance(channel, int) and channel < 0:
            raise BusArgumentError("channel", f"position {channel} is negative")
        if isinstance(channel, str) and not channel.strip():
            raise BusArgumentError("channel", "the serial number is empty")
        if library is not None and not isinstance(library, str):
            raise BusArgumentError("library", f"must be a path, not {type(library).__name__}")
        if bitrate is not None and setup is not None:
            raise BusArgumentError("bitrate", "give a bit rate or a set-up value (setup=), not both")
        if bitrate is not None:
            rate = _rate_option(bitrate)
            try:
                setup = bitrates.setup_for(rate)
            except BitrateTableError as exc:
                raise CanInitializationError(f"qlcan: {exc}") from exc
        setup = _int_option("setup", 0 if setup is None else setup, 0, 0xFFFFFFFF)
        id_mode = _int_option("id_mode", id_mode, 0, 0xFF)
        queue_size = _int_option("rx_queue_size", rx_queue_size, 1, 10_000_000)
        _seconds_option("poll_interval", poll_interval)  # checked; the helper always waits
        self.receive_own_messages = _bool_option("receive_own_messages", receive_own_messages)
        self._id_mode = id_mode
        self._adapter: Optional[Adapter] = None
        self._receiver: Optional[_Receiver] = None
        self._state = BusState.ACTIVE
        self._dropped_reported = 0
        self._store_reported = 0
        self._queue_reported = 0
        self._failed_reported = 0
        self._failed_last = -math.inf
        self._forked = False
        try:
            _lib.load(library)
            serial = self._choose(channel)
            adapter = self._open(serial, library)
        except LibraryNotFoundError as exc:
            raise CanInterfaceNotImplementedError(f"qlcan: {exc}") from exc
        except QlcanError as exc:
            raise CanInitializationError(f"qlcan: {exc}", error_code=exc.result) from exc
        try:
            adapter.init(setup, id_mode)
            receiver = _Receiver(adapter, serial, id_mode, queue_size)
            self._adapter = adapter
            self._receiver = receiver
            self.channel = serial
            self.channel_info = f"QL380 USB-CAN adapter {serial}"
            super().__init__(channel=serial, can_filters=can_filters, **kwargs)
            receiver.start()
        except BaseException as exc:
            # Whatever failed, the adapter is released and the caller gets one CanError.
            self._adapter = None
            try:
                adapter.close()
            except QlcanError as close_exc:
                LOG.debug("qlcan: closing adapter %s after a failed start: %s", serial, close_exc)
            if isinstance(exc, can.CanError) or not isinstance(exc, Exception):
                raise
            code = exc.result if isinstance(exc, QlcanError) else None
            raise CanInitializationError(f"qlcan: {exc}", error_code=code) from exc
        _LIVE.add(self)
        # Bound per bus instead of looked up on the class: recv is the hot path, and shutdown
        # removes it again (the class's recv then reports the bus shut down).
        self.recv = self._make_recv(receiver)  # type: ignore[assignment]

    @staticmethod
    def _choose(channel: Union[str, int, None]) -> str:
        """The serial number to open for ``channel``."""
        if isinstance(channel, str):
            channel = channel.strip()
        serials = list_adapters()
        if channel is None:
            if len(serials) == 1:
                return serials[0]
            if not serials:
                raise CanInitializationError("qlcan: no adapter attached")
            raise CanInitializationError(
                f"qlcan: several adapters attached ({', '.join(serials)}): "
                "choose one with channel=<serial number or position>"
            )
        if isinstance(channel, str) and (channel in serials or not channel.isdigit()):
            return channel  # opened as given: a serial number that lists as no adapter opens too
        position = int(channel)
        if position >= len(serials):
            raise CanInitializationError(f"qlcan: no adapter at position {position}; {_attached_text(serials)}")
        return serials[position]

    @staticmethod
    def _open(serial: str, library: Optional[str]) -> Adapter:
        try:
            return Adapter(serial, library=library)
        except UsbStatusError as exc:
            if exc.status == _FT_DEVICE_NOT_FOUND:
                raise CanInitializationError(
                    f"qlcan: no adapter with serial number {serial} (FT_DEVICE_NOT_FOUND); "
                    + _attached_text(list_adapters()),
                    error_code=exc.status,
                ) from exc
            if exc.status == FT_DEVICE_NOT_OPENED:
                raise CanInitializationError(
                    f"qlcan: adapter {serial} is held by another program (FT_DEVICE_NOT_OPENED): "
                    "close it there first",
                    error_code=exc.status,
                ) from exc
            raise

    @property
    def adapter(self) -> Adapter:
        """The underlying :class:`qlcan.Adapter` for the adapter's services. Its receive calls
        would take frames from under the bus's receive thread: receive through the bus."""
        if self._forked:
            raise ForkedError(f"the bus of adapter {self.channel}")
        if self._adapter is None:
            raise CanOperationError("qlcan: the bus is shut down")
        return self._adapter

    @property
    def state(self) -> BusState:
        """``BusState.ERROR`` once receiving found the adapter gone (its receive queue cannot be
        queried: unplugged), else ``BusState.ACTIVE``."""
        receiver = self._receiver
        if receiver is not None and receiver.end == _lib.UNPLUGGED:
            self._state = BusState.ERROR
        return self._state

    @state.setter
    def state(self, new_state: BusState) -> None:
        raise NotImplementedError("qlcan: the adapter has no listen-only or passive mode to set")

    @property
    def dropped_frames(self) -> int:
        """Received frames dropped since the bus started: by the library's full receive store
        and by the bus's full receive queue."""
        receiver = self._receiver
        if receiver is None:
            return self._dropped_reported
        receiver.update()
        return receiver.store_dropped + receiver.queue_dropped

    @property
    def failed_reads(self) -> int:
        """USB reads that failed since the bus started (receiving went on after each)."""
        receiver = self._receiver
        if receiver is None:
            return self._failed_reported
        receiver.update()
        return receiver.failed_reads

    def fileno(self) -> int:
        """A descriptor (a socket on Windows) that is readable while received messages are
        queued, or once receiving has ended, for ``select`` and asyncio."""
        receiver = self._receiver
        if self._forked or receiver is None:
            self.adapter  # raises the reason
        assert receiver is not None
        receiver.watched = True
        return int(receiver.helper.fileno())

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Sends ``msg``; nothing is awaited (``timeout`` is not used). Runs beside the receive
        thread's wait.

        :raises CanOperationError: a remote, error or FD frame (the adapter sends none of
            them), a bad identifier, or a failed USB write.
        """
        if not isinstance(msg, can.Message):
            raise CanOperationError(f"qlcan: a can.Message is needed, not {type(msg).__name__}")
        if msg.is_remote_frame:
            raise CanOperationError(
                "qlcan: the adapter cannot send remote frames (its transmit frame has no RTR bit)"
            )
        if msg.is_error_frame:
            raise CanOperationError("qlcan: error frames cannot be sent")
        if msg.is_fd:
            raise CanOperationError("qlcan: the adapter carries classic CAN frames only")
        frame_id = msg.arbitration_id
        if msg.is_extended_id:
            if not 0 <= frame_id <= _EXT_MASK:
                raise CanOperationError(f"qlcan: extended identifier 0x{frame_id:X} out of range")
            frame_id |= EXTENDED_FLAG
        else:
            if not 0 <= frame_id <= _STD_MASK:
                raise CanOperationError(f"qlcan: standard identifier 0x{frame_id:X} out of range")
            if self._id_mode == 1:
                raise CanOperationError("qlcan: with id_mode 1 every frame is sent extended")
        data = bytes(msg.data)
        if len(data) > 8 or (msg.dlc is not None and msg.dlc > 8):
            raise CanOperationError(
                f"qlcan: DLC {max(len(data), msg.dlc or 0)}: the adapter carries classic CAN "
                "frames of at most 8 data bytes"
            )
        dlc = msg.dlc if msg.dlc is not None and len(data) <= msg.dlc else len(data)
        try:
            self.adapter.send(frame_id, data, dlc)
        except QlcanError as exc:
            raise CanOperationError(f"qlcan: {exc}", error_code=exc.result) from exc
        receiver = self._receiver
        if self.receive_own_messages and receiver is not None:
            receiver.put(frame_id, dlc, data, time.time())

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        receiver = self._receiver
        if self._forked:
            raise ForkedError(f"the bus of adapter {self.channel}")
        if receiver is None:
            raise CanOperationError("qlcan: the bus is shut down")
        item = receiver.get(timeout)
        self._report_dropped(receiver)
        return item, False

    def _report_dropped(self, receiver: _Receiver) -> None:
        store, queue = receiver.store_dropped, receiver.queue_dropped
        total = store + queue
        for grown, why in (
            (store - self._store_reported, "the receive store was full"),
            (queue - self._queue_reported, "the bus's receive queue was full (read faster, or enlarge rx_queue_size)"),
        ):
            if grown:
                LOG.warning("qlcan: %d received frames dropped, %s (%d since the bus started)", grown, why, total)
        self._store_reported, self._queue_reported = store, queue
        self._dropped_reported = total
        failed = receiver.failed_reads
        if failed != self._failed_reported:
            now = time.monotonic()
            if now - self._failed_last >= FAILED_READ_BURST:
                LOG.warning(
                    "qlcan: receiving from adapter %s: %d USB read%s failed (result 5); receiving "
                    "goes on (%d since the bus started)", self.channel, failed - self._failed_reported,
                    "" if failed - self._failed_reported == 1 else "s", failed,
                )
            self._failed_last = now
            self._failed_reported = failed

    def _make_recv(self, receiver: _Receiver) -> Callable[..., Optional[can.Message]]:
        """The bus's ``recv``: without filters to apply it reads the queue directly, without
        python-can's general loop (whose result would be the same); with filters it goes through
        that loop."""
        general = can.BusABC.recv
        level = self.RECV_LOGGING_LEVEL
        get = receiver.get
        pending = receiver.pending
        popleft = pending.popleft
        counters = receiver.counters
        bus = self

        def recv(timeout: Optional[float] = None) -> Optional[can.Message]:
            if bus._filters is not None:
                return general(bus, timeout)
            try:
                item = popleft()
            except IndexError:
                # The totals change only when the helper is asked: checked then.
                item = get(timeout)
                if counters[0] + counters[1] != bus._dropped_reported or counters[2] != bus._failed_reported:
                    bus._report_dropped(receiver)
            else:
                if not pending and receiver.watched:
                    receiver.refill()
            if item is not None and _recv_log_enabled(level):
                _recv_log(level, "Received: %s", item)
            return item

        recv.__doc__ = can.BusABC.recv.__doc__
        return recv

    def flush_tx_buffer(self) -> None:
        """Empties the USB chip's transmit queue."""
        try:
            self.adapter.purge(rx=False, tx=True)
        except QlcanError as exc:
            raise CanOperationError(f"qlcan: {exc}", error_code=exc.result) from exc

    def shutdown(self) -> None:
        """Stops periodic tasks and the receive thread and closes the adapter; a second call
        does nothing. A failed close (an unplugged adapter's) is logged: the adapter counts as
        closed all the same."""
        if self._forked:
            return  # the parent's bus: nothing of it to stop or release here
        super().shutdown()
        _LIVE.discard(self)
        receiver, self._receiver = self._receiver, None
        if receiver is not None:
            receiver.stop()  # joins the helper's thread: within one slice of its wait
            receiver.update()
            self._dropped_reported = receiver.store_dropped + receiver.queue_dropped
            self._failed_reported = receiver.failed_reads
            if receiver.end == _lib.UNPLUGGED:
                self._state = BusState.ERROR
        adapter, self._adapter = self._adapter, None
        self.__dict__.pop("recv", None)
        if adapter is not None:
            try:
                adapter.close()
            except QlcanError as exc:
                LOG.warning("qlcan: closing adapter %s: %s", self.channel, exc)

    @staticmethod
    def _detect_available_configs() -> List[can.typechecking.AutoDetectedConfig]:
        """One configuration per attached adapter; none when the library cannot be used (the
        reason is logged on the ``can.qlcan`` logger)."""
        try:
            serials = list_adapters()
        except DriverNotFoundError as exc:
            LOG.info("qlcan: no adapters detected: the USB driver is missing: %s", exc)
            return []
        except LibraryNotFoundError as exc:
            LOG.info("qlcan: no adapters detected: the qlcan library could not be loaded: %s", exc)
            return []
        except QlcanError as exc:
            LOG.info("qlcan: no adapters detected: listing them failed: %s", exc)
            return []
        if not serials:
            LOG.info("qlcan: no adapters detected: none is attached (the USB driver lists none)")
        return [{"interface": "qlcan", "channel": serial} for serial in serials]


# Buses still open: shut down at interpreter exit, so that no receive thread is inside the
# library while the interpreter and the libraries are torn down.
_LIVE: "weakref.WeakSet[QlcanBus]" = weakref.WeakSet()


def _forked_child() -> None:
    # The parent's buses are dead here: their helper thread and device stay the parent's, and
    # exit waits for nothing of them.
    for bus in list(_LIVE):
        bus._forked = True
        bus._receiver = None
        bus._adapter = None
        bus.__dict__.pop("recv", None)
    _LIVE.clear()


_lib.fork_hooks.append(_forked_child)


@atexit.register
def _shutdown_live_buses() -> None:
    for bus in list(_LIVE):
        try:
            bus.shutdown()
        except Exception as exc:  # noqa: BLE001 - at exit, nobody is left to catch it
            LOG.warning("qlcan: shutting down the bus of adapter %s at exit: %s", bus.channel, exc)


_recv_log_enabled = can.bus.LOG.isEnabledFor
_recv_log = can.bus.LOG.log
