"""python-can's own logger program recording from the simulated adapter into a file."""

from __future__ import annotations

import os
import queue
import signal
import subprocess
import sys
import threading
import time

import can

from conftest import SERIAL

def _wait_for_line(proc: subprocess.Popen, text: str, limit: float) -> str:
    # Lines are read on a thread: select() on a buffered pipe misses lines already buffered.
    lines: "queue.Queue[str]" = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout], daemon=True).start()
    seen = ""
    deadline = time.monotonic() + limit
    while text not in seen:
        left = deadline - time.monotonic()
        assert left > 0, f"no {text!r} from the logger; saw {seen!r}"
        try:
            seen += lines.get(timeout=left)
        except queue.Empty:
            pass
        assert proc.poll() is None or not lines.empty() or text in seen, f"logger ended: {seen!r}"
    return seen


def test_can_logger_records_the_periodic_sender(tmp_path):
    log = tmp_path / "bus.log"
    env = dict(
        os.environ,
        PYTHONUNBUFFERED="1",
        QLSIM_SENDER="18FF0001#CAFE0102@10",  # the simulator's own node, no control call
    )
    proc = subprocess.Popen(
        [sys.executable, "-m", "can.logger", "-i", "qlcan", "-c", SERIAL, "-f", str(log),
         "--setup=0x1F4", "--poll-interval=0.002"],  # "0x1F4" reaches the bus as a text
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        banner = _wait_for_line(proc, "Can Logger", 30)
        started = time.time()
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        err = proc.stderr.read() if proc.wait(timeout=30) is not None else ""
        stopped = time.time()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert f"QL380 USB-CAN adapter {SERIAL}" in banner

    frames = list(can.LogReader(str(log)))
    # About 100 frames in one second at 10 ms; allow for start-up and scheduling.
    assert len(frames) >= 50, len(frames)
    for msg in frames:
        assert (msg.arbitration_id, msg.is_extended_id) == (0x18FF0001, True)
        assert bytes(msg.data) == b"\xCA\xFE\x01\x02"
    stamps = [m.timestamp for m in frames]
    assert stamps == sorted(stamps)
    assert started - 2.0 <= stamps[0] and stamps[-1] <= stopped
