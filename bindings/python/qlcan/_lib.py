"""Loading the qlcan shared library and binding its exports with ctypes.

The library keeps one device handle and one receive store for the whole process, so there is
exactly one loaded library per process. Its calls must not overlap, with one exception: a thread
may wait for received data (``qlCAN_Wait``) while another thread is inside ``qlCAN_Send``. The
binding's receive helper (:class:`Helper`, a small C library of its own) keeps that rule with the
binding's one lock, :data:`LOCK`: every call takes it, except qlCAN_Send, which runs only beside
a slice of qlCAN_Wait (:meth:`Library.call_beside_wait`).

Where the library is looked for, in order: the path given to :func:`load` (or to the first
``Adapter``/``QlcanBus`` that loads it), the environment variable ``QLCAN_LIBRARY``, then the
system loader's usual search for ``libqlcan.so.1`` (``qlcan.dll`` on Windows). The receive
helper is looked for in the package's folder, then beside the loaded library.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import re
import sys
import threading
from ctypes import POINTER, c_char, c_char_p, c_int32, c_uint8, c_uint16, c_uint32
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from .errors import DriverNotFoundError, LibraryNotFoundError, UnsupportedError

ENV_VAR = "QLCAN_LIBRARY"


WINDOWS = sys.platform == "win32"
# ctypes' flags of a function type (Modules/_ctypes): without the cdecl bit a call is __stdcall
# on 32-bit Windows (the only convention on 64-bit Windows); the Python-API flag keeps the
# interpreter lock through the call.
FUNCFLAG_CDECL = getattr(ctypes, "_FUNCFLAG_CDECL", 1)
FUNCFLAG_PYTHONAPI = getattr(ctypes, "_FUNCFLAG_PYTHONAPI", 4)

_PROTOTYPES: Dict[Tuple[Any, Optional[Tuple[Any, ...]], int], Any] = {}


def prototype(restype: Any, argtypes: Optional[Sequence[Any]], held: bool, windows: bool) -> Any:
    """The ctypes function type of the platform's convention (``windows``: the exports' __stdcall
    of 32-bit Windows), called with the interpreter lock given up unless ``held``. ``argtypes``
    ``None``: arguments pass unconverted (hot paths that always pass ready-made ctypes objects)."""
    flags = (0 if windows else FUNCFLAG_CDECL) | (FUNCFLAG_PYTHONAPI if held else 0)
    key = (restype, None if argtypes is None else tuple(argtypes), flags)
    proto = _PROTOTYPES.get(key)
    if proto is None:
        namespace: Dict[str, Any] = {"_restype_": restype, "_flags_": flags}
        if argtypes is not None:
            namespace["_argtypes_"] = tuple(argtypes)
        proto = type("QlcanFunction", (ctypes._CFuncPtr,), namespace)  # type: ignore[attr-defined]
        _PROTOTYPES[key] = proto
    return proto


class _Lock:
    """The binding's one lock, owned by the receive helper (see :class:`Helper`); reentrant per
    thread here, so that a sequence of calls holds it across its calls."""

    def __init__(self) -> None:
        self.owner: Optional[int] = None
        self.depth = 0

    def held(self) -> bool:
        return self.owner == threading.get_ident()

    def __enter__(self) -> "_Lock":
        me = threading.get_ident()
        if self.owner == me:
            self.depth += 1
            return self
        helper = _helper()
        helper.lock()
        self.owner, self.depth = me, 1
        return self

    def __exit__(self, *exc: object) -> None:
        self.depth -= 1
        if self.depth == 0:
            self.owner = None
            _helper().unlock()


#: Held around every call except qlCAN_Send and qlCAN_Wait, and across sequences of calls.
LOCK = _Lock()


def _helper() -> "Helper":
    return (_library or load()).helper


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
    if WINDOWS:
        return ("qlcan.dll", "qlcan")
    if sys.platform == "darwin":
        return ("libqlcan.1.dylib", "libqlcan.dylib")
    return ("libqlcan.so.1", "libqlcan.so")


class Library:
    """The loaded library, its bound exports and the receive helper bound to it.

    :param windows: bind with the convention of Windows' exports (default: this platform's).
    """

    def __init__(self, path: str, handle: Any, helper: Optional["Helper"] = None,
                 windows: Optional[bool] = None) -> None:
        self.path = path
        self._handle = handle
        self.windows = WINDOWS if windows is None else windows
        self._bound: Dict[str, Callable[..., int]] = {}
        self._raw: Dict[str, Callable[..., int]] = {}
        #: Every function object bound so far.
        self.functions: List[Any] = []
        self.helper = helper

    def _make(self, name: str, argtypes: Optional[Sequence[Any]]) -> Any:
        kind = EXPORTS[name][0]
        proto = prototype(c_uint32 if kind == UNSIGNED else c_int32, argtypes, False, self.windows)
        try:
            fn = proto((name, self._handle))
        except AttributeError:
            raise UnsupportedError(name, None, f"{self.path} does not export it") from None
        fn.__name__ = name
        self.functions.append(fn)
        return fn

    def function(self, name: str) -> Callable[..., int]:
        """The export ``name``, bound on first use; :class:`UnsupportedError` when it is missing."""
        fn = self._bound.get(name)
        if fn is None:
            fn = self._bound[name] = self._make(name, EXPORTS[name][1])
        return fn

    def raw_function(self, name: str) -> Callable[..., int]:
        """A separate binding of ``name`` without argument conversion, for hot paths that always
        pass ready-made ctypes objects (skipping the checks saves a good part of a call)."""
        fn = self._raw.get(name)
        if fn is None:
            fn = self._raw[name] = self._make(name, None)
        return fn

    def address(self, name: str) -> Optional[int]:
        """The export's address, for the receive helper; ``None`` when it is missing."""
        try:
            return ctypes.cast(self.raw_function(name), ctypes.c_void_p).value
        except UnsupportedError:
            return None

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
        """Calls ``name`` (qlCAN_Send) beside a slice of qlCAN_Wait, never beside another call."""
        fn = self.function(name)
        helper = self.helper
        if LOCK.held() or helper is None:
            with LOCK:
                return int(fn(*args))
        helper.send_begin()
        try:
            return int(fn(*args))
        finally:
            helper.send_end()


