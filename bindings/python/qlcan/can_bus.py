"""python-can interface ``qlcan``: ``can.Bus(interface="qlcan", channel="<serial>")``.

Channel: an adapter's serial number, or an int (or a text of digits that is no attached serial
number) for the adapter at that position of :func:`qlcan.list_adapters`. Without a channel the
one attached adapter is opened; with several attached the bus refuses to guess.

Identifiers: on the adapter's link bit 31 of an identifier marks an extended (29-bit) one. With
``id_mode=0`` (the default) the bus sets bit 31 for extended frames itself and reads it back on
received ones, so standard and extended frames can be mixed. With ``id_mode=1`` the library sets
bit 31 on every frame it sends and clears it on every frame received: all traffic is extended
and standard frames are refused.

Time stamps: ``Message.timestamp`` is host time (``time.time()``) at reception; the adapter's
own 32-bit stamp is kept in ``Message.adapter_timestamp``.

Own messages: the adapter does not hand back what it sent. With ``receive_own_messages=True``
the bus hands out a copy of each frame it sent (``is_rx`` False, host time of the send), ahead
of received frames still waiting.

Overruns: when the library's receive store was full and frames were dropped, the bus logs a
warning on the ``can.qlcan`` logger with the number at its next batch of frames (or when the
store runs empty); :attr:`QlcanBus.dropped_frames` is the total since the bus started.
"""

from __future__ import annotations

import logging
import math
import threading
from collections import deque
import time
from typing import Any, Callable, Deque, List, Optional, Tuple, Union

import can
from can.bus import BusState
from can.exceptions import (
    CanInitializationError,
    CanInterfaceNotImplementedError,
    CanOperationError,
)

from . import _lib
from .adapter import (
    _RECEIVE_FAILURES,
    EXTENDED_FLAG,
    FT_DEVICE_NOT_OPENED,
    Adapter,
    list_adapters,
    wait_for,
)
from .errors import ArgumentError, LibraryNotFoundError, QlcanError, ReceiveError, UsbStatusError

LOG = logging.getLogger("can.qlcan")

_EXT_MASK = 0x1FFFFFFF
_STD_MASK = 0x7FF
_FT_DEVICE_NOT_FOUND = 2
# Most frames taken from the library's store under one hold of the locks.
_BATCH = 128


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


class QlcanMessage(can.Message):
    """A received frame: a :class:`can.Message` that also keeps the adapter's time stamp in
    :attr:`adapter_timestamp` (32 bits, uninterpreted; ``None`` on an own message)."""

    __slots__ = ("adapter_timestamp",)


