"""Arrival stamps and receive cost of the qlcan python-can interface (a benchmark, not a test).

- Stamps while the application computes: the simulator's node sends one frame a millisecond,
  each carrying the wall-clock time it fell due; meanwhile the main thread computes in pure
  Python, then reads them all. Figures: message stamp minus due time (p50, p99, max) and the
  share of frames carrying the stamp of the frame before them. The same while the main thread
  sleeps is the reference: what the machine (the simulator's thread, the scheduler) adds alone.
- Shutdown: how long bus.shutdown() takes on a quiet bus (it waits for the helper's thread,
  which ends once its slice of the receive wait is over), over a number of buses opened and
  shut down at random moments of their slices.
- CPU at 20,000 frames/s: a feeder thread puts a prepared burst of 200 frames into the simulated
  USB queue every 10 ms (one control call each) while the main thread receives them with
  bus.recv(); the process's CPU time (every thread: the simulator's, the feeder, the receive
  helper and the application) per 100,000 frames.

Run against the simulator (from the build folder's environment):
  LD_LIBRARY_PATH=build/sim QLCAN_LIBRARY=build/libqlcan.so.1 \\
  PYTHONPATH=bindings/python:build/bindings/python/site \\
  /usr/bin/python3 bindings/python/bench/bench_arrival.py [seconds]
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
import time
from typing import List

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import can  # noqa: E402

import qlcan  # noqa: E402
from simctl import Sim  # noqa: E402

SERIAL = "QL000001"


def _percentile(values: List[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def stamps(seconds: float, computing: bool = True) -> None:
    count = int(seconds * 1000)
    os.environ["QLSIM_SENDER"] = f"123#T@1x{count}"
    sim = Sim()
    sim.reset()
    with can.Bus(interface="qlcan", channel=SERIAL) as bus:
        until = time.monotonic() + seconds + 0.5
        if computing:
            while time.monotonic() < until:  # the application computes meanwhile
                sum(range(100))
        else:
            time.sleep(seconds + 0.5)
        got = []
        while len(got) < count:
            msg = bus.recv(timeout=5.0)
            if msg is None:
                raise SystemExit(f"{len(got)} frames of {count} arrived")
            got.append(msg)
    del os.environ["QLSIM_SENDER"]
    late = [msg.timestamp - int.from_bytes(msg.data, "little") / 1e6 for msg in got]
    shared = sum(1 for a, b in zip(got, got[1:]) if a.timestamp == b.timestamp)
    doing = "computing" if computing else "sleeping"
    print(f"stamps while {doing}, {count} frames 1 ms apart: stamp - due "
          f"p50 {_percentile(late, 0.5) * 1e3:.3f} ms, p99 {_percentile(late, 0.99) * 1e3:.3f} ms, "
          f"max {max(late) * 1e3:.3f} ms, min {min(late) * 1e3:.3f} ms; "
          f"{shared / (count - 1) * 100:.1f} % carry the previous frame's stamp")


def _burst(sim: Sim, frames: int) -> "ctypes.Array[ctypes.c_uint8]":
    """The bytes of `frames` received frames as the adapter sends them (taken from the
    simulated USB queue before anything reads it)."""
    with qlcan.Adapter(SERIAL) as adapter, qlcan._lib.LOCK:
        adapter.init()
        sim.inject(0x123, bytes(range(8)), stamp=1)
        size, _ = adapter.queue_status()
        one = (ctypes.c_uint8 * size)()
        adapter._lib.call("qlUSB_Read", one, size)
    return (ctypes.c_uint8 * (size * frames)).from_buffer_copy(bytes(one) * frames)


def cpu(seconds: float, rate: int = 20000) -> None:
    sim = Sim()
    sim.reset()
    per_burst = rate // 100
    burst = _burst(sim, per_burst)
    bursts = int(seconds * 100)
    total = bursts * per_burst
    with can.Bus(interface="qlcan", channel=SERIAL) as bus:
        def feed() -> None:
            due = time.monotonic()
            for _ in range(bursts):
                due += 0.01
                pause = due - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                sim.lib.qlsim_push_rx(0, burst, len(burst))

        feeder = threading.Thread(target=feed)
        start_cpu, start = time.process_time(), time.monotonic()
        feeder.start()
        got = 0
        while got < total:
            if bus.recv(timeout=5.0) is None:
                raise SystemExit(f"{got} frames of {total} arrived")
            got += 1
        feeder.join()
        used, took = time.process_time() - start_cpu, time.monotonic() - start
        dropped = bus.dropped_frames
    print(f"CPU at {rate} frames/s: {total} frames in {took:.2f} s, {used:.3f} s of CPU, "
          f"{used / total * 100000:.3f} s per 100,000 frames ({dropped} dropped)")


def shutdowns(rounds: int = 20) -> None:
    sim = Sim()
    took = []
    for k in range(rounds):
        sim.reset()
        bus = can.Bus(interface="qlcan", channel=SERIAL)
        time.sleep(0.05 + 0.2 * k / rounds)  # somewhere in a 200 ms slice
        start = time.monotonic()
        bus.shutdown()
        took.append(time.monotonic() - start)
    print(f"shutdown on a quiet bus, {rounds} buses: max {max(took) * 1e3:.1f} ms, "
          f"p50 {_percentile(took, 0.5) * 1e3:.1f} ms")


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    qlcan.load_library()
    # Sleeping: the reference of the same run, what the machine's scheduler alone adds.
    stamps(seconds, computing=True)
    stamps(seconds, computing=False)
    shutdowns()
    cpu(seconds)


if __name__ == "__main__":
    main()
