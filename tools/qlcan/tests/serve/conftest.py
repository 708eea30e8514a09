"""The `qlcan serve` process against the simulated adapter, and a socketcand client over a raw
socket. Everything stays on 127.0.0.1; every wait has a deadline, and the deadlines of what must
come are generous (a loaded machine only makes things late), while the windows in which nothing
may come follow a barrier: an answer or a frame that comes after what was asked."""
import os
import re
import socket
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tool_process import TOOL, ToolProcess, started  # noqa: E402,F401 (TOOL: for the tests)


class Server(ToolProcess):
    def __init__(self, args, env):
        super().__init__(["serve", "--listen", "127.0.0.1:0", *args], env)
        line = self.wait_ready(r"^listening on ", timeout=30)
        # The address is the first thing the server says.
        assert self.lines[0] == line, self.lines
        match = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+): (.*)", line)
        assert match, self.lines
        self.port = int(match.group(1))
        self.buses = match.group(2)

    def connect(self, rcvbuf=None):
        return Conn(self.port, rcvbuf)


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
    yield from started(lambda *args, **env: Server(list(args), env))