class RxFrame(ctypes.Structure):
    """One frame as the receive helper queues it."""

    _fields_ = [
        ("stamp", ctypes.c_double),
        ("id", c_uint32),
        ("adapter_stamp", c_uint32),
        ("dlc", c_uint8),
        ("kind", c_uint8),
        ("data", c_uint8 * 8),
        ("pad", c_uint8 * 2),
    ]


#: qlrx_take's results once its ring is empty and receiving has ended.
UNPLUGGED, STOPPED, FORKED = -2, -3, -4

_c_void_p = ctypes.c_void_p
_u64p = POINTER(ctypes.c_uint64)
# name -> (result, argument types, called with the interpreter lock held). A call that can block
# gives the interpreter up; the short ones that only copy under the helper's ring lock keep it.
HELPER_EXPORTS: Dict[str, Tuple[Any, Sequence[Any], bool]] = {
    "qlrx_bind": (c_int32, (_c_void_p, _c_void_p, _c_void_p, _c_void_p), False),
    "qlrx_lock": (None, (), False),
    "qlrx_unlock": (None, (), False),
    "qlrx_send_begin": (None, (), False),
    "qlrx_send_end": (None, (), False),
    "qlrx_wait": (c_int32, (c_uint32,), False),
    "qlrx_start": (c_int32, (c_uint32,), False),
    "qlrx_stop": (None, (), False),
    "qlrx_take": (c_int32, (POINTER(RxFrame), c_uint32, c_int32, _u64p, c_uint32, c_uint32), False),
    "qlrx_put": (c_int32, (c_uint32, c_uint8, _u8p, ctypes.c_double, c_uint8), True),
    "qlrx_discard": (None, (), True),
    "qlrx_fileno": (ctypes.c_int64, (), True),
}
#: Bound a second time, keeping the interpreter lock: qlrx_take without waiting.
HELPER_HELD_TWINS = {"qlrx_take_now": "qlrx_take"}