class QlcanBus(can.BusABC):
    """A QL380 USB-CAN adapter as a python-can bus.

    Every option may also be given as a text (configuration files, ``can.logger``).

    :param channel: serial number of the adapter, or its position in the listing (an int, or a
        text of digits); ``None`` opens the only attached adapter.
    :param can_filters: python-can filters, applied in software.
    :param receive_own_messages: hand out a copy of each frame sent (default False).
    :param setup: the adapter's 32-bit CAN set-up value (its meaning is the firmware's); any int
        literal Python reads with base 0 (``"0x1F4"``, ``"500"``).
    :param id_mode: identifier mode given to the adapter, 0..255 (see the module text).
    :param library: path of the qlcan library (else ``$QLCAN_LIBRARY`` or the loader's search).
    :param poll_interval: seconds slept between receive polls, used only with a library that
        has no receive wait (qlCAN_Wait).
    :raises BusArgumentError: a bad option (before any library call).
    :raises CanInterfaceNotImplementedError: the qlcan library could not be loaded.
    :raises CanInitializationError: the adapter could not be found, opened or set up.
    """

    def __init__(
        self,
        channel: Union[str, int, None] = None,
        can_filters: Optional[can.typechecking.CanFilters] = None,
        receive_own_messages: Any = False,
        setup: Union[int, str] = 0,
        id_mode: Union[int, str] = 0,
        library: Optional[str] = None,
        poll_interval: Union[float, str] = 0.001,
        **kwargs: Any,
    ) -> None:
        if kwargs.get("bitrate") is not None:
            raise CanInitializationError(
                "qlcan: the adapter takes a set-up value, not a bit rate; pass setup=<value>"
            )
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
        setup = _int_option("setup", setup, 0, 0xFFFFFFFF)
        id_mode = _int_option("id_mode", id_mode, 0, 0xFF)
        self._poll = _seconds_option("poll_interval", poll_interval)
        self.receive_own_messages = _bool_option("receive_own_messages", receive_own_messages)
        self._id_mode = id_mode
        self._adapter: Optional[Adapter] = None
        self._state = BusState.ACTIVE
        self._own: Deque[QlcanMessage] = deque()
        self._log_received = False
        self._dropped_total = 0
        self._dropped_seen = 0
        self._receive: Callable[[], Optional[QlcanMessage]] = self._receive_after_shutdown
        try:
            _lib.load(library)
            serial = self._choose(channel)
            adapter = self._open(serial, library)
        except LibraryNotFoundError as exc:
            raise CanInterfaceNotImplementedError(str(exc)) from exc
        except QlcanError as exc:
            raise CanInitializationError(str(exc), error_code=exc.result) from exc
        try:
            adapter.init(setup, id_mode)
            if adapter._lib.has("qlCAN_Recv_Dropped"):
                self._dropped_seen = adapter.dropped()
        except QlcanError as exc:
            adapter.close()
            raise CanInitializationError(str(exc), error_code=exc.result) from exc
        self._adapter = adapter
        self.channel = serial
        self._receive, fast_recv = self._make_receive(adapter)
        # Bound per bus instead of looked up on the class: recv is the hot path, and shutdown
        # removes it again (the class's recv then reports the bus shut down).
        self.recv = fast_recv  # type: ignore[assignment]
        self.channel_info = f"QL380 USB-CAN adapter {serial}"
        super().__init__(channel=serial, can_filters=can_filters, **kwargs)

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
        """The underlying :class:`qlcan.Adapter` for the adapter's services."""
        if self._adapter is None:
            raise CanOperationError("qlcan: the bus is shut down")
        return self._adapter

    @property
    def state(self) -> BusState:
        """``BusState.ERROR`` once receiving found the adapter gone (its receive queue cannot be
        queried: unplugged), else ``BusState.ACTIVE``."""
        return self._state

    @state.setter
    def state(self, new_state: BusState) -> None:
        raise NotImplementedError("qlcan: the adapter has no listen-only or passive mode to set")

    @property
    def dropped_frames(self) -> int:
        """Frames dropped by the library's full receive store since the bus started (as last
        seen by a receive)."""
        return self._dropped_total

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Sends ``msg``; nothing is awaited (``timeout`` is not used). Runs beside a receive
        wait in another thread.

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
        if len(data) > 8:
            raise CanOperationError("qlcan: at most 8 data bytes")
        dlc = msg.dlc if msg.dlc is not None and len(data) <= msg.dlc <= 8 else len(data)
        try:
            self.adapter.send(frame_id, data, dlc)
        except QlcanError as exc:
            raise CanOperationError(str(exc), error_code=exc.result) from exc
        if self.receive_own_messages:
            own = QlcanMessage(
                timestamp=time.time(),
                arbitration_id=msg.arbitration_id,
                is_extended_id=msg.is_extended_id,
                is_rx=False,
                channel=self.channel,
                dlc=dlc,
                data=data,
            )
            own.adapter_timestamp = None
            self._own.append(own)

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        adapter = self._adapter
        if adapter is None:
            self._receive_after_shutdown()
        try:
            msg = wait_for(adapter._lib, self._receive, timeout, self._poll, self._own_message)  # type: ignore[union-attr]
        except ReceiveError as exc:
            raise self._receive_failed(exc) from exc
        return msg, False

    def _own_message(self) -> Optional[QlcanMessage]:
        own = self._own
        return own.popleft() if own else None

    def _receive_failed(self, exc: ReceiveError) -> CanOperationError:
        if exc.result == 2:  # the queue query failed: the adapter is gone
            self._state = BusState.ERROR
        return CanOperationError(f"qlcan: {exc}", error_code=exc.result)

    def _note_dropped(self, now: int) -> None:
        # The library's counter as a receive read it.
        grown = (now - self._dropped_seen) & 0xFFFFFFFF
        if grown:
            self._dropped_seen = now
            self._dropped_total += grown
            LOG.warning(
                "qlcan: %d received frames dropped, the receive store was full (%d since the bus started)",
                grown,
                self._dropped_total,
            )

    def _make_receive(
        self, adapter: Adapter
    ) -> Tuple[Callable[[], Optional[QlcanMessage]], Callable[..., Optional[can.Message]]]:
        """The receive hot path as one closure over everything it touches. Under one hold of the
        locks it takes the frames the library has in its store (up to a batch) and builds their
        messages from the reused output objects; later calls hand them out without a library
        call. A failure met after some frames is raised once they are handed out.

        Returns that closure and the bus's ``recv``: without filters to apply it waits and hands
        out directly, without python-can's general loop (whose result would be the same); with
        filters it goes through that loop."""
        lib = adapter._lib
        fn = adapter._recv_fn or adapter._bind_recv()
        in_store = lib.raw_function("qlCAN_Recv_Status")
        dropped = lib.raw_function("qlCAN_Recv_Dropped") if lib.has("qlCAN_Recv_Dropped") else None
        note_dropped = self._note_dropped
        args = adapter._recv_args
        rx_id, rx_dlc, rx_stamp = adapter._rx_id, adapter._rx_dlc, adapter._rx_stamp
        # The first n data bytes for every n, as views of the output array: one copy per message.
        whole = memoryview(adapter._rx_data).cast("B")
        views = [whole[:n] for n in range(9)]
        # The locks' own methods: cheaper than with-statements; try/finally still releases.
        gate, call = _lib.GATE, _lib.CALL
        gate_try, gate_wait, gate_release = gate.try_acquire, gate.acquire, gate.release
        call_acquire, call_release = call.acquire, call.release
        own = self._own
        own_next = own.popleft
        ready: Deque[QlcanMessage] = deque()
        ready_next, ready_add = ready.popleft, ready.append
        failed: List[int] = []  # a failure result met after frames of the same batch
        now = time.time
        message = QlcanMessage
        new = message.__new__
        channel = self.channel
        all_extended = self._id_mode == 1
        failures = _RECEIVE_FAILURES
        bus = self
        std_mask, ext_mask, batch = _STD_MASK, _EXT_MASK, _BATCH

        def discard() -> None:
            ready.clear()
            del failed[:]

        adapter._discard_hooks.append(discard)

        def receive() -> Optional[QlcanMessage]:
            if own:
                return own_next()
            if ready:
                return ready_next()
            if failed:
                result = failed.pop()
                raise ReceiveError("qlCAN_Recv", result, failures.get(result, "unknown result"))
            if not gate_try(False):
                gate_wait()
            call_acquire()
            counted = None
            try:
                result = fn(*args)
                if result == 0:
                    # This frame, and those already in the store behind it (no driver wait),
                    # taken at one moment: one host time for them all.
                    count = 1 + min(in_store(), batch - 1)
                    stamp = now()
                    while True:
                        frame_id = rx_id.value
                        dlc = rx_dlc.value
                        if dlc > 8:
                            dlc = 8
                        if all_extended:
                            extended = True
                        else:
                            extended = frame_id > std_mask  # bit 31 or wider than 11 bits
                            frame_id &= ext_mask
                        # Every field set directly: can.Message's general constructor is a
                        # good part of the cost of a message.
                        msg = new(message)
                        msg.timestamp = stamp
                        msg.arbitration_id = frame_id
                        msg.is_extended_id = extended
                        msg.is_remote_frame = False
                        msg.is_error_frame = False
                        msg.channel = channel
                        msg.dlc = dlc
                        msg.data = bytearray(views[dlc])
                        msg.is_fd = False
                        msg.is_rx = True
                        msg.bitrate_switch = False
                        msg.error_state_indicator = False
                        msg.adapter_timestamp = rx_stamp.value
                        ready_add(msg)
                        count -= 1
                        if count == 0:
                            break
                        result = fn(*args)
                        if result != 0:
                            break
                if dropped is not None:
                    counted = dropped()
            finally:
                call_release()
                gate_release()
            if counted is not None:
                note_dropped(counted)
            # python-can's log of received messages, looked up once per batch.
            bus._log_received = _recv_log_enabled(bus.RECV_LOGGING_LEVEL)
            if ready:
                if result > 1:
                    failed.append(result)
                return ready_next()
            if result == 1:
                return None
            raise ReceiveError("qlCAN_Recv", result, failures.get(result, "unknown result"))

        general = can.BusABC.recv
        level = self.RECV_LOGGING_LEVEL
        poll = self._poll
        own_message = self._own_message

        def recv(timeout: Optional[float] = None) -> Optional[can.Message]:
            if bus._filters is None:
                if own:
                    msg = own_next()
                elif ready:
                    msg = ready_next()
                else:
                    try:
                        msg = wait_for(lib, receive, timeout, poll, own_message)
                    except ReceiveError as exc:
                        raise bus._receive_failed(exc) from exc
                    if msg is None:
                        return None
                if bus._log_received:
                    _recv_log(level, "Received: %s", msg)
                return msg
            return general(bus, timeout)

        recv.__doc__ = can.BusABC.recv.__doc__
        return receive, recv

    @staticmethod
    def _receive_after_shutdown() -> Optional[QlcanMessage]:
        raise CanOperationError("qlcan: the bus is shut down")

    def flush_tx_buffer(self) -> None:
        """Empties the USB chip's transmit queue."""
        try:
            self.adapter.purge(rx=False, tx=True)
        except QlcanError as exc:
            raise CanOperationError(str(exc), error_code=exc.result) from exc

    def shutdown(self) -> None:
        """Stops periodic tasks and closes the adapter; a second call does nothing. A failed
        close (an unplugged adapter's) is logged: the adapter counts as closed all the same."""
        super().shutdown()
        adapter, self._adapter = self._adapter, None
        self._receive = self._receive_after_shutdown
        self.__dict__.pop("recv", None)
        self._own.clear()
        if adapter is not None:
            try:
                adapter.close()
            except QlcanError as exc:
                LOG.warning("qlcan: closing adapter %s: %s", self.channel, exc)

    @staticmethod
    def _detect_available_configs() -> List[can.typechecking.AutoDetectedConfig]:
        """One configuration per attached adapter; none when the library cannot be used."""
        try:
            serials = list_adapters()
        except QlcanError:
            return []
        return [{"interface": "qlcan", "channel": serial} for serial in serials]


_recv_log_enabled = can.bus.LOG.isEnabledFor
_recv_log = can.bus.LOG.log
