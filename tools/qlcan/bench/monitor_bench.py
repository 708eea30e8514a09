#!/usr/bin/env python3
"""Figures of `qlcan monitor` against the simulated adapter with one page open in headless
Chromium (printed, not asserted), for two buses:
  - full speed: a socketcand client of the same server sends as fast as TCP takes and the
    simulated adapter echoes every frame (the simulator's own full-speed node would start before
    anyone reads), so the monitor gets each frame twice: as the other client's and as received;
  - 1,000 frames/s: the simulator's node sends a frame every millisecond.
For each: frames/s the page counted, the server's and its worker's CPU per second (from /proc),
the browser's CPU per second (the page's TaskDuration from Chromium's performance metrics), the
bytes and updates per second sent to the page, and how long a click took to be answered (from the
click to the changed button, read back through the driver). The full-speed bus is also measured
with no page open, which gives the page's own share of the server's CPU.
Usage: monitor_bench.py QLCAN_TOOL [SIM_DIR]"""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

TOOL = sys.argv[1]
SIM = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(TOOL), "..", "..", "sim")
SECONDS = 5.0
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def start(env):
    full = dict(os.environ, LD_LIBRARY_PATH=SIM, QLSIM_ECHO="0")
    full.pop("QLSIM_SENDER", None)
    full.update(env)
    proc = subprocess.Popen([TOOL, "monitor", "--http", "127.0.0.1:0", "--listen", "127.0.0.1:0"],
                            env=full, stderr=subprocess.PIPE, text=True)
    url = port = None
    while url is None or port is None:
        line = proc.stderr.readline()
        if not line:
            sys.exit("monitor_bench: the monitor did not start")
        if line.startswith("monitor on "):
            url = line.split()[2]
        match = re.match(r"listening on 127\.0\.0\.1:(\d+):", line)
        if match:
            port = int(match.group(1))
    threading.Thread(target=lambda: proc.stderr.read(), daemon=True).start()
    return proc, url, port


class Blaster:
    """A socketcand client sending as fast as TCP takes, until stopped."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"< open qlcan0 >< rawmode >")
        self.stop = False
        chunk = b"".join(b"< send 2A5 2 %02X %02X >" % (i & 255, i >> 8 & 255) for i in range(4096))
        self.thread = threading.Thread(target=self.run, args=(chunk,), daemon=True)
        self.thread.start()

    def run(self, chunk):
        while not self.stop:
            self.sock.sendall(chunk)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,900"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.execute_cdp_cmd("Performance.enable", {})
    return driver


def task_seconds(driver):
    metrics = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
    return next(m["value"] for m in metrics if m["name"] == "TaskDuration")


STATS = "const r = [...document.querySelectorAll('#ids tbody tr')]; " \
        "return [window.qlcanStats.bytes, window.qlcanStats.messages, " \
        "r.reduce((n, tr) => n + Number(tr.cells[4] ? tr.cells[4].textContent : 0), 0)];"


# From the press's arrival in the page to the first frame painted after it was handled.
PAINT_AFTER_PRESS = """
window.answers = [];
document.addEventListener('pointerdown', (event) => {
  const at = event.timeStamp;
  requestAnimationFrame(() => setTimeout(() => window.answers.push(performance.now() - at), 0));
}, true);
"""


def click_ms(driver):
    """A click on Pause (or Resume), until the button reads the other word: (from the press to
    the next painted frame in the page, the whole round trip through the driver)."""
    button = driver.find_element(By.ID, "pause")
    before = button.text
    start = time.monotonic()
    button.click()
    while driver.execute_script("return document.getElementById('pause').textContent") == before:
        pass
    trip = (time.monotonic() - start) * 1000
    in_page = wait_answer(driver)
    return in_page, trip


def wait_answer(driver):
    while True:
        answers = driver.execute_script("return window.answers")
        if answers:
            driver.execute_script("window.answers = []")
            return answers[0]


def measure(name, env, blast, with_page):
    proc, url, port = start(env)
    driver = None
    blaster = None
    try:
        if with_page:
            driver = browser()
            driver.get(url)
            time.sleep(1.0)
            driver.execute_script(PAINT_AFTER_PRESS)
        if blast:
            blaster = Blaster(port)
        time.sleep(1.0)  # up to speed
        worker = children(proc.pid)
        t0 = time.monotonic()
        server0 = cpu_seconds(proc.pid)
        worker0 = sum(cpu_seconds(p) for p in worker)
        page0 = task_seconds(driver) if driver else 0
        stats0 = driver.execute_script(STATS) if driver else None
        time.sleep(SECONDS)
        wall = time.monotonic() - t0
        server = (cpu_seconds(proc.pid) - server0) / wall
        workers = (sum(cpu_seconds(p) for p in worker) - worker0) / wall
        line = f"{name:<34} server {server * 100:5.1f} % of a core, worker {workers * 100:5.1f} %"
        if driver:
            page = (task_seconds(driver) - page0) / wall
            stats1 = driver.execute_script(STATS)
            clicks = [click_ms(driver) for _ in range(6)]
            in_page = sorted(c[0] for c in clicks)
            trips = sorted(c[1] for c in clicks)
            line += (f", browser {page * 100:5.1f} %, to the page {(stats1[0] - stats0[0]) / wall / 1000:6.1f} kB/s"
                     f" in {(stats1[1] - stats0[1]) / wall:4.1f} updates/s, frames/s counted "
                     f"{(stats1[2] - stats0[2]) / wall:9.0f}, a click painted {in_page[3]:.0f} ms after the"
                     f" press (slowest of 6: {in_page[-1]:.0f} ms; through the driver {trips[3]:.0f} ms)")
        print(line, flush=True)
    finally:
        if blaster:
            blaster.close()
        if driver:
            driver.quit()
        proc.send_signal(signal.SIGTERM)
        proc.wait(10)


print(f"qlcan monitor, {SECONDS:.0f} s each, one page in headless Chromium:")
measure("idle bus, one page", {}, blast=False, with_page=True)
measure("full speed, no page", {"QLSIM_ECHO": "1"}, blast=True, with_page=False)
measure("full speed, one page", {"QLSIM_ECHO": "1"}, blast=True, with_page=True)
measure("1,000 frames/s, one page", {"QLSIM_SENDER": "123#T@1"}, blast=False, with_page=True)
