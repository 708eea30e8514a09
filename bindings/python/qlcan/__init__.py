"""Python binding of the qlcan library for the QL380 USB-CAN adapter.

Python over the library's C API (ctypes), with a small C receive helper of its own. The library file is found by an explicit path
(:func:`load_library`, or the ``library`` argument of :class:`Adapter`), by the environment
variable ``QLCAN_LIBRARY``, or by the system loader's usual search for ``libqlcan.so.1``.

The python-can interface is :class:`qlcan.can_bus.QlcanBus`, registered as ``qlcan``; the
bit-rate table it reads for ``bitrate=`` is :mod:`qlcan.bitrates`.
"""

from __future__ import annotations

from importlib import metadata
from typing import Optional

from . import _lib, bitrates
from .adapter import Adapter, Frame, Identity, library_version, list_adapters, usb_devices
from .errors import (
    ArgumentError,
    BitrateTableError,
    DriverNotFoundError,
    ForkedError,
    LibraryNotFoundError,
    NoResponseError,
    QlcanError,
    ReceiveError,
    UnsupportedError,
    UsbStatusError,
    VerifyError,
    usb_status_name,
)

try:
    # The installed package's metadata, written from the library's project version.
    __version__ = metadata.version("qlcan")
except metadata.PackageNotFoundError:  # imported from a source tree with no metadata beside it
    __version__ = "0+unknown"

ENV_VAR = _lib.ENV_VAR


def load_library(path: Optional[str] = None) -> str:
    """Loads the qlcan library (once per process) and returns the file it was loaded from.

    :param path: the library file; ``None`` uses ``$QLCAN_LIBRARY`` or the loader's search.
    :raises LibraryNotFoundError: it could not be loaded.
    """
    return _lib.load(path).path


__all__ = [
    "Adapter",
    "ArgumentError",
    "BitrateTableError",
    "DriverNotFoundError",
    "ENV_VAR",
    "ForkedError",
    "Frame",
    "Identity",
    "LibraryNotFoundError",
    "NoResponseError",
    "QlcanError",
    "ReceiveError",
    "UnsupportedError",
    "UsbStatusError",
    "VerifyError",
    "bitrates",
    "library_version",
    "list_adapters",
    "load_library",
    "usb_devices",
    "usb_status_name",
]
