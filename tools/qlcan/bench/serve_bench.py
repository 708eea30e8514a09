#!/usr/bin/env python3
"""Figures of `qlcan serve` against the simulated adapter, clients on 127.0.0.1 (printed, not
asserted):
  - frames/s from the adapter to 1 and to 16 raw-mode clients for a few seconds each, with the
    frames the adapter delivered meanwhile (control-mode statistics) and what the clients lost.
    The simulator's own full-speed sender starts with the adapter's set-up, before a client can
    be connected, and an endless one overruns the library's ring at every receive call; so the
    frames come from a client sending as fast as it can, echoed by the simulated adapter as
    frames it received;
  - the latency the server adds per frame, p50 and p99, with a sender at 1 frame/ms whose frames
    carry the time they fell due: the worker reads the adapter directly (qlCAN_Wait,
    qlCAN_Recv) and stamps each frame as it is handed out, the client notes its arrival; so one
    run gives the latency of reading directly, through the server, and their difference.
  - idle, with a client connected: wake-ups per second of the server and its worker, and their
    share of a core, from /proc.
Usage: serve_bench.py QLCAN_TOOL [SIM_DIR]"""
import os
import re
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import time

TOOL = sys.argv[1]
SIM = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(TOOL), "..", "..", "sim")


def start(sender, echo=False):
    env = dict(os.environ, LD_LIBRARY_PATH=SIM, QLSIM_SENDER=sender, QLSIM_ECHO="1" if echo else "0")
    proc = subprocess.Popen([TOOL, "serve", "--listen", "127.0.0.1:0", "--max-clients", "32"],
                            env=env, stderr=subprocess.PIPE, text=True)
    line = proc.stderr.readline()
    match = re.match(r"listening on 127\.0\.0\.1:(\d+):", line)
    if not match:
        proc.kill()
        sys.exit(f"serve_bench: the server did not start: {line}")
    return proc, int(match.group(1))


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(10)


def client(port, mode="rawmode"):
    s = socket.create_connection(("127.0.0.1", port))
    buffer = b""
    for request in (None, b"< open qlcan0 >", f"< {mode} >".encode()):
        if request:
            s.sendall(request)
        while b">" not in buffer:
            buffer += s.recv(256)
        buffer = buffer[buffer.index(b">") + 1:]
    return s


def stats(port):
    """The bus's received frames, from one statistics."""
    s = client(port, "controlmode")
    s.sendall(b"< statistics 10 >")
    data = b""
    while b"< stat " not in data or not data.rstrip().endswith(b">"):
        data += s.recv(4096)
    s.close()
    fields = re.search(rb"< stat (\d+) (\d+) (\d+) (\d+) >", data).groups()
    return int(fields[1])


def throughput(clients, seconds=3.0):
    # The frames come from the adapter: one more client sends as fast as TCP takes its sends,
    # and the simulated adapter echoes each frame it put on the bus as a received frame.
    proc, port = start("", echo=True)
    try:
        readers = [client(port) for _ in range(clients)]
        sender = client(port)
        sel = selectors.DefaultSelector()
        counts = {}
        for s in readers + [sender]:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            counts[s] = 0
        sel.modify(sender, selectors.EVENT_READ | selectors.EVENT_WRITE)
        burst = b"< send 7FF 8 11 22 33 44 55 66 77 88 >" * 4096
        pending = memoryview(burst)

        def pump(duration, count):
            nonlocal pending
            end = time.monotonic() + duration
            while time.monotonic() < end:
                for key, events in sel.select(0.1):
                    s = key.fileobj
                    if events & selectors.EVENT_WRITE:
                        try:
                            n = s.send(pending)
                        except BlockingIOError:
                            n = 0
                        pending = pending[n:] if n < len(pending) else memoryview(burst)
                    if events & selectors.EVENT_READ:
                        try:
                            data = s.recv(1 << 20)
                        except BlockingIOError:
                            continue
                        if count:
                            counts[s] += data.count(b"<")

        pump(0.5, False)  # up to speed
        rx0 = stats(port)
        start_time = time.monotonic()
        pump(seconds, True)
        elapsed = time.monotonic() - start_time
        rx1 = stats(port)
        for s in readers + [sender]:
            s.close()
    finally:
        stop(proc)
    drops = 0
    for line in proc.stderr.read().splitlines():
        m = re.search(r"reads too slowly: (\d+) frames", line)
        if m:
            drops += int(m.group(1))
    per_client = [counts[s] / elapsed for s in readers]
    adapter = (rx1 - rx0) / elapsed
    # Each reader gets every frame twice: once from the server as the sender's frame, once
    # received from the adapter.
    print(f"serve: {clients:2d} client(s): adapter {adapter:8.0f} frames/s received; each client "
          f"{statistics.mean(per_client):8.0f} frames/s (min {min(per_client):.0f}; half of them "
          f"the sender's frames), {sum(per_client):9.0f} frames/s to all; dropped: {drops}")


