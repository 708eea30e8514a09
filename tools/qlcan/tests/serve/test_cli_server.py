"""`qlcan dump`, `send` and `replay` with --server: beside a running `qlcan serve`, and against
another socketcand server of the test's own on another port; `dump | send` through a server."""
import os
import re
import signal
import socket
import subprocess
import threading
import time

from conftest import TOOL

LOG_LINE = re.compile(r"\((\d+)\.(\d{6})\) qlcan0 ([0-9A-F#]+)")


def run(args, stdin=None, env=None, timeout=30):
    full_env = dict(os.environ)
    for name in ("QLSIM_SENDER", "QLSIM_ECHO"):
        full_env.pop(name, None)
    full_env.update(env or {})
    return subprocess.run([TOOL, *args], input=stdin, env=full_env, capture_output=True,
                          text=True, timeout=timeout)


def frames_at(conn, count, timeout=10.0):
    """The first `count` frame elements that reach `conn`, as (id, data)."""
    got = []
    end = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < end:
        e = conn.element(end - time.monotonic())
        if e is None:
            break
        m = re.fullmatch(r"< frame ([0-9A-F]+) \d+\.\d{6} ([0-9A-F]*) >", e)
        if m:
            got.append(m.groups())
    return got


class OtherServer:
    """A socketcand server that is not ours, on a port of its own: it greets, opens only bus
    `bus`, answers raw mode, then sends `frames` (elements), and records every element a
    client sends after opening."""

    def __init__(self, frames, bus="can1"):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.bus = bus
        self.frames = frames
        self.received = []
        self.raw = threading.Event()
        self.done = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def _elements(self, conn):
        buffer = b""
        while True:
            m = re.search(rb"<[^<>]*>", buffer)
            if m:
                buffer = buffer[m.end():]
                yield m.group().decode()
                continue
            data = conn.recv(4096)
            if not data:
                return
            buffer += data

    def _serve(self):
        conn, _ = self.listener.accept()
        conn.settimeout(15)
        with conn:
            conn.sendall(b"< hi >")
            elements = self._elements(conn)
            try:
                if next(elements) != f"< open {self.bus} >":
                    conn.sendall(b"< error no such bus >")
                    return
                conn.sendall(b"< ok >")
                for e in elements:
                    if e == "< rawmode >":
                        conn.sendall(b"< ok >")
                        # Unasked elements a client meets besides frames come first.
                        conn.sendall(b"< stat 1 2 3 4 >" + "".join(self.frames).encode())
                        self.raw.set()
                    else:
                        self.received.append(e)
            except (StopIteration, OSError):
                pass
        self.done.set()


def test_dump_of_another_socketcand_server_on_its_own_port():
    other = OtherServer(["< frame 123 1700000000.123456 DEADBEEF >",
                         "< frame 1ABCDEF0 1700000001.000001 11 22 >",  # spaced, as documented
                         "< frame 7FF 1700000002.500000  >"])
    dump = run(["dump", "--server", f"127.0.0.1:{other.port}/can1", "-n", "3", "--timeout", "10"])
    assert dump.returncode == 0, dump.stderr
    # The lines carry the server's time of reception.
    assert dump.stdout == ("(1700000000.123456) qlcan0 123#DEADBEEF\n"
                           "(1700000001.000001) qlcan0 1ABCDEF0#1122\n"
                           "(1700000002.500000) qlcan0 7FF#\n")


def test_dump_server_keeps_filters_logs_and_captures(tmp_path):
    other = OtherServer(["< frame 123 1700000000.000001 01 >", "< frame 456 1700000000.000002 02 >",
                         "< frame 123 1700000000.000003 03 >"])
    log = tmp_path / "bus.log"
    capture = tmp_path / "bus.pcap"
    dump = run(["dump", "--server", f"127.0.0.1:{other.port}/can1", "-n", "2", "--timeout", "10",
                "--filter", "123:7FF", "--log", str(log), "--pcap", str(capture)])
    assert dump.returncode == 0, dump.stderr
    lines = ["(1700000000.000001) qlcan0 123#01", "(1700000000.000003) qlcan0 123#03"]
    assert dump.stdout.splitlines() == lines
    assert log.read_text().splitlines() == lines
    assert len(capture.read_bytes()) == 24 + 2 * (16 + 16)


def test_send_to_another_server_in_the_mode_the_open_leaves():
    other = OtherServer([])
    sent = run(["send", "--server", f"127.0.0.1:{other.port}/can1", "123#DEADBEEF",
                "00000005#11", "7FF#"])
    assert sent.returncode == 0, sent.stderr
    assert other.done.wait(10)
    # No raw mode asked: a sender gets no frames it would have to read.
    assert other.received == ["< send 123 4 DE AD BE EF >", "< send 00000005 1 11 >",
                              "< send 7FF 0 >"]


