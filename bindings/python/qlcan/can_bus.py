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

Receiving: the bus's own thread takes frames in as they arrive (it waits on the library's
receive wait and takes each batch in under the library's lock rule) and queues them;
``recv()`` reads that queue. ``Message.timestamp`` is host time (``time.time()``) when the frame
was taken in from the adapter, however late the application reads it; the adapter's own 32-bit
stamp is kept in ``Message.adapter_timestamp``.

Own messages: the adapter does not hand back what it sent. With ``receive_own_messages=True``
the bus queues a copy of each frame it sent (``is_rx`` False, host time of the send) among the
received frames, in the order of sending and arrival.

Overruns: frames are dropped when the library's receive store was full (the receive thread fell
behind) or the bus's queue was full (the application read too slowly: the oldest queued frames
make room, as in the library's store). The bus logs a warning on the ``can.qlcan`` logger with
their number when ``recv`` next hands out a frame or times out; :attr:`QlcanBus.dropped_frames`
is the total since the bus started.
"""

from __future__ import annotations

import atexit
import logging
import math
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
    LibraryNotFoundError,
    QlcanError,
    UsbStatusError,
)

LOG = logging.getLogger("can.qlcan")

_EXT_MASK = 0x1FFFFFFF
_STD_MASK = 0x7FF
_FT_DEVICE_NOT_FOUND = 2
# Most frames taken from the library's store under one hold of the locks.
_BATCH = 128
#: Frames the bus's receive queue holds by default (as many as the library's store).
RX_QUEUE_SIZE = 49999
#: Longest slice of the receive thread's wait, in ms, on a quiet bus: another thread's service
#: call (a send never) waits for the slice to end, and so does shutdown. Idle, the thread wakes
#: about 1000 / RECEIVE_SLICE_MS times a second.
RECEIVE_SLICE_MS = 200
#: The slice while other threads' calls contend for the library (within the last
#: CONTENDED_SECONDS): later calls of a burst of service calls wait at most this long.
RECEIVE_SLICE_CONTENDED_MS = 15
CONTENDED_SECONDS = 1.0
#: Pause after a failed USB read before the thread reads again (a read that keeps failing must
#: not make the thread spin).
FAILED_READ_PAUSE = 0.01
#: Longest wait of shutdown() for the receive thread to end (it ends within one slice).
_JOIN_SECONDS = 10.0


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
    """The bus's receive thread and the bounded queue it fills.

    The thread alternates between the library's receive wait (under GATE only, so that a send
    runs beside it) and taking in what arrived (under both locks, at most a batch at a time),
    and queues every frame with the host time it was taken in at. Frames the library took in at
    one moment share that moment's time: those waiting in its store when the first of them was
    handed out. A failure goes into the queue behind the frames received before it; an unplug
    ends the thread.
    """

    def __init__(self, adapter: Adapter, channel: str, id_mode: int, capacity: int, poll: float) -> None:
        self.adapter = adapter
        self.channel = channel
        self.all_extended = id_mode == 1
        self.capacity = capacity
        self.poll = poll
        self.queue: Deque[Any] = deque()
        self.ready = threading.Condition(threading.Lock())
        #: Frames the full queue dropped, and the growth of the library's drop counter, since
        #: the bus started.
        self.queue_dropped = 0
        self.store_dropped = 0
        #: (text, code) once the thread has ended on a failure; every recv raises it then.
        self.failure: Optional[Tuple[str, int]] = None
        self.stopping = False
        self.ended = False
        self._carry = 0  # frames still to hand out with the current stamp
        self._stamp = 0.0
        lib = adapter._lib
        self._lib = lib
        self._has_dropped = lib.has("qlCAN_Recv_Dropped")
        self._dropped_seen = adapter.dropped() if self._has_dropped else 0
        # The first n data bytes for every n, as views of the output array: one copy per message.
        whole = memoryview(adapter._rx_data).cast("B")
        self._views = [whole[:n] for n in range(9)]
        adapter._discard_hooks.append(self.discard)
        self.thread = threading.Thread(target=self._run, name=f"qlcan receive {channel}", daemon=True)

    # ---- the application's side --------------------------------------------------------------

    def put(self, item: Any) -> None:
        """Queues an own message (or a failure) behind what is queued."""
        self._queue([item])

    def _queue(self, items: List[Any]) -> None:
        # The oldest make room, as in the library's store. The application takes frames without
        # this lock, so room is made by taking frames out here and counting exactly those.
        with self.ready:
            queue = self.queue
            if len(items) > self.capacity:
                self.queue_dropped += len(items) - self.capacity
                items = items[-self.capacity :]
            excess = len(queue) + len(items) - self.capacity
            while excess > 0:
                try:
                    queue.popleft()
                except IndexError:
                    break
                self.queue_dropped += 1
                excess -= 1
            queue.extend(items)
            self.ready.notify()

    def discard(self) -> None:
        """The library discarded its received frames (set-up, reset, open): so does the bus.
        Called under the library's locks, so no batch is being taken in meanwhile."""
        with self.ready:
            self.queue.clear()
        self._carry = 0

    def stop(self) -> None:
        self.stopping = True
        if self.thread.is_alive() and self.thread is not threading.current_thread():
            self.thread.join(_JOIN_SECONDS)
        with self.ready:
            self.ended = True
            self.ready.notify_all()

    # ---- the thread --------------------------------------------------------------------------

    def _run(self) -> None:
        try:
            self._loop()
        except BaseException as exc:  # noqa: BLE001 - reaches the application, not lost
            self._end(f"qlcan: the receive thread failed: {exc!r}", 0)

    def _end(self, text: str, code: int) -> None:
        with self.ready:
            self.failure = (text, code)
            self.ready.notify_all()

    def _loop(self) -> None:
        lib = self._lib
        wait = lib.raw_function("qlCAN_Wait") if lib.has("qlCAN_Wait") else None
        gate = _lib.GATE
        while not self.stopping:
            if wait is None:
                time.sleep(self.poll)
            else:
                recent = time.monotonic() - gate.contended_at < CONTENDED_SECONDS
                slice_ms = RECEIVE_SLICE_CONTENDED_MS if recent else RECEIVE_SLICE_MS
                gate.acquire()
                try:
                    result = wait(slice_ms)
                finally:
                    gate.release()
                gate.let_queued_in()
                if result == 2:
                    self._end(_unplugged_text(self.channel), 2)
                    return
                if result == 5:
                    self._read_failed()
                    continue
                if result != 0:
                    continue
            if self.stopping:
                return
            result = self._take_in()
            while result == 0 and not self.stopping:
                # A whole batch: more may wait. Taken in straight away, not after a wait: a
                # wait gives up the interpreter, which a computing thread then holds for its
                # switch interval (5 ms) while the library's store fills up.
                gate.let_queued_in()
                result = self._take_in()
            if result == 2:
                self._end(_unplugged_text(self.channel), 2)
                return
            if result == 5:
                self._read_failed()

    def _read_failed(self) -> None:
        # Result 5: a USB read failed (what it delivered is kept); no unplug, so receiving goes on.
        self.put(
            CanOperationError(
                f"qlcan: receiving from adapter {self.channel}: a USB read failed (result 5); "
                "receiving goes on",
                error_code=5,
            )
        )
        time.sleep(FAILED_READ_PAUSE)

    def _take_in(self) -> int:
        """Takes in at most a batch of frames under one hold of the locks and queues them;
        returns the last qlCAN_Recv result."""
        adapter = self.adapter
        lib = self._lib
        fn = lib.held_function("qlCAN_Recv")
        in_store = lib.held_function("qlCAN_Recv_Status")
        dropped = lib.held_function("qlCAN_Recv_Dropped") if self._has_dropped else None
        args = adapter._recv_args
        rx_id, rx_dlc, rx_stamp = adapter._rx_id, adapter._rx_dlc, adapter._rx_stamp
        views = self._views
        channel = self.channel
        all_extended = self.all_extended
        message = QlcanMessage
        new = message.__new__
        now = time.time
        batch: List[QlcanMessage] = []
        add = batch.append
        result = 1
        with _lib.LOCK:
            if self.stopping or not adapter._is_open:
                return 1
            carry, stamp = self._carry, self._stamp
            for _ in range(_BATCH):
                result = fn(*args)
                if result != 0:
                    break
                if carry == 0:
                    # This frame and those already in the store behind it were taken in by now.
                    stamp = now()
                    carry = 1 + in_store()
                carry -= 1
                frame_id = rx_id.value
                dlc = rx_dlc.value
                if dlc > 8:
                    dlc = 8
                if all_extended:
                    extended = True
                else:
                    extended = frame_id > _STD_MASK  # bit 31 or wider than 11 bits
                    frame_id &= _EXT_MASK
                # Every field set directly: can.Message's general constructor is a good part of
                # the cost of a message.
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
                add(msg)
            self._carry, self._stamp = carry, stamp
            if dropped is not None:
                counted = dropped()
                grown = (counted - self._dropped_seen) & 0xFFFFFFFF
                self._dropped_seen = counted
            else:
                grown = 0
            # Queued inside the hold: a set-up that discards cannot come between.
            if grown:
                self.store_dropped += grown
            if batch:
                self._queue(batch)
        return result

    def get(self, timeout: Optional[float]) -> Optional[Any]:
        """The oldest queued item, waiting up to ``timeout`` seconds (``None``: no limit)."""
        try:
            return self.queue.popleft()
        except IndexError:
            pass
        if timeout is not None and timeout <= 0:
            self._raise_if_ended()
            return None
        deadline = None if timeout is None else time.monotonic() + timeout
        with self.ready:
            while True:
                if self.queue:
                    return self.queue.popleft()
                self._raise_if_ended()
                if deadline is None:
                    self.ready.wait()
                else:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return None
                    self.ready.wait(left)

    def _raise_if_ended(self) -> None:
        if self.failure is not None:
            text, code = self.failure
            raise CanOperationError(text, error_code=code)
        if self.ended:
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
    :param poll_interval: seconds slept between receive polls, used only with a library that
        has no receive wait (qlCAN_Wait).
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
        poll = _seconds_option("poll_interval", poll_interval)
        self.receive_own_messages = _bool_option("receive_own_messages", receive_own_messages)
        self._id_mode = id_mode
        self._adapter: Optional[Adapter] = None
        self._receiver: Optional[_Receiver] = None
        self._state = BusState.ACTIVE
        self._dropped_reported = 0
        self._store_reported = 0
        self._queue_reported = 0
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
            receiver = _Receiver(adapter, serial, id_mode, queue_size, poll)
            self._adapter = adapter
            self._receiver = receiver
            self.channel = serial
            self.channel_info = f"QL380 USB-CAN adapter {serial}"
            super().__init__(channel=serial, can_filters=can_filters, **kwargs)
            receiver.thread.start()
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
        if self._adapter is None:
            raise CanOperationError("qlcan: the bus is shut down")
        return self._adapter

    @property
    def state(self) -> BusState:
        """``BusState.ERROR`` once receiving found the adapter gone (its receive queue cannot be
        queried: unplugged), else ``BusState.ACTIVE``."""
        receiver = self._receiver
        if receiver is not None and receiver.failure is not None and receiver.failure[1] == 2:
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
        return receiver.store_dropped + receiver.queue_dropped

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
        if len(data) > 8:
            raise CanOperationError("qlcan: at most 8 data bytes")
        dlc = msg.dlc if msg.dlc is not None and len(data) <= msg.dlc <= 8 else len(data)
        try:
            self.adapter.send(frame_id, data, dlc)
        except QlcanError as exc:
            raise CanOperationError(f"qlcan: {exc}", error_code=exc.result) from exc
        receiver = self._receiver
        if self.receive_own_messages and receiver is not None:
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
            receiver.put(own)

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        receiver = self._receiver
        if receiver is None:
            raise CanOperationError("qlcan: the bus is shut down")
        item = receiver.get(timeout)
        self._report_dropped(receiver)
        if item is not None and item.__class__ is not QlcanMessage:
            raise item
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

    def _make_recv(self, receiver: _Receiver) -> Callable[..., Optional[can.Message]]:
        """The bus's ``recv``: without filters to apply it reads the queue directly, without
        python-can's general loop (whose result would be the same); with filters it goes through
        that loop."""
        general = can.BusABC.recv
        level = self.RECV_LOGGING_LEVEL
        get = receiver.get
        popleft = receiver.queue.popleft
        message = QlcanMessage
        bus = self

        def recv(timeout: Optional[float] = None) -> Optional[can.Message]:
            if bus._filters is not None:
                return general(bus, timeout)
            try:
                item = popleft()
            except IndexError:
                item = get(timeout)
            if receiver.store_dropped + receiver.queue_dropped != bus._dropped_reported:
                bus._report_dropped(receiver)
            if item is None:
                return None
            if item.__class__ is not message:
                raise item
            if _recv_log_enabled(level):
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
        super().shutdown()
        _LIVE.discard(self)
        receiver, self._receiver = self._receiver, None
        if receiver is not None:
            receiver.stop()
            self._dropped_reported = receiver.store_dropped + receiver.queue_dropped
            if receiver.failure is not None and receiver.failure[1] == 2:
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


@atexit.register
def _shutdown_live_buses() -> None:
    for bus in list(_LIVE):
        try:
            bus.shutdown()
        except Exception as exc:  # noqa: BLE001 - at exit, nobody is left to catch it
            LOG.warning("qlcan: shutting down the bus of adapter %s at exit: %s", bus.channel, exc)


_recv_log_enabled = can.bus.LOG.isEnabledFor
_recv_log = can.bus.LOG.log
