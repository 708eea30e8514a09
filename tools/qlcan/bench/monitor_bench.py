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
with no page open, which gives the page's own share of the server's CPU. Last, 300 identifiers
at 5,000 frames/s from another client: how busy the page's main thread is (TaskDuration, the
target being at most 25 %) and whether its counts come out exact.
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


class Paced:
    """A socketcand client sending `rate` frames a second over `ids` identifiers in turn (each
    frame's two bytes a counter), in batches every 10 ms, until stopped; counts what it sent."""

    def __init__(self, port, ids, rate):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"< open qlcan0 >< rawmode >")
        self.stop = False
        self.sent = 0
        self.thread = threading.Thread(target=self.run, args=(ids, rate), daemon=True)
        self.thread.start()

    def run(self, ids, rate):
        start = time.monotonic()
        while not self.stop:
            due = int((time.monotonic() - start) * rate)
            batch = b"".join(b"< send %03X 2 %02X %02X >" % (0x100 + n % ids, n & 255, n >> 8 & 255)
                             for n in range(self.sent, due))
            if batch:
                self.sock.sendall(batch)
                self.sent = due
            time.sleep(0.01)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def busy_page(ids, rate):
    """The page's main thread with `ids` identifiers at `rate` frames/s (another client's frames,
    which the monitor counts as sent ones): TaskDuration per second, and whether the page's
    counts came out exact once the sender stopped."""
    proc, url, port = start({})
    driver = browser()
    try:
        driver.get(url)
        time.sleep(1.0)
        sender = Paced(port, ids, rate)
        time.sleep(2.0)  # every row there, up to speed
        t0 = time.monotonic()
        page0 = task_seconds(driver)
        stats0 = driver.execute_script(STATS)
        time.sleep(2 * SECONDS)
        wall = time.monotonic() - t0
        page = (task_seconds(driver) - page0) / wall
        stats1 = driver.execute_script(STATS)
        sender.close()
        # Every row's count as the page shows it (rows out of sight catch up within 3 s) against
        # the monitor's own total of frames on the bus (sends the adapter did not take are not
        # frames on the bus: the sender's figure may be higher).
        total = re.compile(r"· (\d+) frames ·")
        end = time.monotonic() + 30
        counted = seen = None
        while time.monotonic() < end:
            time.sleep(3.5)
            counted = sum(driver.execute_script(ROWS).values())
            seen = int(total.search(driver.find_element(By.ID, "status").text).group(1))
            if counted == seen:
                break
        rows = driver.execute_script("return document.querySelectorAll('#ids tbody tr[data-k]').length")
        print(f"{ids} identifiers at {rate} frames/s, one page: the page's main thread busy "
              f"{page * 100:5.1f} % (TaskDuration), {(stats1[1] - stats0[1]) / wall:4.1f} updates/s, "
              f"{rows} rows; counts {'exact' if counted == seen else 'NOT exact'}: {counted} in the rows, "
              f"{seen} frames the monitor got, {sender.sent} sent", flush=True)
    finally:
        driver.quit()
        proc.send_signal(signal.SIGTERM)
        proc.wait(10)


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


STATS = "const heads = [...document.querySelectorAll('#ids thead th')].map((h) => h.textContent); " \
        "const count = heads.indexOf('Count'); " \
        "const r = [...document.querySelectorAll('#ids tbody tr[data-k]')]; " \
        "return [window.qlcanStats.bytes, window.qlcanStats.messages, " \
        "r.reduce((n, tr) => n + Number(tr.cells[count].textContent), 0)];"


ROWS = "const heads = [...document.querySelectorAll('#ids thead th')].map((h) => h.textContent); " \
       "const id = heads.indexOf('ID'), count = heads.indexOf('Count'); const out = {}; " \
       "for (const tr of document.querySelectorAll('#ids tbody tr[data-k]')) " \
       "out[tr.cells[id].textContent] = Number(tr.cells[count].textContent); return out;"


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
busy_page(300, 5000)