def test_a_server_that_refuses_or_is_not_there():
    other = OtherServer([])
    refused = run(["dump", "--server", f"127.0.0.1:{other.port}/qlcan0", "-n", "1"])
    assert refused.returncode == 1
    assert refused.stderr == (f"qlcan: the server 127.0.0.1:{other.port}/qlcan0 refused the open "
                              "of bus qlcan0: it answered '< error no such bus >' where '< ok >' "
                              "was due\n")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.close()  # nothing listens there now
    absent = run(["send", "--server", f"127.0.0.1:{port}", "123#00"])
    assert absent.returncode == 1
    assert absent.stderr.startswith(f"qlcan: cannot reach the server 127.0.0.1:{port}/qlcan0: "
                                    "Connection refused"), absent.stderr


def test_dump_beside_qlcan_serve_holding_the_adapter(serve):
    # The server sets its adapter up by bit rate, from the simulator's table.
    server = serve("--bitrate", "500k", QLSIM_SENDER="18FF0001#CAFE@10")
    dump = run(["dump", "--server", f"127.0.0.1:{server.port}", "-n", "3", "--timeout", "10"])
    assert dump.returncode == 0, dump.stderr
    lines = dump.stdout.splitlines()
    assert len(lines) == 3, dump.stdout
    for line in lines:
        m = LOG_LINE.fullmatch(line)
        assert m and m.group(3) == "18FF0001#CAFE", line
        assert abs(int(m.group(1)) - time.time()) < 60
    # A bus the server does not have is refused with the server's words.
    other_bus = run(["dump", "--server", f"127.0.0.1:{server.port}/qlcan5", "-n", "1"])
    assert other_bus.returncode == 1
    assert "refused the open of bus qlcan5" in other_bus.stderr


def test_dump_piped_into_send_round_trips_through_a_server(serve):
    server = serve()
    watcher = server.connect().open()
    address = f"127.0.0.1:{server.port}"
    # The first dump has an adapter of its own (each process gets its own simulated one).
    pipeline = subprocess.run(
        f"{TOOL} dump -n 3 --timeout 10 | {TOOL} send --server {address}", shell=True,
        env={**os.environ, "QLSIM_SENDER": "1F334455#0102@5x3"}, capture_output=True,
        text=True, timeout=30)
    assert pipeline.returncode == 0, pipeline.stderr
    assert frames_at(watcher, 3) == [("1F334455", "0102")] * 3

    # "-", candump log lines of other interfaces with further fields, bare frames, blank lines;
    # frames the adapter cannot send are skipped and counted.
    sent = run(["send", "-", "--server", address],
               stdin="(1.000000) can0 123#AA\n\n(2.000000) vcan1 456#BBCC R\n124#01\n125#R\n")
    assert sent.returncode == 0, sent.stderr
    assert frames_at(watcher, 3) == [("123", "AA"), ("456", "BBCC"), ("124", "01")]
    assert "skipped 1 frames of standard input" in sent.stderr

    bad = run(["send", "--server", address], stdin="123#AA\nnot a frame\n124#BB\n")
    assert bad.returncode == 1
    assert bad.stderr.startswith("qlcan: standard input line 2: 'not': expected ID#DATA"), bad.stderr
    assert bad.stderr.endswith("; 1 frames before it were sent\n"), bad.stderr
    assert frames_at(watcher, 1) == [("123", "AA")]


def test_replay_from_standard_input_to_a_server(serve):
    server = serve()
    watcher = server.connect().open()
    log = "(0.000000) can0 100#01\n(0.010000) can0 101#02\n"
    replay = run(["replay", "-", "--loop", "2", "--server", f"127.0.0.1:{server.port}"], stdin=log)
    assert replay.returncode == 0, replay.stderr
    assert frames_at(watcher, 4) == [("100", "01"), ("101", "02")] * 2
    broken = run(["replay", "-", "--strict", "--server", f"127.0.0.1:{server.port}"],
                 stdin="(0.0) can0 100#01\ngarbage\n")
    assert broken.returncode == 1
    assert broken.stderr.startswith("qlcan: standard input line 2: "), broken.stderr
    assert broken.stderr.endswith("; nothing was sent\n"), broken.stderr


def test_ctrl_c_ends_a_dump_of_an_idle_server_cleanly():
    other = OtherServer([])
    dump = subprocess.Popen([TOOL, "dump", "--server", f"127.0.0.1:{other.port}/can1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Once the dump asked for raw mode it is in its receive loop.
    end = time.monotonic() + 10
    while not other.raw.is_set() and time.monotonic() < end:
        time.sleep(0.02)
    assert other.raw.is_set(), "the dump never switched the bus to raw mode"
    dump.send_signal(signal.SIGINT)
    out, err = dump.communicate(timeout=10)
    assert dump.returncode == 0, err
    assert (out, err) == ("", "")
