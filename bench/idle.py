#!/usr/bin/python3
"""Idle cost and hand-out latency of the receiving clients against the simulator.

Idle: for a quiet bus, each client's wake-ups per second (voluntary and involuntary context
switches of all its threads) and its CPU time as a share of one core, read from /proc
(`status` and `schedstat` of every task): `qlcan dump` over a window of the given length once it
is set up, and python-can's `bus.recv(timeout=...)` over exactly that call (the process reads its
own counters just before and after it), for the qlcan bus and, as the reference, python-can's
`virtual` bus.

Latency: a simulated node sends a frame every 10 ms whose data carry the wall-clock time it fell
due; the difference to the time the client handed it out (the host time `qlcan dump` prints
for the frame; the time python-can's `bus.recv()` returned it) is its latency (p50, p99, max).

  bench/idle.py BUILD_DIR [seconds]       (scripts/bench-idle builds and runs it)
"""

from __future__ import annotations

import glob
import json
import os
import subprocess
import sys
import textwrap
import time
from typing import Dict, List, Tuple

SERIAL = "QL000001"


def _task_counters(pid: int) -> Tuple[int, int, int]:
    """(voluntary, involuntary context switches, CPU ns) summed over the live tasks of ``pid``."""
    vol = invol = cpu = 0
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        vol += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        invol += int(line.split()[1])
            with open(f"{task}/schedstat") as f:
                cpu += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a task that ended meanwhile
    return vol, invol, cpu


def _figures(before: Tuple[int, int, int], after: Tuple[int, int, int], seconds: float) -> Dict[str, float]:
    vol, invol, cpu = (b - a for a, b in zip(before, after))
    return {
        "seconds": seconds,
        "wakeups_per_s": (vol + invol) / seconds,
        "voluntary_per_s": vol / seconds,
        "involuntary_per_s": invol / seconds,
        "cpu_percent": cpu / 1e9 / seconds * 100,
    }


def _env(build: str, **extra: str) -> Dict[str, str]:
    env = dict(os.environ)
    env.update(
        LD_LIBRARY_PATH=os.path.join(build, "sim"),
        QLCAN_LIBRARY=os.path.join(build, "libqlcan.so.1"),
        PYTHONPATH=os.pathsep.join(
            [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bindings", "python"),
             os.path.join(build, "bindings", "python", "site")]
        ),
        PYTHONDONTWRITEBYTECODE="1",
    )
    for key in ("QLSIM_SENDER", "QLSIM_ECHO", "QLSIM_DEVICES"):
        env.pop(key, None)
    env.update(extra)
    return env


