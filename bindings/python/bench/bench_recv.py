"""Receive throughput of the qlcan python-can interface against python-can's `virtual` bus.

Messages per second through ``bus.recv()``, best of a few rounds:
  - qlcan fed by the simulator's sender at full speed (period 0: the simulator refills the USB
    queue each time the library has emptied it), and the same sender drained by bare ctypes
    calls of qlCAN_Recv (the pace without the binding);
  - python-can's ``virtual`` interface carrying the same number of messages: sent from one bus
    and received on another, both timed (send+recv), and received only, with the messages sent
    beforehand outside the timing (recv only);
  - qlcan with the frames already in the library's receive store (taken in by one pump run), so
    that each recv costs one library call that finds the USB queue empty; beside it the same
    work done by bare ctypes calls of qlCAN_Recv, which splits the cost into the library with
    the simulator and the binding's own Python work.

The headline ratio is the sender against virtual send+recv: in both, the time measured covers
each message from where it is sent to ``bus.recv()`` handing it out (the simulator makes its
frames inside the receive calls). Against virtual recv only the ratio is stricter: there the
sending is left out of the virtual bus's time but stays in qlcan's.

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


def best(rounds: int, run: Callable[[], float]) -> float:
    return min(run() for _ in range(rounds))


def main() -> None:
    count = min(int(sys.argv[1]) if len(sys.argv) > 1 else 40000, STORE_LIMIT)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    qlcan.load_library()
    sim = Sim()
    rows = {
        "qlcan, simulator sender (period 0)": best(rounds, lambda: sender(sim, count)),
        "qlcan, same sender, bare qlCAN_Recv": best(rounds, lambda: sender_bare(sim, count)),
        "virtual, send+recv": best(rounds, lambda: virtual_send_recv(count)),
        "virtual, recv only": best(rounds, lambda: virtual_recv(count)),
        "qlcan, frames already in the store": best(rounds, lambda: stored(sim, count)),
    }
    bare = best(rounds, lambda: stored_bare(sim, count))
    carried = rows["virtual, send+recv"]
    received = rows["virtual, recv only"]
    print(f"{count} messages through bus.recv(), best of {rounds}")
    print(f"  {'':38s} {'msg/s':>9s}         {'ratio to virtual send+recv':>26s} {'recv only':>9s}")
    for name, seconds in rows.items():
        print(f"  {name:38s} {count / seconds:9.0f} msg/s   {carried / seconds:26.2f} {received / seconds:9.2f}")
    own = rows["qlcan, frames already in the store"] - bare
    print(f"  frames in the store, per message: bare qlCAN_Recv (library + simulator) "
          f"{bare / count * 1e6:.2f} us, binding {own / count * 1e6:.2f} us")
    sender_seconds = rows["qlcan, simulator sender (period 0)"]
    print(f"  headline: simulator sender / virtual send+recv = {carried / sender_seconds:.2f} "
          f"(against virtual recv only {received / sender_seconds:.2f})")


if __name__ == "__main__":
    main()
