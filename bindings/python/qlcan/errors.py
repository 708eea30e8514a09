"""Exceptions raised by the binding.

Every failure of a library call raises a :class:`QlcanError` that names the call, the value it
returned and, for calls that pass the USB driver's status through, the driver's name of that
status. Arguments the library would refuse or misread are refused in Python, before any call,
with :class:`ArgumentError`.
"""

from __future__ import annotations

from typing import Optional

# The USB driver's status names, by value (the public header's table).
USB_STATUS_NAMES = (
    "FT_OK",
    "FT_INVALID_HANDLE",
    "FT_DEVICE_NOT_FOUND",
    "FT_DEVICE_NOT_OPENED",
    "FT_IO_ERROR",
    "FT_INSUFFICIENT_RESOURCES",
    "FT_INVALID_PARAMETER",
    "FT_INVALID_BAUD_RATE",
    "FT_DEVICE_NOT_OPENED_FOR_ERASE",
    "FT_DEVICE_NOT_OPENED_FOR_WRITE",
    "FT_FAILED_TO_WRITE_DEVICE",
    "FT_EEPROM_READ_FAILED",
    "FT_EEPROM_WRITE_FAILED",
    "FT_EEPROM_ERASE_FAILED",
    "FT_EEPROM_NOT_PRESENT",
    "FT_EEPROM_NOT_PROGRAMMED",
    "FT_INVALID_ARGS",
    "FT_NOT_SUPPORTED",
    "FT_OTHER_ERROR",
    "FT_DEVICE_LIST_NOT_READY",
)


def usb_status_name(status: int) -> str:
    """The USB driver's name of ``status``, ``"FT_UNKNOWN_STATUS"`` for a value it does not define."""
    if 0 <= status < len(USB_STATUS_NAMES):
        return USB_STATUS_NAMES[status]
    return "FT_UNKNOWN_STATUS"


class QlcanError(Exception):
    """A library call failed.

    :ivar call: the library function (``"qlCAN_SerialOpen"``) or binding step that failed.
    :ivar result: the value the call returned; ``None`` when no call was made.
    :ivar status_name: the USB driver's status name for calls that return a USB status, else ``None``.
    """

    def __init__(
        self,
        call: str,
        result: Optional[int],
        reason: str = "",
        status_name: Optional[str] = None,
    ) -> None:
        self.call = call
        self.result = result
        self.reason = reason
        self.status_name = status_name
        super().__init__(self._text())

    def _text(self) -> str:
        text = f"{self.call} failed"
        if self.status_name is not None:
            text += f" with {self.status_name} ({self.result})"
        elif self.result is not None:
            text += f" with result {self.result}"
        if self.reason:
            text += f": {self.reason}"
        return text


class UsbStatusError(QlcanError):
    """A call that passes the USB driver's status through returned a status other than FT_OK."""

    def __init__(self, call: str, status: int, reason: str = "") -> None:
        super().__init__(call, status, reason, usb_status_name(status))

    @property
    def status(self) -> int:
        """The driver's status code (the same as :attr:`result`)."""
        return int(self.result or 0)


class NoResponseError(QlcanError):
    """The adapter (or its bootloader) did not answer a command within the wait."""


class ReceiveError(QlcanError):
    """Taking in what the adapter sent failed: the receive queue query (``qlCAN_Recv`` and
    ``qlCAN_Wait`` result 2: the adapter is gone) or a USB read (``qlCAN_Recv`` result 5)."""


class VerifyError(QlcanError):
    """Flash read back after a firmware update differs from the image written."""

    def __init__(self, address: int, reason: str = "") -> None:
        self.address = address
        super().__init__("verify", None, reason or f"flash differs from the image at 0x{address:08X}")


class UnsupportedError(QlcanError):
    """The loaded library does not export the function the binding needs."""


class LibraryNotFoundError(QlcanError):
    """The qlcan shared library could not be found or loaded."""


class DriverNotFoundError(LibraryNotFoundError):
    """The qlcan library was found, but the USB driver library it needs could not be loaded."""


class BitrateTableError(QlcanError):
    """The bit-rate table has no entry for a rate, or a table file is unreadable or malformed."""

    def __init__(self, reason: str) -> None:
        super().__init__("bit-rate table", None, reason)

    def _text(self) -> str:
        return self.reason


class ArgumentError(QlcanError, ValueError):
    """An argument was refused before any library call was made."""

    def __init__(self, call: str, reason: str) -> None:
        super().__init__(call, None, reason)


try:
    from can.exceptions import CanOperationError as _CanOperationError
except ImportError:  # python-can is a dependency; without it this is a plain QlcanError
    _CanOperationError = Exception  # type: ignore[misc,assignment]


class ForkedError(QlcanError, _CanOperationError):  # type: ignore[misc]
    """An adapter or bus of the parent process used in a child made by ``fork``: the child has
    no share in the parent's device or receive thread. Also python-can's ``CanOperationError``."""

    def __init__(self, what: str) -> None:
        QlcanError.__init__(
            self, what, None, "it belongs to the process that forked this one; open a new one here"
        )
        self.error_code = None