class Helper:
    """The receive helper (``_qlcanrx.so``, ``qlcanrx.dll``), a small C library of the binding.

    It owns the binding's one lock: every call from Python takes it (:data:`LOCK`), qlCAN_Send
    runs only beside a slice of qlCAN_Wait, and a slice of qlCAN_Wait (the helper's own receive
    thread's, or :meth:`wait`'s) is the gate that a receive wait goes through. Its thread takes
    frames in with qlCAN_Recv as they arrive, stamps them with the system clock and queues them
    in a bounded ring that :meth:`take` empties a batch at a time.
    """

    def __init__(self, path: str, handle: Any, windows: Optional[bool] = None) -> None:
        self.path = path
        self.functions: List[Any] = []
        windows = WINDOWS if windows is None else windows
        for name, (restype, argtypes, held) in HELPER_EXPORTS.items():
            self._bind(name, name, restype, argtypes, held, handle, windows)
        for name, of in HELPER_HELD_TWINS.items():
            restype, argtypes, _ = HELPER_EXPORTS[of]
            self._bind(name, of, restype, argtypes, True, handle, windows)

    def _bind(self, attr: str, name: str, restype: Any, argtypes: Sequence[Any], held: bool,
              handle: Any, windows: bool) -> None:
        try:
            fn = prototype(restype, argtypes, held, windows)((name, handle))
        except AttributeError:
            raise LibraryNotFoundError(
                "load", None, f"{self.path} is no receive helper of this binding (no {name})"
            ) from None
        fn.__name__ = name
        self.functions.append(fn)
        setattr(self, attr[len("qlrx_"):], fn)

    def attach(self, lib: Library) -> None:
        """Hands the helper the library's receive functions."""
        # A library without its receive wait leaves the helper unbound: waits then poll, and no
        # receive thread starts.
        addresses = [lib.address(name) for name in ("qlCAN_Wait", "qlCAN_Recv", "qlCAN_Recv_Status")]
        self.bound = None not in addresses
        if self.bound:
            self.bind(*addresses, lib.address("qlCAN_Recv_Dropped"))  # type: ignore[misc]


_library: Optional[Library] = None
_LOAD_LOCK = threading.Lock()


def _open(candidate: str) -> ctypes.CDLL:
    loader = ctypes.WinDLL if WINDOWS else ctypes.CDLL  # type: ignore[attr-defined]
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
            helper = _load_helper(candidate, handle)
            library = Library(candidate, handle, helper)
            helper.attach(library)
            _library = library
            return _library
        raise LibraryNotFoundError(
            "load",
            None,
            "; ".join(errors) + f" (give the path, or set {ENV_VAR})",
        )


def helper_name() -> str:
    """The receive helper's file name."""
    return "qlcanrx.dll" if WINDOWS else "_qlcanrx.so"


def _loaded_path(candidate: str, handle: Any) -> str:
    """The file the loader took for ``candidate`` (found by a search when it is a bare name)."""
    if os.path.dirname(candidate):
        return os.path.realpath(candidate)
    if WINDOWS:
        buf = ctypes.create_unicode_buffer(32768)
        kernel32 = ctypes.WinDLL("kernel32")  # type: ignore[attr-defined]
        kernel32.GetModuleFileNameW.argtypes = (ctypes.c_void_p, ctypes.c_wchar_p, c_uint32)
        if kernel32.GetModuleFileNameW(handle._handle, buf, len(buf)):
            return buf.value
        return candidate
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.rstrip("\n").split(None, 5)[-1]
                if os.path.basename(path).startswith(candidate.split(".so")[0] + ".so"):
                    return path
    except OSError:
        pass
    return candidate


def helper_candidates(library_path: str) -> List[str]:
    """Where the receive helper is looked for: the package's own folder (a pip or Debian
    install), then the folder of the loaded library (a build tree, the Windows zip)."""
    places = [os.path.dirname(os.path.abspath(__file__))]
    folder = os.path.dirname(library_path)
    if folder:
        places.append(folder)
    return [os.path.join(place, helper_name()) for place in places]


def _load_helper(candidate: str, handle: Any) -> Helper:
    tried = helper_candidates(_loaded_path(candidate, handle))
    for path in tried:
        try:
            opened = _open(path)
        except OSError as exc:
            if os.path.exists(path):
                raise LibraryNotFoundError("load", None, f"the receive helper {path}: {exc}") from None
            continue
        return Helper(path, opened)
    raise LibraryNotFoundError(
        "load", None, f"the binding's receive helper {helper_name()} is missing: looked for "
        + ", ".join(tried) + " (install the package with pip or from its Debian package)"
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


#: Called in the child after a fork, once the binding's own state there is new.
fork_hooks: List[Callable[[], None]] = []


def _in_child() -> None:
    # The parent's other threads do not exist here; a lock one of them held would stay held. The
    # helper's own locks are made new by its fork handler, before this runs.
    global _LOAD_LOCK
    _LOAD_LOCK = threading.Lock()
    if LOCK.owner != threading.get_ident():
        LOCK.owner, LOCK.depth = None, 0
    for hook in fork_hooks:
        hook()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_in_child)
