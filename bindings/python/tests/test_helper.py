"""The receive helper: calling conventions, fork, the readiness descriptor, shutdown."""

from __future__ import annotations

import os
import select
import subprocess
import sys
import threading
import time

import can
import pytest

import qlcan
from conftest import SERIAL

TESTS = os.path.dirname(os.path.abspath(__file__))


def _run(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


# ---- 32-bit Windows: every function object is __stdcall ------------------------------------------

_WIN32_BINDING = """
import ctypes, os, sys
from qlcan import _lib

# A stand-in for Windows' loader: the files of this build, loaded by this platform's loader,
# bound as the binding binds on Windows.
real = {"qlcanrx.dll": os.path.join(os.path.dirname(os.environ["QLCAN_LIBRARY"]), "_qlcanrx.so")}
opened = []
def stand_in(path):
    opened.append(os.path.basename(path))
    return ctypes.CDLL(real.get(os.path.basename(path), path))
_lib.WINDOWS = True
_lib._open = stand_in
_lib.helper_candidates = lambda library: [os.path.join(os.path.dirname(library), "qlcanrx.dll")]
lib = _lib.load()
import qlcan
qlcan.library_version()              # a call through the binding's own paths
for name in _lib.EXPORTS:
    lib.function(name)
    lib.raw_function(name)
helper = lib.helper
held = {id(getattr(helper, name)) for name in sys.argv[1].split(",")}
print(" ".join(opened))
for fn in lib.functions + helper.functions:
    print(fn.__name__, type(fn)._flags_, id(fn) in held)
"""


def test_on_windows_every_function_is_stdcall_and_the_held_ones_keep_the_interpreter():
    # Kept with the interpreter lock: the calls that only copy under the helper's ring lock.
    held = "put,discard,fileno,take_now"
    out = subprocess.run([sys.executable, "-c", _WIN32_BINDING, held], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    first, *rows = out.stdout.splitlines()
    assert first.split() == [os.path.basename(os.environ["QLCAN_LIBRARY"]), "qlcanrx.dll"]
    cdecl, python_api = 0x1, 0x4  # ctypes' FUNCFLAG_CDECL and FUNCFLAG_PYTHONAPI
    names = set()
    for row in rows:
        name, flags, is_held = row.split()
        names.add(name)
        assert int(flags) & cdecl == 0, row
        assert bool(int(flags) & python_api) == (is_held == "True"), row
    # Every export of the library twice (checked and raw), and the helper's functions.
    assert set(qlcan._lib.EXPORTS) <= names and {"qlrx_lock", "qlrx_take", "qlrx_put"} <= names
    assert len(rows) >= 2 * len(qlcan._lib.EXPORTS) + 13


# ---- fork ------------------------------------------------------------------------------------------

_FORK = """
import os, sys, time
sys.path.insert(0, {tests!r})
import can, qlcan
qlcan.load_library()
from simctl import Sim
sim = Sim()
bus = can.Bus(interface="qlcan", channel="QL000001")
sim.inject(0x5)
assert bus.recv(timeout=5.0).arbitration_id == 0x5
time.sleep(0.3)  # the helper's thread is inside a slice of its wait, holding the gate
pid = os.fork()
if pid == 0:
    seen = []
    for what, use in [
        ("recv", lambda: bus.recv(timeout=0.5)),
        ("send", lambda: bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))),
        ("adapter", lambda: bus.adapter.read_config()),
        ("fileno", lambda: bus.fileno()),
        ("open", lambda: qlcan.Adapter("QL000001")),
    ]:
        try:
            use()
            seen.append(what + ":no error")
        except can.CanOperationError as exc:
            seen.append(what + (":forked" if "process that forked" in str(exc) else ":" + str(exc)))
    bus.shutdown()
    print("child", " ".join(seen), flush=True)
    sys.exit(0)  # interpreter exit, with the exit handlers
deadline = time.monotonic() + 60
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("child hung", flush=True)
        sys.exit(1)
    time.sleep(0.05)
sim.inject(0x6)
print("parent", os.waitstatus_to_exitcode(status), hex(bus.recv(timeout=5.0).arbitration_id),
      flush=True)
bus.shutdown()
"""


def test_a_forked_child_finds_the_bus_dead_and_exits_while_the_parent_goes_on():
    out = _run(_FORK.format(tests=TESTS))
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.splitlines() == [
        "child recv:forked send:forked adapter:forked fileno:forked open:forked",
        "parent 0 0x6",
    ]


# ---- readiness descriptor, shutdown ---------------------------------------------------------------


@pytest.fixture
def bus(sim):
    bus = can.Bus(interface="qlcan", channel=SERIAL)
    yield bus
    bus.shutdown()


def _readable(fd: int, seconds: float) -> bool:
    return select.select([fd], [], [], seconds)[0] == [fd]


def test_fileno_is_readable_exactly_while_messages_are_queued(sim, bus):
    fd = bus.fileno()
    assert not _readable(fd, 0.3)
    with qlcan._lib.LOCK:  # both arrive while the helper is held off: one batch
        sim.inject(0x1)
        sim.inject(0x2)
    assert _readable(fd, 10.0)
    assert bus.recv(timeout=0).arbitration_id == 0x1
    assert _readable(fd, 0)
    assert (bus.dropped_frames, bus.failed_reads) == (0, 0)  # asking the totals keeps it readable
    assert _readable(fd, 0)
    assert bus.recv(timeout=0).arbitration_id == 0x2
    assert not _readable(fd, 0)
    sim.inject(0x3)
    assert _readable(fd, 10.0)
    assert bus.recv(timeout=0).arbitration_id == 0x3
    assert not _readable(fd, 0)


def test_shutdown_ends_a_recv_waiting_in_another_thread(sim, bus):
    failed = []
    started = threading.Event()

    def wait():
        started.set()
        try:
            bus.recv(timeout=60.0)
        except can.CanOperationError as exc:
            failed.append(str(exc))

    thread = threading.Thread(target=wait)
    thread.start()
    started.wait(10.0)
    time.sleep(0.2)  # inside the helper's wait, most likely; either way it must end
    bus.shutdown()
    thread.join(30.0)
    assert not thread.is_alive() and failed == ["qlcan: the bus is shut down"]
