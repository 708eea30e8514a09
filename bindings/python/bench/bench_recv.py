"""Receive throughput of the qlcan python-can interface against python-can's `virtual` bus.

Messages per second through ``bus.recv()``, best of a few rounds:
  - qlcan fed by the simulator's sender at full speed (period 0: bursts as fast as read), and
    the same sender drained by bare ctypes calls of qlCAN_Recv (the pace without the binding);
  - python-can's ``virtual`` interface with the same number of messages queued beforehand;
  - qlcan with the frames already in the library's receive store (taken in by one pump run), so
    that each recv costs one library call that finds the USB queue empty; beside it the same
    work done by bare ctypes calls of qlCAN_Recv, which splits the cost into the library with
    the simulator and the binding's own Python work.

Run against the simulator (from the build folder's environment):
  LD_LIBRARY_PATH=build/sim QLCAN_LIBRARY=build/libqlcan.so.1 \\
  PYTHONPATH=bindings/python:build/bindings/python/site \\
  /usr/bin/python3 bindings/python/bench/bench_recv.py [messages] [rounds]
"""

from __future__ import annotations

import os
import sys
import time
from typing import Callable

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
    sim.reset()
    with can.Bus(interface="qlcan", channel=SERIAL) as bus:
        _fill_store(sim, bus.adapter, count)
        return _drain(bus, count)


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


def virtual(count: int) -> float:
    with can.Bus(interface="virtual", channel="bench") as rx, can.Bus(
        interface="virtual", channel="bench"
    ) as tx:
        msg = can.Message(arbitration_id=0x123, is_extended_id=False, data=DATA)
        for _ in range(count):
            tx.send(msg)
        return _drain(rx, count)


def best(rounds: int, run: Callable[[], float]) -> float:
    return min(run() for _ in range(rounds))


def main() -> None:
    count = min(int(sys.argv[1]) if len(sys.argv) > 1 else 40000, STORE_LIMIT)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    qlcan.load_library()
    sim = Sim()
    virt = best(rounds, lambda: virtual(count))
    rows = {
        "qlcan, simulator sender (period 0)": best(rounds, lambda: sender(sim, count)),
        "qlcan, same sender, bare qlCAN_Recv": best(rounds, lambda: sender_bare(sim, count)),
        "virtual, messages queued beforehand": virt,
        "qlcan, frames already in the store": best(rounds, lambda: stored(sim, count)),
    }
    bare = best(rounds, lambda: stored_bare(sim, count))
    base = count / virt
    print(f"{count} messages through bus.recv(), best of {rounds}")
    for name, seconds in rows.items():
        rate = count / seconds
        print(f"  {name:38s} {rate:9.0f} msg/s   ratio to virtual {rate / base:5.2f}")
    own = rows["qlcan, frames already in the store"] - bare
    print(f"  frames in the store, per message: bare qlCAN_Recv (library + simulator) "
          f"{bare / count * 1e6:.2f} us, binding {own / count * 1e6:.2f} us")
    print(f"  binding's own work alone: {count / own:.0f} msg/s, ratio to virtual {count / own / base:.2f}")


if __name__ == "__main__":
    main()
