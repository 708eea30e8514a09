"""`qlcan monitor` (and `qlcan serve --http`) against the simulated adapter, looked at in Debian's
headless Chromium through Selenium. Everything stays on 127.0.0.1; every wait has a generous
deadline and waits for a condition, never for a fixed time, so that a loaded machine only makes
the tests slower."""
import os
import re
import socket
import sys
import time
import urllib.request

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tool_process import TOOL, ToolProcess, started  # noqa: E402,F401 (TOOL: for the tests)

DATA = os.path.join(os.path.dirname(__file__), "data")
DEADLINE = 30.0


def wait_for(predicate, timeout=DEADLINE, what="the condition"):
    """The first true value `predicate` returns, polled until `timeout` seconds passed."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = predicate()
        if last:
            return last
        time.sleep(0.1)
    raise AssertionError(f"{what} not met within {timeout} s; last seen: {last!r}")


class Monitor(ToolProcess):
    """A `qlcan monitor` or `qlcan serve --http` process and the address it printed."""

    def __init__(self, command, args, env):
        http = [] if "--http" in args else ["--http", "127.0.0.1:0"]
        super().__init__([command, *http, *args], env)
        line = self.wait_ready(r"^monitor on ", timeout=15)
        self.url = re.fullmatch(r"monitor on (http://\S+)", line).group(1)
        self.base = self.url.split("?")[0]
        self.port = int(re.search(r":(\d+)/", self.url).group(1))
        self.token = self.url.split("token=")[1] if "token=" in self.url else ""
        self.socketcand_port = None
        if command == "serve" or "--listen" in args:
            listening = self.wait_ready(r"^listening on ", timeout=15)
            self.socketcand_port = int(re.match(r"listening on 127\.0\.0\.1:(\d+):", listening).group(1))

    def wait_line(self, pattern, timeout=DEADLINE):
        return super().wait_line(pattern, timeout)


@pytest.fixture
def monitor():
    yield from started(lambda *args, command="monitor", **env: Monitor(command, list(args), env))


def chromium_options(width=1400, height=900):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--window-size={width},{height}",
                     # Background tabs keep their timers: several pages are watched at once.
                     "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                     "--disable-backgrounding-occluded-windows"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return options


@pytest.fixture(scope="module")
def browser():
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=chromium_options())
    driver.set_page_load_timeout(DEADLINE)
    yield driver
    driver.quit()


@pytest.fixture
def page(browser):
    """The browser with a clean slate: one tab, no cookies of an earlier monitor."""
    while len(browser.window_handles) > 1:
        browser.switch_to.window(browser.window_handles[-1])
        browser.close()
    browser.switch_to.window(browser.window_handles[0])
    browser.get("about:blank")
    browser.delete_all_cookies()
    return browser


# What the page shows, read in one script run: rows are redrawn many times a second, so element
# handles would go stale between reads.
SNAPSHOT = r"""
const text = (e) => e ? e.textContent.trim() : null;
const tables = [...document.querySelectorAll('table')];
function read(table) {
  if (!table) return null;
  const heads = [...table.tHead.rows[0].cells].map(text);
  const rows = [];
  for (const tr of table.tBodies[0].rows) {
    if (tr.cells.length !== heads.length) continue;   // a row's signals
    const row = {};
    heads.forEach((h, i) => { row[h] = text(tr.cells[i]); });
    const data = tr.cells[heads.indexOf('Data')];
    row.bytes = data ? [...data.querySelectorAll('span')].map(
        (s) => ({text: s.textContent, background: getComputedStyle(s).backgroundColor})) : [];
    row.dimmed = getComputedStyle(tr).color;
    rows.push(row);
  }
  return {heads, rows};
}
const byHeads = (...names) => tables.find((t) => t.tHead && names.every(
    (n) => [...t.tHead.rows[0].cells].some((c) => text(c) === n)));
const banner = document.querySelector('[role=alert]:not([hidden])');
return {
  ids: read(byHeads('ID', 'Count', 'Period (ms)')),
  trace: read(byHeads('Time', 'ID', 'DLC', 'Data')),
  jobs: read(byHeads('Job', 'Interval (ms)')),
  signals: [...document.querySelectorAll('tr.signals tbody tr')].map(
      (tr) => [...tr.cells].map(text)),
  status: text(document.getElementById('status')),
  notes: text(document.getElementById('notes')),
  banner: banner ? text(banner) : null,
  stats: window.qlcanStats ? {messages: window.qlcanStats.messages, bytes: window.qlcanStats.bytes,
                              updates: window.qlcanStats.updates.slice()} : null,
  now: performance.now(),
};
"""


def snapshot(driver):
    return driver.execute_script(SNAPSHOT)


def row(snap, ident):
    if not snap["ids"]:
        return None
    return next((r for r in snap["ids"]["rows"] if r["ID"] == ident), None)


def field(driver, label):
    """The input of the form field whose label reads `label`."""
    return driver.find_element(By.XPATH, f"//label[normalize-space(text())='{label}']//input")


def click(driver, xpath):
    """Clicks the element at `xpath` once it is there, found afresh if a redraw replaced it in
    between."""
    end = time.monotonic() + DEADLINE
    while True:
        try:
            driver.find_element(By.XPATH, xpath).click()
            return
        except (StaleElementReferenceException, NoSuchElementException):
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def button(driver, text):
    """Clicks the button that reads `text`."""
    click(driver, f"//button[normalize-space()='{text}']")


def fill(driver, values):
    """Types each value into the field labelled with its key."""
    for label, value in values.items():
        element = field(driver, label)
        element.clear()
        element.send_keys(value)


def set_box(driver, label, on):
    """Ticks (or clears) the check box whose label reads `label`."""
    box = field(driver, label)
    if box.is_selected() != on:
        box.click()


def fetch_with_cookie(driver, m, path):
    """GET `path` with the page's cookie, as the page's download links do."""
    cookies = "; ".join(f"{c['name']}={c['value']}" for c in driver.get_cookies())
    request = urllib.request.Request(m.base.rstrip("/") + path, headers={"Cookie": cookies})
    with urllib.request.urlopen(request, timeout=DEADLINE) as answer:
        return answer.read()


class Socketcand:
    """A socketcand client of the same server: in raw mode it sees what reaches the bus."""

    def __init__(self, port, bus="qlcan0", mode="rawmode"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        self.buffer = b""
        self.expect("< hi >")
        self.sock.sendall(f"< open {bus} >".encode())
        self.expect("< ok >")
        self.sock.sendall(f"< {mode} >".encode())
        self.expect("< ok >")

    def element(self, timeout):
        end = time.monotonic() + timeout
        while True:
            match = re.search(rb"<[^<>]*>", self.buffer)
            if match:
                self.buffer = self.buffer[match.end():]
                return match.group().decode()
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not data:
                return None
            self.buffer += data

    def expect(self, text):
        got = self.element(DEADLINE)
        assert got == text, f"expected {text!r}, got {got!r}"

    def frames(self, duration):
        """(id, seconds, data) of every frame within `duration` seconds."""
        end = time.monotonic() + duration
        got = []
        while (left := end - time.monotonic()) > 0:
            e = self.element(left)
            if e is None:
                continue
            m = re.fullmatch(r"< frame ([0-9A-F]+) (\d+\.\d{6}) ([0-9A-F]*) >", e)
            if m:
                got.append((m.group(1), float(m.group(2)), m.group(3)))
        return got

    def close(self):
        self.sock.close()
