"""python-can interface ``qlcan``: ``can.Bus(interface="qlcan", channel="<serial>")``.

Identifiers: on the adapter's link bit 31 of an identifier marks an extended (29-bit) one. With
``id_mode=0`` (the default) the bus sets bit 31 for extended frames itself and reads it back on
received ones, so standard and extended frames can be mixed. With ``id_mode=1`` the library sets
bit 31 on every frame it sends and clears it on every frame received: all traffic is extended
and standard frames are refused.

Time stamps: ``Message.timestamp`` is host time (``time.time()``) at reception; the adapter's
own 32-bit stamp is kept in ``Message.adapter_timestamp``.
"""

from __future__ import annotations

import time
from typing import Any, Callable, List, Optional, Tuple

import can
from can.exceptions import (
    CanInitializationError,
    CanInterfaceNotImplementedError,
    CanOperationError,
)

from . import _lib
from .adapter import _RECEIVE_FAILURES, EXTENDED_FLAG, Adapter, list_adapters
from .errors import LibraryNotFoundError, QlcanError, ReceiveError

_EXT_MASK = 0x1FFFFFFF
_STD_MASK = 0x7FF


class QlcanMessage(can.Message):
    """A received frame: a :class:`can.Message` that also keeps the adapter's time stamp in
    :attr:`adapter_timestamp` (32 bits, uninterpreted)."""

    __slots__ = ("adapter_timestamp",)


class QlcanBus(can.BusABC):
    """A QL380 USB-CAN adapter as a python-can bus.

    :param channel: serial number of the adapter (``None``: an adapter chosen by the driver).
    :param can_filters: python-can filters, applied in software.
    :param setup: the adapter's 32-bit CAN set-up value (its meaning is the firmware's).
    :param id_mode: identifier mode given to the adapter (see the module text).
    :param library: path of the qlcan library (else ``$QLCAN_LIBRARY`` or the loader's search).
    :param poll_interval: seconds slept between receive polls while waiting.
    :raises CanInterfaceNotImplementedError: the qlcan library could not be loaded.
    :raises CanInitializationError: the adapter could not be opened or set up.
    """

    def __init__(
        self,
        channel: Optional[str] = None,
        can_filters: Optional[can.typechecking.CanFilters] = None,
        setup: int = 0,
        id_mode: int = 0,
        library: Optional[str] = None,
        poll_interval: float = 0.001,
        **kwargs: Any,
    ) -> None:
        if kwargs.get("bitrate") is not None:
            raise CanInitializationError(
                "qlcan: the adapter takes a set-up value, not a bit rate; pass setup=<value>"
            )
        if kwargs.get("fd"):
            raise CanInitializationError("qlcan: the adapter carries classic CAN frames only")
        if poll_interval <= 0:
            raise ValueError("poll_interval must be positive")
        serial = None if channel is None else str(channel)
        self._poll = poll_interval
        self._id_mode = id_mode
        self._adapter: Optional[Adapter] = None
        self._receive: Callable[[], Optional[QlcanMessage]] = self._receive_after_shutdown
        try:
            adapter = Adapter(serial, library=library)
        except LibraryNotFoundError as exc:
            raise CanInterfaceNotImplementedError(str(exc)) from exc
        except QlcanError as exc:
            raise CanInitializationError(str(exc), error_code=exc.result) from exc
        try:
            adapter.init(setup, id_mode)
        except QlcanError as exc:
            adapter.close()
            raise CanInitializationError(str(exc), error_code=exc.result) from exc
        self._adapter = adapter
        self.channel = serial
        self._receive = self._make_receive(adapter)
        self.channel_info = f"QL380 USB-CAN adapter {serial or '(first found)'}"
        super().__init__(channel=serial, can_filters=can_filters, **kwargs)

    @property
    def adapter(self) -> Adapter:
        """The underlying :class:`qlcan.Adapter` for the adapter's services."""
        if self._adapter is None:
            raise CanOperationError("qlcan: the bus is shut down")
        return self._adapter

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Sends ``msg``; nothing is awaited (``timeout`` is not used).

        :raises CanOperationError: a remote, error or FD frame (the adapter sends none of
            them), a bad identifier, or a failed USB write.
        """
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

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        try:
            msg = self._receive()
            if msg is None:
                msg = self._wait(timeout)
        except QlcanError as exc:
            raise CanOperationError(str(exc), error_code=exc.result) from exc
        return msg, False

    def _make_receive(self, adapter: Adapter) -> Callable[[], Optional[QlcanMessage]]:
        """The receive hot path as one closure over everything it touches: one library call under
        the lock, then the message built from the reused output objects."""
        fn = adapter._recv_fn or adapter._bind_recv()
        args = adapter._recv_args
        rx_id, rx_dlc, rx_stamp = adapter._rx_id, adapter._rx_dlc, adapter._rx_stamp
        # The first n data bytes for every n, as views of the output array: one copy per message.
        whole = memoryview(adapter._rx_data).cast("B")
        views = [whole[:n] for n in range(9)]
        # The lock's own methods: cheaper than a with-statement, and try/finally still releases.
        acquire, release = _lib.LOCK.acquire, _lib.LOCK.release
        now = time.time
        message = QlcanMessage
        channel = self.channel
        all_extended = self._id_mode == 1

        def receive() -> Optional[QlcanMessage]:
            acquire()
            try:
                result = fn(*args)
                if result == 0:
                    frame_id = rx_id.value
                    dlc = rx_dlc.value
                    stamp = rx_stamp.value
                    if dlc > 8:
                        dlc = 8
                    data = bytearray(views[dlc])
            finally:
                release()
            if result != 0:
                if result == 1:
                    return None
                raise ReceiveError("qlCAN_Recv", result, _RECEIVE_FAILURES.get(result, "unknown result"))
            if all_extended:
                extended = True
            else:
                extended = frame_id > _STD_MASK  # bit 31 or wider than 11 bits
                frame_id &= _EXT_MASK
            msg = message(now(), frame_id, extended, False, False, channel, dlc, data)
            msg.adapter_timestamp = stamp
            return msg

        return receive

    @staticmethod
    def _receive_after_shutdown() -> Optional[QlcanMessage]:
        raise CanOperationError("qlcan: the bus is shut down")

    def _wait(self, timeout: Optional[float]) -> Optional[QlcanMessage]:
        # Polls with short sleeps, so that waiting does not keep a core busy.
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            if deadline is None:
                time.sleep(self._poll)
            else:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                time.sleep(min(self._poll, remaining))
            msg = self._receive()
            if msg is not None:
                return msg

    def flush_tx_buffer(self) -> None:
        """Empties the USB chip's transmit queue."""
        try:
            self.adapter.purge(rx=False, tx=True)
        except QlcanError as exc:
            raise CanOperationError(str(exc), error_code=exc.result) from exc

    def shutdown(self) -> None:
        """Stops periodic tasks and closes the adapter; a second call does nothing."""
        super().shutdown()
        adapter, self._adapter = self._adapter, None
        self._receive = self._receive_after_shutdown
        if adapter is not None:
            try:
                adapter.close()
            except QlcanError as exc:
                raise CanOperationError(str(exc), error_code=exc.result) from exc

    @staticmethod
    def _detect_available_configs() -> List[can.typechecking.AutoDetectedConfig]:
        """One configuration per attached adapter; none when the library cannot be used."""
        try:
            serials = list_adapters()
        except QlcanError:
            return []
        return [{"interface": "qlcan", "channel": serial} for serial in serials]
