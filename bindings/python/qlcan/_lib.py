"""Loading the qlcan shared library and binding its exports with ctypes.

The library keeps one device handle and one receive store for the whole process, so there is
exactly one loaded library per process. Its calls must not overlap, with one exception: a thread
may wait for received data (``qlCAN_Wait``) while another thread is inside ``qlCAN_Send``. Two
locks carry that rule:

- :data:`CALL` is held around every single call except ``qlCAN_Wait``;
- :data:`GATE` is held around every call except ``qlCAN_Send``, and by a thread inside
  ``qlCAN_Wait``.

So a send takes :data:`CALL` only and runs beside a wait; everything else takes both (always
:data:`GATE` first), which :data:`LOCK` does. A thread that waits gives up :data:`GATE` between
bounded slices of its wait; a thread that finds :data:`GATE` taken queues at a turnstile that the
waiting thread passes before taking :data:`GATE` again, so it cannot take it straight back.

Where the library is looked for, in order: the path given to :func:`load` (or to the first
``Adapter``/``QlcanBus`` that loads it), the environment variable ``QLCAN_LIBRARY``, then the
system loader's usual search for ``libqlcan.so.1`` (``qlcan.dll`` on Windows).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math
import os
import re
import sys
import threading
import time
from ctypes import POINTER, c_char, c_char_p, c_int32, c_uint8, c_uint16, c_uint32
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from .errors import DriverNotFoundError, LibraryNotFoundError, UnsupportedError

ENV_VAR = "QLCAN_LIBRARY"


class Gate:
    """A reentrant lock that a thread finding it taken queues for at a turnstile (see the module
    text): the thread that releases it calls :meth:`let_queued_in` before taking it again."""

    def __init__(self) -> None:
        self._lock = threading.RLock()
        self._turnstile = threading.Lock()
        #: time.monotonic() when a thread that had found the lock taken last got it.
        self.contended_at = -math.inf
        #: ``try_acquire(False)``: the lock's own non-blocking acquire, for hot paths.
        self.try_acquire = self._lock.acquire
        self.release = self._lock.release

    def acquire(self) -> None:
        if not self._lock.acquire(False):
            with self._turnstile:
                self._lock.acquire()
            self.contended_at = time.monotonic()

    def let_queued_in(self) -> None:
        """Returns once a thread queued at the turnstile (if any) has taken the lock."""
        with self._turnstile:
            pass

    def __enter__(self) -> "Gate":
        self.acquire()
        return self

    def __exit__(self, *exc: object) -> None:
        self._lock.release()


class _Both:
    """:data:`GATE` then :data:`CALL`, as one reentrant context."""

    def __enter__(self) -> "_Both":
        GATE.acquire()
        try:
            CALL.acquire()
        except BaseException:
            GATE.release()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        CALL.release()
        GATE.release()


#: Excludes waits: held around every call except qlCAN_Send, and through qlCAN_Wait.
GATE = Gate()
#: Held around every single call except qlCAN_Wait (reentrant).
CALL = threading.RLock()
#: Both: held around every call but the two above, and across sequences of calls.
LOCK = _Both()

# Result kinds: the USB driver's status, the library's own small codes, or a count/value.
USB = "usb"
CODE = "code"
COUNT = "count"
UNSIGNED = "unsigned"  # a 32-bit count that uses all 32 bits

_u8p = POINTER(c_uint8)
_u16p = POINTER(c_uint16)
_u32p = POINTER(c_uint32)

# name -> (result kind, argument types)
EXPORTS: Dict[str, Tuple[str, Sequence[Any]]] = {
    "qlCAN_ListDevices": (COUNT, ()),
    "qlCAN_GetSerial": (USB, (c_uint32, POINTER(c_char))),
    "qlCAN_Open": (USB, ()),
    "qlCAN_SerialOpen": (USB, (c_char_p,)),
    "qlCAN_Close": (USB, ()),
    "qlCAN_Init": (CODE, (c_uint32, c_uint8)),
    "qlCAN_Send": (CODE, (c_uint32, c_uint8, _u8p, c_uint8)),
    "qlCAN_Recv": (CODE, (_u32p, _u8p, _u8p, _u32p)),
    "qlCAN_Recv_Status": (COUNT, ()),
    "qlCAN_Wait": (CODE, (c_uint32,)),
    "qlCAN_Recv_Dropped": (UNSIGNED, ()),
    "qlCAN_Reset": (CODE, ()),
    "qlCFG_Write": (CODE, (c_uint16, c_uint16, c_uint16, c_uint16)),
    "qlCFG_Read": (CODE, (_u16p, _u16p, _u16p, _u16p)),
    "qlCFG_Stream_Write": (CODE, (_u8p, c_uint32)),
    "qlCFG_Stream_Save": (CODE, (_u8p, c_uint32)),
    "qlCFG_Stream_Read": (COUNT, (_u8p,)),
    "qlBUF_Read": (COUNT, (_u8p, c_uint8)),
    "qlBUF_Write": (CODE, (_u8p, c_uint32)),
    "qlMEM_Read_Byte": (COUNT, (c_uint16,)),
    "qlMEM_Write_Byte": (CODE, (c_uint16, c_uint8)),
    "qlFW_Version": (CODE, (_u8p, _u8p)),
    "qlFW_Checksum": (CODE, (_u8p, _u8p)),
    "qlDAT_Read": (COUNT, (_u8p,)),
    "qlDLL_Version": (CODE, (_u8p, _u8p)),
    "qlBT_Open": (CODE, ()),
    "qlBT_Erase": (CODE, ()),
    "qlBT_Write": (CODE, (c_uint32, c_uint8, _u8p)),
    "qlBT_Read": (CODE, (c_uint32, c_uint8, _u8p)),
    "qlBT_Version": (CODE, (_u8p, _u8p, _u8p, _u8p)),
    "qlBT_Close": (CODE, ()),
    "qlUSB_Open": (USB, ()),
    "qlUSB_Close": (USB, ()),
    "qlUSB_ListDevices": (COUNT, ()),
    "qlUSB_GetSerial": (USB, (c_uint32, POINTER(c_char))),
    "qlUSB_GetDesc": (USB, (c_uint32, POINTER(c_char))),
    "qlUSB_Read": (COUNT, (_u8p, c_uint32)),
    "qlUSB_Write": (USB, (_u8p, c_uint32)),
    "qlUSB_PurgeRX": (USB, ()),
    "qlUSB_PurgeTX": (USB, ()),
    "qlUSB_ResetDevice": (USB, ()),
    "qlUSB_GetQueueStatus": (COUNT, ()),
    "qlUSB_GetStatus": (USB, (_u32p, _u32p)),
    "qlUSB_SetBitMode": (USB, (c_uint8, c_uint8)),
    "qlUSB_GetBitMode": (USB, (_u8p,)),
    "qlUSB_SetLatencyTimer": (USB, (c_uint8,)),
    "qlUSB_GetLatencyTimer": (USB, (_u8p,)),
    "qlUSB_SetUSBParameters": (USB, (c_uint32, c_uint32)),
    "qlUSB_EE_Read": (USB, (_u16p, _u16p, _u16p, POINTER(c_char), POINTER(c_char))),
    "qlUSB_EE_Program": (USB, (c_uint16, c_uint16, c_uint16, c_char_p, c_char_p)),
    "qlUSB_EE_ProgramToDefault": (USB, ()),
}


def _default_names() -> Sequence[str]:
    if sys.platform == "win32":
        return ("qlcan.dll", "qlcan")
    if sys.platform == "darwin":
        return ("libqlcan.1.dylib", "libqlcan.dylib")
    return ("libqlcan.so.1", "libqlcan.so")


class Library:
    """The loaded library and its bound exports."""

    def __init__(self, path: str, handle: ctypes.CDLL) -> None:
        self.path = path
        self._handle = handle
        self._bound: Dict[str, Callable[..., int]] = {}
        self._raw: Dict[str, Callable[..., int]] = {}
        self._held: Dict[str, Callable[..., int]] = {}
        self._held_handle: Optional[ctypes.CDLL] = None

    def function(self, name: str) -> Callable[..., int]:
        """The export ``name``, bound on first use; :class:`UnsupportedError` when it is missing."""
        fn = self._bound.get(name)
        if fn is None:
            try:
                fn = getattr(self._handle, name)
            except AttributeError:
                raise UnsupportedError(name, None, f"{self.path} does not export it") from None
            kind, argtypes = EXPORTS[name]
            fn.restype = c_uint32 if kind == UNSIGNED else c_int32
            fn.argtypes = list(argtypes)
            self._bound[name] = fn
        return fn

    def raw_function(self, name: str) -> Callable[..., int]:
        """A separate binding of ``name`` without argument conversion, for hot paths that always
        pass ready-made ctypes objects (skipping the checks saves a good part of a call)."""
        fn = self._raw.get(name)
        if fn is None:
            self.function(name)  # the same existence check and error
            fn = self._handle[name]
            fn.restype = c_uint32 if EXPORTS[name][0] == UNSIGNED else c_int32
            self._raw[name] = fn
        return fn

    def held_function(self, name: str) -> Callable[..., int]:
        """As :meth:`raw_function`, but called without giving up the interpreter lock: for calls
        that never block (qlCAN_Recv, qlCAN_Recv_Status), made in a row by a thread that must
        not wait for the interpreter between them while another thread computes."""
        fn = self._held.get(name)
        if fn is None:
            self.function(name)
            if self._held_handle is None:
                # The same loaded library, bound through ctypes' interpreter-holding loader.
                self._held_handle = ctypes.PyDLL(self.path, handle=self._handle._handle)
            fn = self._held_handle[name]
            fn.restype = c_uint32 if EXPORTS[name][0] == UNSIGNED else c_int32
            self._held[name] = fn
        return fn

    def has(self, name: str) -> bool:
        """Whether the loaded library exports ``name``."""
        try:
            self.function(name)
        except UnsupportedError:
            return False
        return True

    def call(self, name: str, *args: Any) -> int:
        """Calls export ``name`` under :data:`LOCK` and returns its integer result."""
        fn = self.function(name)
        with LOCK:
            return int(fn(*args))

    def call_beside_wait(self, name: str, *args: Any) -> int:
        """Calls ``name`` under :data:`CALL` only: for qlCAN_Send, which may run while another
        thread waits in qlCAN_Wait."""
        fn = self.function(name)
        with CALL:
            return int(fn(*args))


_library: Optional[Library] = None
_LOAD_LOCK = threading.Lock()


def _open(candidate: str) -> ctypes.CDLL:
    loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL  # type: ignore[attr-defined]
    return loader(candidate)


def load(path: Optional[str] = None) -> Library:
    """Loads the library once per process and returns it.

    :param path: file of the library; when ``None``, ``$QLCAN_LIBRARY`` or the loader's search.
    :raises LibraryNotFoundError: nothing loadable was found, or a different file is requested
        after one has been loaded (the library's state is process-wide).
    """
    global _library
    with _LOAD_LOCK:
        if _library is not None:
            if path is not None and os.path.realpath(path) != os.path.realpath(_library.path):
                raise LibraryNotFoundError(
                    "load", None, f"{_library.path} is already loaded; cannot switch to {path}"
                )
            return _library
        if path is None:
            path = os.environ.get(ENV_VAR) or None
        candidates = [path] if path else list(_default_names())
        if not path:
            found = ctypes.util.find_library("qlcan")
            if found:
                candidates.append(found)
        errors: List[str] = []
        for candidate in candidates:
            try:
                handle = _open(candidate)
            except OSError as exc:
                missing = _missing_dependency(candidate, str(exc))
                # The library itself was found: every other candidate would meet the same.
                if missing is not None and "ftd2xx" in missing.lower():
                    raise DriverNotFoundError(
                        "load",
                        None,
                        f"{candidate} was found, but not the USB driver library it needs, "
                        f"{missing}: install the adapter's USB driver, or put the folder holding "
                        f"{missing} on LD_LIBRARY_PATH",
                    ) from None
                if missing is not None:
                    raise LibraryNotFoundError(
                        "load", None, f"{candidate} was found, but not the library it needs, {missing}"
                    ) from None
                text = f"{candidate}: {exc}" if not str(exc).startswith(candidate) else str(exc)
                if text not in errors:
                    errors.append(text)
                continue
            _library = Library(candidate, handle)
            return _library
        raise LibraryNotFoundError(
            "load",
            None,
            "; ".join(errors) + f" (give the path, or set {ENV_VAR})",
        )


# The loader's text for a file it could not find: "NAME: cannot open shared object file: ...".
_CANNOT_OPEN = re.compile(r"(?:^|: )([^:\s]+): cannot open shared object file")


def _missing_dependency(candidate: str, reason: str) -> Optional[str]:
    """The library that ``candidate`` needs and the loader could not find, when that is why
    loading it failed (the loader names the missing file, which is then not the candidate)."""
    match = _CANNOT_OPEN.search(reason)
    if match is None:
        return None
    name = match.group(1)
    if os.path.basename(name) == os.path.basename(candidate) or name == candidate:
        return None
    return name


def loaded() -> Optional[Library]:
    """The library if it has been loaded, else ``None``."""
    return _library