def idle_dump(build: str, seconds: float) -> Dict[str, float]:
    tool = os.path.join(build, "tools", "qlcan", "qlcan")
    proc = subprocess.Popen([tool, "dump"], env=_env(build), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(2.0)  # opening (about 0.6 s) and the set-up are over
        if proc.poll() is not None:
            raise SystemExit(f"qlcan dump ended: {proc.stderr.read()}")
        before, start = _task_counters(proc.pid), time.monotonic()
        time.sleep(seconds)
        after, took = _task_counters(proc.pid), time.monotonic() - start
        if proc.poll() is not None:
            raise SystemExit(f"qlcan dump ended: {proc.stderr.read()}")
        return _figures(before, after, took)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


_IDLE_RECV = textwrap.dedent(
    """
    import json, os, sys, time
    sys.path.insert(0, {here!r})
    import can
    from idle import _task_counters
    bus = can.Bus(interface={interface!r}, channel={channel!r})
    before, start = _task_counters(os.getpid()), time.monotonic()
    msg = bus.recv(timeout={seconds})
    after, took = _task_counters(os.getpid()), time.monotonic() - start
    bus.shutdown()
    print(json.dumps([before, after, took, msg is None]))
    """
)


def idle_recv(build: str, seconds: float, interface: str, channel: str) -> Dict[str, float]:
    here = os.path.dirname(os.path.abspath(__file__))
    code = _IDLE_RECV.format(here=here, interface=interface, channel=channel, seconds=seconds)
    out = subprocess.run([sys.executable, "-c", code], env=_env(build), capture_output=True,
                         text=True, timeout=seconds + 60)
    if out.returncode != 0:
        raise SystemExit(f"{interface} recv: {out.stderr}")
    before, after, took, quiet = json.loads(out.stdout.strip().splitlines()[-1])
    if not quiet:
        raise SystemExit(f"{interface} recv: a message arrived on a quiet bus")
    return _figures(tuple(before), tuple(after), took)


# A node sending a frame every 10 ms whose eight data bytes carry the time it fell due:
# microseconds of the wall clock, least significant byte first.
_STAMPED_SENDER = "123#T@10"


def _due_seconds(data: bytes) -> float:
    return int.from_bytes(data, "little") / 1e6


def latency_dump(build: str, frames: int) -> Dict[str, float]:
    """From each frame falling due to the host time `qlcan dump` prints for it."""
    tool = os.path.join(build, "tools", "qlcan", "qlcan")
    out = subprocess.run([tool, "dump", "--count", str(frames)], env=_env(build, QLSIM_SENDER=_STAMPED_SENDER),
                         capture_output=True, text=True, timeout=frames * 0.01 + 60)
    if out.returncode != 0:
        raise SystemExit(f"qlcan dump: {out.stderr}")
    late = []
    for line in out.stdout.splitlines():
        # (1797968718.498467) qlcan0 123#<16 hex digits>
        stamp, _, frame = line.split()
        late.append((float(stamp.strip("()")) - _due_seconds(bytes.fromhex(frame.split("#")[1]))) * 1000)
    return _percentiles(late)


_LATENCY_RECV = textwrap.dedent(
    """
    import json, time
    import can
    late = []
    with can.Bus(interface="qlcan", channel={channel!r}) as bus:
        while len(late) < {frames}:
            msg = bus.recv(timeout=5.0)
            handed = time.time()
            if msg is None:
                raise SystemExit("no frame from the sender")
            late.append((handed - int.from_bytes(msg.data, "little") / 1e6) * 1000)
    print(json.dumps(late))
    """
)


def latency_recv(build: str, frames: int) -> Dict[str, float]:
    """From each frame falling due to python-can's bus.recv() handing it out."""
    code = _LATENCY_RECV.format(channel=SERIAL, frames=frames)
    out = subprocess.run([sys.executable, "-c", code], env=_env(build, QLSIM_SENDER=_STAMPED_SENDER),
                         capture_output=True, text=True, timeout=frames * 0.01 + 60)
    if out.returncode != 0:
        raise SystemExit(f"python-can recv: {out.stderr}")
    return _percentiles(json.loads(out.stdout.strip().splitlines()[-1]))


def _percentiles(values: List[float]) -> Dict[str, float]:
    values = sorted(values)
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]  # noqa: E731
    return {"count": len(values), "p50_ms": pick(0.50), "p99_ms": pick(0.99), "max_ms": values[-1]}


def _print_idle(name: str, fig: Dict[str, float]) -> None:
    print(f"  {name:34s} {fig['wakeups_per_s']:8.1f} wake-ups/s "
          f"({fig['voluntary_per_s']:.1f} voluntary, {fig['involuntary_per_s']:.1f} involuntary)"
          f"  {fig['cpu_percent']:7.4f} % of a core  over {fig['seconds']:.1f} s")


def main() -> None:
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    print(f"Idle against the simulator, {seconds:g} s (limits: <= 10 wake-ups/s, < 0.1 % of a core)")
    _print_idle("qlcan dump", idle_dump(build, seconds))
    _print_idle(f"python-can qlcan bus.recv({seconds:g})", idle_recv(build, seconds, "qlcan", SERIAL))
    _print_idle(f"python-can virtual bus.recv({seconds:g})", idle_recv(build, seconds, "virtual", "idle"))
    frames = int(seconds * 100)
    print(f"Latency from a frame falling due to its hand-out, {frames} frames at 10 ms (limit: p99 < 0.5 ms)")
    for name, fig in (("qlcan dump (its printed time)", latency_dump(build, frames)),
                      ("python-can qlcan bus.recv()", latency_recv(build, frames))):
        print(f"  {name:34s} p50 {fig['p50_ms']:.3f} ms  p99 {fig['p99_ms']:.3f} ms  "
              f"max {fig['max_ms']:.3f} ms  ({fig['count']} frames)")


if __name__ == "__main__":
    main()