def percentiles(values):
    values = sorted(values)
    return values[len(values) // 2] * 1e6, values[int(len(values) * 0.99)] * 1e6


def latency(clients, frames=2000):
    # Each frame's data carry the time it fell due on the simulated bus (wall clock, us, least
    # significant byte first); its element carries the time the worker's qlCAN_Recv handed it
    # out; the client notes its arrival.
    proc, port = start("123#T@1")
    try:
        socks = [client(port) for _ in range(clients)]
        sel = selectors.DefaultSelector()
        for s in socks:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, b"")
        direct, through, added = [], [], []
        buffers = {s: b"" for s in socks}
        # Past the first frames after connecting, which wait behind the rawmode answer.
        settled = time.time() + 0.1
        end = time.monotonic() + frames / 1000 * 3 + 5
        while len(added) < frames * clients and time.monotonic() < end:
            for key, _ in sel.select(0.5):
                data = key.fileobj.recv(1 << 16)
                now = time.time()
                buffers[key.fileobj] += data
                parts = buffers[key.fileobj].split(b">")
                buffers[key.fileobj] = parts.pop()
                for part in parts:
                    m = re.search(rb"frame 123 (\d+\.\d{6}) ([0-9A-F]{16})", part)
                    if not m or float(m.group(1)) <= settled:
                        continue
                    handed = float(m.group(1))
                    due = int.from_bytes(bytes.fromhex(m.group(2).decode()), "little") / 1e6
                    direct.append(handed - due)
                    through.append(now - due)
                    added.append(now - handed)
        for s in socks:
            s.close()
    finally:
        stop(proc)
    d50, d99 = percentiles(direct)
    t50, t99 = percentiles(through)
    a50, a99 = percentiles(added)
    print(f"serve: {clients:2d} client(s), {len(added)} frames at 1 frame/ms: from falling due, "
          f"read directly p50 {d50:.0f} us p99 {d99:.0f} us; through the server p50 {t50:.0f} us "
          f"p99 {t99:.0f} us; added by the server p50 {a50:.0f} us p99 {a99:.0f} us")


def switches(pids):
    """Context switches of every thread of these processes: each is a wake-up or a preemption."""
    total = 0
    for pid in pids:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
    return total


def cpu_ticks(pids):
    """User and system time of these processes, in clock ticks."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total


def idle(seconds=10.0):
    proc, port = start("")
    try:
        s = client(port)  # a client connected to an idle bus
        time.sleep(0.5)
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            pids = [proc.pid] + [int(p) for p in f.read().split()]
        before = switches(pids)
        ticks0 = cpu_ticks(pids)
        time.sleep(seconds)
        after = switches(pids)
        ticks1 = cpu_ticks(pids)
        s.close()
    finally:
        stop(proc)
    hz = os.sysconf("SC_CLK_TCK")
    share = (ticks1 - ticks0) / hz / seconds * 100
    print(f"serve: idle with one client: {(after - before) / seconds:.1f} wake-ups/s (server and "
          f"worker, every thread), {share:.2f} % of a core")


if __name__ == "__main__":
    idle()
    throughput(1)
    throughput(16)
    latency(1)
    latency(16)
