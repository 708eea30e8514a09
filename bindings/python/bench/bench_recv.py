"""Receive throughput of the qlcan python-can interface against python-can's `virtual` bus.

Messages per second through ``bus.recv()``, best of a few rounds, the rounds of every case
interleaved so that a change in the machine's load touches all of them alike:
  - qlcan end to end: the frames already in the simulated USB queue, taken in by the receive
    helper and handed out by bus.recv(), against python-can's ``virtual`` interface with the
    same number of messages already in its queue (sent beforehand, outside the timing), which
    only receives. Their ratio is the headline. Beside them the library's store drained by bare
    ctypes calls of qlCAN_Recv, the cost per frame in the library with the simulator;
  - qlcan fed by the simulator's sender at full speed (period 0: the simulator refills the USB
    queue each time the library has emptied it), against the virtual bus both sending and
    receiving (the sender's frames are made inside the receive path, so neither leaves its
    sending out); and the same sender drained by bare qlCAN_Recv calls.

Run against the simulator (from the build folder's environment):
  LD_LIBRARY_PATH=build/sim QLCAN_LIBRARY=build/libqlcan.so.1 \\
  PYTHONPATH=bindings/python:build/bindings/python/site \\
  /usr/bin/python3 bindings/python/bench/bench_recv.py [messages] [rounds]
"""

from __future__ import annotations

import math
import os
import sys
import time
from typing import Callable, Dict

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import can  # noqa: E402

import qlcan  # noqa: E402
from simctl import Sim  # noqa: E402

SERIAL = "QL000001"
# The library's receive store keeps 49999 frames: frames taken in beforehand must fit.
STORE_LIMIT = 49999
DATA = bytes(range(8))


def _drain(bus: can.BusABC, count: int) -> float:
    start = time.perf_counter()
    for _ in range(count):
        if bus.recv(timeout=2.0) is None:
            raise SystemExit("a message did not arrive")
    return time.perf_counter() - start


def _fill_store(sim: Sim, adapter: qlcan.Adapter, count: int) -> None:
    for k in range(count):
        sim.inject(0x123, DATA, stamp=k)
    adapter.read_data()  # one pump run takes every frame into the store and hands none out
    assert adapter.pending() == count


def sender(sim: Sim, count: int) -> float:
    sim.reset()
    with can.Bus(interface="qlcan", channel=SERIAL) as bus:
        sim.sender(0x123, DATA, period_ms=0, count=count)
        return _drain(bus, count)


def sender_bare(sim: Sim, count: int) -> float:
    """The sender's frames taken by bare qlCAN_Recv calls, polling without sleeping: the pace
    of the library with the simulator, without the binding."""
    sim.reset()
    with qlcan.Adapter(SERIAL) as adapter:
        adapter.init()
        fn, args = adapter._bind_recv(), adapter._recv_args
        sim.sender(0x123, DATA, period_ms=0, count=count)
        got = 0
        start = time.perf_counter()
        while got < count:
            if fn(*args) == 0:
                got += 1
        return time.perf_counter() - start


def stored(sim: Sim, count: int) -> float:
    """End to end: from ``count`` frames waiting in the simulated USB queue to the last message
    handed out by bus.recv() (the receive helper takes them in meanwhile)."""
    sim.reset()
    with can.Bus(interface="qlcan", channel=SERIAL) as bus:
        with qlcan._lib.LOCK:  # the receive helper is held off while the USB queue fills
            for k in range(count):
                sim.inject(0x123, DATA, stamp=k)
            start = time.perf_counter()
        for _ in range(count):
            if bus.recv(timeout=2.0) is None:
                raise SystemExit("a message did not arrive")
        return time.perf_counter() - start


def stored_bare(sim: Sim, count: int) -> float:
    sim.reset()
    with qlcan.Adapter(SERIAL) as adapter:
        adapter.init()
        _fill_store(sim, adapter, count)
        fn, args = adapter._bind_recv(), adapter._recv_args
        start = time.perf_counter()
        for _ in range(count):
            if fn(*args) != 0:
                raise SystemExit("a frame did not arrive")
        return time.perf_counter() - start


def _virtual_pair(run: Callable[[can.BusABC, can.BusABC], float]) -> float:
    with can.Bus(interface="virtual", channel="bench") as rx, can.Bus(
        interface="virtual", channel="bench"
    ) as tx:
        return run(tx, rx)


def _send(tx: can.BusABC, count: int) -> float:
    msg = can.Message(arbitration_id=0x123, is_extended_id=False, data=DATA)
    start = time.perf_counter()
    for _ in range(count):
        tx.send(msg)
    return time.perf_counter() - start


def virtual_recv(count: int) -> float:
    def run(tx: can.BusABC, rx: can.BusABC) -> float:
        _send(tx, count)
        return _drain(rx, count)

    return _virtual_pair(run)


def virtual_send_recv(count: int) -> float:
    return _virtual_pair(lambda tx, rx: _send(tx, count) + _drain(rx, count))


def main() -> None:
    count = min(int(sys.argv[1]) if len(sys.argv) > 1 else 40000, STORE_LIMIT)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    qlcan.load_library()
    sim = Sim()
    cases: Dict[str, Callable[[], float]] = {
        "qlcan, end to end from the USB queue": lambda: stored(sim, count),
        "virtual, recv only (messages queued)": lambda: virtual_recv(count),
        "qlcan, simulator sender (period 0)": lambda: sender(sim, count),
        "virtual, send+recv": lambda: virtual_send_recv(count),
        "qlcan, store, bare qlCAN_Recv": lambda: stored_bare(sim, count),
        "qlcan, sender, bare qlCAN_Recv": lambda: sender_bare(sim, count),
    }
    best = {name: math.inf for name in cases}
    for _ in range(rounds):
        for name, run in cases.items():
            best[name] = min(best[name], run())
    print(f"{count} messages through bus.recv(), best of {rounds} interleaved rounds")
    for name, seconds in best.items():
        print(f"  {name:38s} {count / seconds:9.0f} msg/s  {seconds / count * 1e6:6.2f} us/msg")
    stored_s, bare_s = best["qlcan, end to end from the USB queue"], best["qlcan, store, bare qlCAN_Recv"]
    print(f"  per message: bare qlCAN_Recv from the store (library + simulator) "
          f"{bare_s / count * 1e6:.2f} us, end to end through bus.recv() {stored_s / count * 1e6:.2f} us")
    print(f"  sender / virtual send+recv = "
          f"{best['virtual, send+recv'] / best['qlcan, simulator sender (period 0)']:.2f}")
    print(f"headline: end to end, qlcan / virtual recv only = "
          f"{best['virtual, recv only (messages queued)'] / stored_s:.2f}")


if __name__ == "__main__":
    main()
