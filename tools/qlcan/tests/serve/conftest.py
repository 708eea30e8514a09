"""The `qlcan serve` process against the simulated adapter, and a socketcand client over a raw
socket. Everything stays on 127.0.0.1; every wait has a deadline, and the deadlines of what must
come are generous (a loaded machine only makes things late), while the windows in which nothing
may come follow a barrier: an answer or a frame that comes after what was asked."""
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

TOOL = os.environ["QLCAN_TOOL"]


class Server:
    def __init__(self, args, env):
        full_env = dict(os.environ)
        full_env.pop("QLSIM_SENDER", None)
        full_env.pop("QLSIM_ECHO", None)
        full_env.update(env)
        self.proc = subprocess.Popen(
            [TOOL, "serve", "--listen", "127.0.0.1:0", *args],
            env=full_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self._ready = threading.Event()
        threading.Thread(target=self._drain, daemon=True).start()
        if not self._ready.wait(30):
            self.proc.kill()
            raise AssertionError(f"server not ready; stderr: {self.lines}")
        match = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+): (.*)", self.lines[0])
        assert match, self.lines
        self.port = int(match.group(1))
        self.buses = match.group(2)

    def _drain(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))
            self._ready.set()
        self._ready.set()

    def connect(self, rcvbuf=None):
        return Conn(self.port, rcvbuf)

    def wait_line(self, pattern, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in self.lines:
                if re.search(pattern, line):
                    return line
            time.sleep(0.02)
        raise AssertionError(f"no stderr line like {pattern!r}: {self.lines}")

    def stop(self, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError(f"server still running {timeout} s after SIGTERM")


class Conn:
    """One client: elements are read whole, whatever the reads cut."""

    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", port))
        self.buffer = b""
        self.closed = False

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def element(self, timeout=10.0):
        """The next element, or None when none came in time or the server closed."""
        end = time.monotonic() + timeout
        while True:
            match = re.search(rb"<[^<>]*>", self.buffer)
            if match:
                self.buffer = self.buffer[match.end():]
                return match.group().decode()
            left = end - time.monotonic()
            if left <= 0 or self.closed:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                return None
            except ConnectionResetError:
                data = b""
            if not data:
                self.closed = True
            self.buffer += data

    def expect(self, text, timeout=10.0):
        got = self.element(timeout)
        assert got == text, f"expected {text!r}, got {got!r}"

    def elements(self, duration):
        """Every element that arrives within `duration` seconds."""
        end = time.monotonic() + duration
        got = []
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return got
            e = self.element(left)
            if e is None:
                if self.closed:
                    return got
                continue
            got.append(e)

    def until(self, predicate, timeout=10.0):
        """Elements up to and including the first that `predicate` accepts."""
        end = time.monotonic() + timeout
        got = []
        while time.monotonic() < end:
            e = self.element(end - time.monotonic())
            if e is None:
                break
            got.append(e)
            if predicate(e):
                return got
        raise AssertionError(f"no matching element within {timeout} s; got {got[-5:]}")

    def frames(self, count, timeout=10.0):
        """Elements up to and including the count-th frame."""
        seen = 0

        def counted(e):
            nonlocal seen
            seen += e.startswith("< frame ")
            return seen == count

        return self.until(counted, timeout)

    def at_eof(self, timeout=10.0):
        """True when the server closed the connection (after whatever it still sent)."""
        end = time.monotonic() + timeout
        while not self.closed and time.monotonic() < end:
            if self.element(end - time.monotonic()) is None and not self.closed:
                return False
        return self.closed

    def open(self, bus="qlcan0", mode="rawmode"):
        self.expect("< hi >")
        self.send(f"< open {bus} >")
        self.expect("< ok >")
        if mode:
            self.send(f"< {mode} >")
            self.expect("< ok >")
        return self

    def close(self):
        self.sock.close()


@pytest.fixture
def serve():
    servers = []

    def start(*args, **env):
        server = Server(list(args), env)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()
