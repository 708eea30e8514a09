"""A `qlcan` server (serve, monitor) as its own process, for the Python tests: started with the
simulator's variables of the test runner's environment taken away, its standard error read line
by line as it comes, and stopped with SIGTERM. Every wait has a deadline."""
import os
import re
import signal
import subprocess
import threading
import time

TOOL = os.environ["QLCAN_TOOL"]

# Variables of the simulator that a test sets itself when it wants them.
SIMULATOR_VARIABLES = ("QLSIM_SENDER", "QLSIM_ECHO", "QLSIM_UNPLUG_MS")


class ToolProcess:
    def __init__(self, args, env):
        full_env = dict(os.environ)
        for name in SIMULATOR_VARIABLES:
            full_env.pop(name, None)
        full_env.update({name: str(value) for name, value in env.items()})
        self.proc = subprocess.Popen([TOOL, *args], env=full_env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self._ended = False  # standard error closed: every line it had is in self.lines
        self._changed = threading.Condition()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stderr:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def wait_line(self, pattern, timeout=10.0):
        """The first line of standard error that matches `pattern`; fails once `timeout` seconds
        passed, or at once when the process closed its standard error without one."""
        end = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self.lines:
                    if re.search(pattern, line):
                        return line
                left = end - time.monotonic()
                if left <= 0 or self._ended:
                    raise AssertionError(f"no stderr line like {pattern!r}: {self.lines}")
                self._changed.wait(min(left, 0.5))

    def wait_ready(self, pattern, timeout):
        """wait_line for the line a server prints once it is ready; a server that does not print
        it is killed, so that no failed start outlives its test."""
        try:
            return self.wait_line(pattern, timeout)
        except AssertionError:
            self.proc.kill()
            self.proc.wait()
            raise

    def stop(self, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError(f"{self.proc.args[1]} still running {timeout} s after SIGTERM")


def started(make):
    """A pytest fixture body: `start(...)` makes a process with `make`; all are stopped after."""
    processes = []

    def start(*args, **kwargs):
        process = make(*args, **kwargs)
        processes.append(process)
        return process

    yield start
    for process in processes:
        process.stop()
