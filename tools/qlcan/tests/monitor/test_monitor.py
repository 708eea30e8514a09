"""The monitor's page in headless Chromium, against the simulated adapter and its senders."""
import fcntl
import http.client
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time

import pytest
from selenium.webdriver.common.by import By

from conftest import (DATA, DEADLINE, Socketcand, TOOL, button, click, fetch_with_cookie, field,
                      fill, row, set_box, snapshot, wait_for)

TRANSPARENT = "rgba(0, 0, 0, 0)"
DBC_DATA = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "data", "dbc"))


def status_of(url_path, port, headers):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
    connection.request("GET", url_path, headers=headers)
    answer = connection.getresponse()
    answer.read()
    connection.close()
    return answer.status, answer.getheader("Set-Cookie")


def test_the_page_needs_its_token_its_host_and_its_origin(monitor, page):
    m = monitor(QLSIM_SENDER="123#01@10")
    own = f"127.0.0.1:{m.port}"
    token = f"?token={m.token}"
    cookie = f"qlcan-monitor-{m.port}={m.token}"
    websocket = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                 "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
    cases = [
        # path, headers, status
        ("/" + token, {"Host": own}, 200),
        ("/" + token, {"Host": f"localhost:{m.port}"}, 200),
        ("/", {"Host": own}, 403),
        ("/?token=" + "0" * 32, {"Host": own}, 403),
        ("/", {"Host": own, "Cookie": cookie}, 200),
        ("/download/candump", {"Host": own}, 403),
        ("/" + token, {"Host": f"evil.example:{m.port}"}, 403),  # a rebound name
        ("/" + token, {"Host": "127.0.0.1:1"}, 403),
        ("/" + token, {"Host": own, "Origin": "http://evil.example"}, 403),
        ("/" + token, {"Host": own, "Origin": f"http://127.0.0.1:{m.port + 1}"}, 403),
        ("/" + token, {"Host": own, "Origin": f"http://{own}"}, 200),
        ("/ws", {"Host": own, "Cookie": cookie, "Origin": "http://evil.example", **websocket}, 403),
        ("/ws", {"Host": own, "Cookie": cookie, "Origin": f"http://{own}", **websocket}, 101),
    ]
    for path, headers, expected in cases:
        status, set_cookie = status_of(path, m.port, headers)
        assert status == expected, (path, headers)
        if expected == 200 and "token=" in path:
            assert set_cookie.startswith(cookie + ";") and "HttpOnly" in set_cookie

    # In the browser: without the token the page is refused; with it, it loads and keeps
    # working on the cookie alone.
    page.get(m.base)
    assert "token" in page.find_element(By.TAG_NAME, "body").text
    page.get(m.url)
    wait_for(lambda: row(snapshot(page), "123"), what="row 123")
    page.get(m.base)
    wait_for(lambda: row(snapshot(page), "123"), what="row 123 on the cookie")

    # A page of another site (another port is another origin) that the same browser opens: its
    # WebSocket to the monitor is refused although the browser sends the cookie along.
    other = tempfile.mkdtemp()
    with open(os.path.join(other, "index.html"), "w") as f:
        f.write(f"""<!doctype html><title>other</title><script>
const ws = new WebSocket("ws://127.0.0.1:{m.port}/ws");
ws.onopen = () => {{ document.title = "opened"; }};
ws.onerror = () => {{ document.title = "refused"; }};
</script>""")
    # -u: its banner with the port reaches the pipe at once, not when its buffer fills.
    server = subprocess.Popen(["/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"],
                              cwd=other, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        port = int(re.search(r"port (\d+)", server.stdout.readline()).group(1))
        page.get(f"http://127.0.0.1:{port}/")
        assert wait_for(lambda: page.title if page.title in ("opened", "refused") else None) == "refused"
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(other)

    # --no-token only where nobody else can reach the page.
    refused = subprocess.run([TOOL, "monitor", "--http", "0.0.0.0:0", "--no-token"],
                             capture_output=True, text=True, timeout=DEADLINE)
    assert refused.returncode == 2
    assert refused.stderr.strip() == "qlcan: --no-token only with a loopback address such as 127.0.0.1"


def test_table_shows_the_senders_counts_periods_and_changed_bytes(monitor, page):
    # The simulator's node: 400 frames, one every 10 ms, whose first bytes (a time stamp, least
    # significant first) change with every frame and whose last does not. The page starts a
    # 25 ms job of its own, which its table shows as sent (Tx).
    m = monitor(QLSIM_SENDER="123#T@10x400")
    page.get(m.url)
    wait_for(lambda: row(snapshot(page), "123"), what="row 123")
    fill(page, {"ID": "321", "Data": "01 02", "Interval (ms)": "25"})
    button(page, "Start")

    def highlighted():
        r = row(snapshot(page), "123")
        return r if r and r["bytes"][0]["background"] != TRANSPARENT else None

    r = wait_for(highlighted, what="a highlighted changing byte")
    assert r["bytes"][7]["background"] == TRANSPARENT  # the byte that never changes

    snap = wait_for(lambda: (s := snapshot(page)) and row(s, "123")["Count"] == "400" and
                    row(s, "321") and int(row(s, "321")["Count"]) >= 40 and s,
                    what="400 frames of 123 and 40 of 321")
    heads = snap["ids"]["heads"]
    assert heads[:8] == ["ID", "Name", "Dir", "DLC", "Data", "Count", "Period (ms)", "Last"]
    first = row(snap, "123")
    assert (first["DLC"], first["Dir"]) == ("8", "Rx")
    assert abs(float(first["Period (ms)"]) - 10) <= 1.0
    sent = row(snap, "321")
    assert sent["Data"].replace(" ", "") == "0102"
    assert sent["Dir"] == "Tx"
    assert abs(float(sent["Period (ms)"]) - 25) <= 2.5
    # The job's own count of frames the adapter took matches the row's (one update may lie
    # between the two).
    job = snap["jobs"]["rows"][0]
    assert abs(int(job["Sent"]) - int(sent["Count"])) <= 3

    # 123 stopped: its highlight fades and its row is dimmed; 321 goes on.
    def faded():
        s = snapshot(page)
        r = row(s, "123")
        if any(b["background"] != TRANSPARENT for b in r["bytes"]):
            return None
        return s if r["dimmed"] != row(s, "321")["dimmed"] else None

    wait_for(faded, what="123 faded and dimmed")

    # Sorting by a column's header, both ways.
    click(page, "//th[normalize-space()='Count']")
    order = [r["ID"] for r in snapshot(page)["ids"]["rows"]]
    click(page, "//th[normalize-space()='Count']")
    assert [r["ID"] for r in snapshot(page)["ids"]["rows"]] == list(reversed(order))

    # The filter box in candump notation: only 321 passes 300:700, everything but 321 passes
    # 321~7FF.
    for text, shown in (("300:700", ["321"]), ("321~7FF", ["123"]), (" ", ["123", "321"])):
        fill(page, {"Filter": text})
        wait_for(lambda: sorted(r["ID"] for r in snapshot(page)["ids"]["rows"]) == shown,
                 what=f"filter {text!r} shows {shown}")

    assert_paced(snapshot(page)["stats"]["updates"])


def test_send_start_and_stop_put_frames_on_the_bus(monitor, page):
    m = monitor("--listen", "127.0.0.1:0")
    bus = Socketcand(m.socketcand_port)
    page.get(m.url)
    wait_for(lambda: snapshot(page)["status"].startswith("qlcan0"), what="the status")

    # A mistake is answered on the page and sends nothing.
    fill(page, {"ID": "XYZ", "Data": "01"})
    button(page, "Send")
    wait_for(lambda: "ID: 1 to 3 hex digits" in snapshot(page)["notes"], what="the error note")
    # Without the Extended box an identifier has at most 3 digits and is at most 7FF, as in the
    # frame notation; with it, it is extended whatever its digits.
    fill(page, {"ID": "800", "Data": "01"})
    button(page, "Send")
    wait_for(lambda: "tick Extended" in snapshot(page)["notes"], what="800 refused without Extended")
    set_box(page, "Extended", True)
    button(page, "Send")
    assert [(i, d) for i, _, d in bus.frames(2.0)] == [("00000800", "01")]
    set_box(page, "Extended", False)

    fill(page, {"ID": "7A", "Data": "01 02 03", "DLC": "4"})
    button(page, "Send")
    got = bus.frames(2.0)
    assert [(i, d) for i, _, d in got] == [("07A", "01020300")]

    fill(page, {"ID": "18FF0001", "Data": "AA", "DLC": "", "Interval (ms)": "40"})
    set_box(page, "Extended", True)
    button(page, "Start")
    got = bus.frames(3.0)
    stamps = [t for i, t, d in got if (i, d) == ("18FF0001", "AA")]
    assert len(stamps) >= 30, got[:5]
    assert abs((stamps[-1] - stamps[0]) / (len(stamps) - 1) - 0.040) <= 0.004
    wait_for(lambda: snapshot(page)["jobs"]["rows"], what="the job in the list")

    button(page, "Stop")
    wait_for(lambda: not snapshot(page)["jobs"]["rows"], what="the job gone from the list")
    bus.frames(0.5)  # what was on its way
    assert bus.frames(1.0) == []
    bus.close()


def test_unplug_shows_the_banner_and_the_page_keeps_working(monitor, page):
    m = monitor(QLSIM_SENDER="123#11@10", QLSIM_UNPLUG_MS=2500)
    page.get(m.url)
    wait_for(lambda: row(snapshot(page), "123"), what="row 123")
    banner = wait_for(lambda: snapshot(page)["banner"], what="the banner")
    assert "QL000001 unplugged" in banner
    m.wait_line(r"every adapter is gone; the monitor stays")

    count = row(snapshot(page), "123")["Count"]
    assert int(count) > 100
    wait_for(lambda: snapshot(page)["trace"]["rows"], what="a trace")
    button(page, "Clear")
    assert snapshot(page)["trace"]["rows"] == []
    fill(page, {"Filter": "7FF:7FF"})
    wait_for(lambda: snapshot(page)["ids"]["rows"] == [], what="the filter hiding 123")
    fill(page, {"Filter": " "})
    wait_for(lambda: row(snapshot(page), "123"), what="123 back")
    log = fetch_with_cookie(page, m, "/download/candump").decode()
    assert len(log.splitlines()) == int(count)
    fill(page, {"ID": "123", "Data": "01"})
    button(page, "Send")
    wait_for(lambda: "unplugged" in snapshot(page)["notes"], what="the refusal to send")


def assert_paced(stamps):
    """About 20 updates a second, never the stream (hundreds of frames a second in these tests).
    Judged on when the page got them over the whole span it keeps (up to 200): a loaded machine
    can deliver a few late ones together, which a short window would count against the server."""
    span = (stamps[-1] - stamps[0]) / 1000
    assert span >= 1 and (len(stamps) - 1) / span <= 25, (len(stamps), span)


def test_eight_pages_at_once_and_one_that_stops_reading(monitor, browser, page):
    m = monitor(QLSIM_SENDER="123#T@5")
    # A client that upgrades to a WebSocket and then reads nothing.
    stalled = socket.create_connection(("127.0.0.1", m.port))
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{m.port}\r\n"
                     f"Cookie: qlcan-monitor-{m.port}={m.token}\r\nConnection: Upgrade\r\n"
                     "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
    try:
        tabs = []
        for i in range(8):
            if i:
                browser.switch_to.new_window("tab")
            browser.get(m.url)
            tabs.append(browser.current_window_handle)
        first = {}
        for tab in tabs:
            browser.switch_to.window(tab)
            r = wait_for(lambda: row(snapshot(browser), "123"), what="row 123 on every page")
            first[tab] = int(r["Count"])
        for tab in tabs:
            browser.switch_to.window(tab)
            s = wait_for(lambda: (s := snapshot(browser)) and int(row(s, "123")["Count"]) >= first[tab] + 200 and s,
                         what="counts going on on every page")
            assert abs(float(row(s, "123")["Period (ms)"]) - 5) <= 0.5
            assert_paced(s["stats"]["updates"])
    finally:
        stalled.close()


def test_downloads_parse_as_a_candump_log_and_as_pcap(monitor, page, tmp_path):
    m = monitor(QLSIM_SENDER="18FF0001#T@2x300")
    page.get(m.url)
    wait_for(lambda: (r := row(snapshot(page), "18FF0001")) and r["Count"] == "300", what="300 frames")

    log = fetch_with_cookie(page, m, "/download/candump?bus=0").decode()
    lines = log.splitlines()
    assert len(lines) == 300
    assert all(re.fullmatch(r"\(\d+\.\d{6}\) qlcan0 18FF0001#[0-9A-F]{16}", line) for line in lines)
    (tmp_path / "bus.log").write_text(log)
    asc = subprocess.run(["log2asc", "-I", str(tmp_path / "bus.log"), "qlcan0"],
                         capture_output=True, text=True, timeout=DEADLINE, check=True).stdout
    assert len(re.findall(r"^\s*\d+\.\d+ \d+\s+18FF0001x\s+Rx\s+d 8", asc, re.M)) == 300

    (tmp_path / "bus.pcap").write_bytes(fetch_with_cookie(page, m, "/download/pcap"))
    fields = subprocess.run(["tshark", "-r", str(tmp_path / "bus.pcap"), "-T", "fields", "-e",
                             "frame.time_epoch", "-e", "can.id", "-e", "can.flags.xtd"],
                            capture_output=True, text=True, timeout=DEADLINE, check=True).stdout
    records = [line.split("\t") for line in fields.splitlines()]
    assert len(records) == 300
    assert {(int(i, 0), x) for _, i, x in records} in ({(0x18FF0001, "1")}, {(0x18FF0001, "True")})
    # The same frames at the same times in both.
    first = float(re.match(r"\((\d+\.\d+)\)", lines[0]).group(1))
    assert abs(float(records[0][0]) - first) < 1e-5


def decode_with_the_cli(frame):
    answer = subprocess.run([TOOL, "--json", "decode", "--dbc", os.path.join(DATA, "engine.dbc")],
                            input=frame + "\n", capture_output=True, text=True, timeout=DEADLINE,
                            check=True)
    return json.loads(answer.stdout)


def test_signals_from_a_dbc_file_as_the_cli_decodes_them(monitor, page):
    frame = "123#E803030500000000"
    m = monitor("--dbc", os.path.join(DATA, "engine.dbc"), "--listen", "127.0.0.1:0",
                QLSIM_SENDER=frame + "@10")
    page.get(m.url)
    wait_for(lambda: (r := row(snapshot(page), "123")) and r["Name"] == "Engine", what="Engine")
    click(page, "//tr[@data-k]//button[normalize-space()='123']")
    shown = wait_for(lambda: snapshot(page)["signals"], what="the decoded signals")
    cli = decode_with_the_cli(frame)
    assert [s[0] for s in shown] == list(cli["signals"])
    for name, value, unit, label, _ in shown:
        assert float(value) == cli["signals"][name]
        assert unit == cli["units"][name]
        assert label == cli["labels"].get(name, "")

    # A plotted signal receives points, labelled with its unit.
    click(page, "//input[@aria-label='plot Engine.Speed']")
    points = ("const chart = Chart.getChart(document.querySelector('canvas[aria-label*=signals]'));"
              "const set = chart && chart.data.datasets.find((d) => d.label === 'Engine.Speed (km/h)');"
              "return set ? set.data : [];")
    got = wait_for(lambda: len(p := page.execute_script(points)) >= 5 and p, what="5 points")
    assert {p["y"] for p in got} == {10}

    # A message entered by its signals' values.
    bus = Socketcand(m.socketcand_port)
    from selenium.webdriver.support.ui import Select
    Select(page.find_element(By.XPATH, "//label[normalize-space(text())='Message']//select")) \
        .select_by_value("Engine")
    fill(page, {"Speed (km/h)": "12.5", "Gear": "Drive"})
    button(page, "Send")
    sent = wait_for(lambda: [f for f in bus.frames(0.5) if f[0] == "123" and f[2] != frame[4:]],
                    what="the encoded frame (notes: %r)" % snapshot(page)["notes"])
    assert sent[0][2] == "E204030000000000"  # 1250 x 0.01 km/h, gear 3, temperature's raw 0
    bus.close()


def test_a_dbc_file_loaded_from_the_page(monitor, page):
    m = monitor(QLSIM_SENDER="500#07@10")
    page.get(m.url)
    wait_for(lambda: row(snapshot(page), "500"), what="row 500")
    assert row(snapshot(page), "500")["Name"] == ""
    field(page, "DBC file").send_keys(os.path.join(DATA, "engine.dbc"))
    wait_for(lambda: row(snapshot(page), "500")["Name"] == "Doors", what="the name from the file")
    click(page, "//tr[@data-k]//button[normalize-space()='500']")
    assert wait_for(lambda: snapshot(page)["signals"])[0][:2] == ["Open", "7"]
    # A file with a statement that cannot be read: loaded without it, the warning beside its name.
    field(page, "DBC file").send_keys(os.path.join(DATA, "bad.dbc"))
    shown = wait_for(lambda: page.find_element(By.ID, "dbc-warnings").text, what="the warning")
    assert shown == ("warning: bad.dbc line 3: expected a message identifier, found 'x'; "
                     "the BO_ statement skipped")
    assert page.find_element(By.ID, "dbc-name").text == "signals from bad.dbc"
    # A Windows-1252 file: its unit and labels shown as they are.
    field(page, "DBC file").send_keys(os.path.join(DBC_DATA, "cp1252.dbc"))
    wait_for(lambda: page.find_element(By.ID, "dbc-name").text == "signals from cp1252.dbc",
             what="the Windows-1252 file")
    from selenium.webdriver.support.ui import Select
    picker = "//label[normalize-space(text())='Message']//select"
    wait_for(lambda: page.find_elements(By.XPATH, picker + "/option[@value='Motorzustand']"),
             what="the file's message in the transmit form")
    Select(page.find_element(By.XPATH, picker)).select_by_value("Motorzustand")
    assert field(page, "Oeltemperatur (\u00b0C)") is not None
    assert page.find_element(By.ID, "dbc-warnings").text == ""


def test_screenshot_for_the_readme(monitor, page, tmp_path):
    m = monitor("--dbc", os.path.join(DATA, "engine.dbc"), QLSIM_SENDER="123#T@10", QLSIM_ECHO=1)
    page.get(m.url)
    for ident, data, interval in (("500", "01", "100"), ("18FF0001", "11 22 33", "20")):
        fill(page, {"ID": ident, "Data": data, "Interval (ms)": interval})
        set_box(page, "Extended", len(ident) > 3)
        button(page, "Start")
    wait_for(lambda: len(snapshot(page)["ids"]["rows"]) == 3, what="three rows")
    click(page, "//tr[@data-k]//input[@class='rate']")
    click(page, "//tr[@data-k]//button[normalize-space()='123']")
    click(page, "//input[@aria-label='plot Engine.Gear']")
    wait_for(lambda: page.execute_script(
        "const chart = Chart.getChart(document.getElementById('signal-chart'));"
        "return chart ? chart.data.datasets[0].data.length : 0") >= 20,
        what="a signal plot (the box: %s)" % page.execute_script(
            "const b = document.querySelector(\"input[aria-label='plot Engine.Gear']\");"
            "return b ? b.checked : 'absent'"))
    wait_for(lambda: page.execute_script(
        "const chart = Chart.getChart(document.getElementById('rate-chart'));"
        "return chart ? chart.data.datasets.length === 2 && chart.data.datasets[0].data.length : 0") >= 4,
        what="a rate plot of the total and one identifier")
    target = os.environ.get("QLCAN_SCREENSHOT", str(tmp_path / "monitor.png"))
    assert page.save_screenshot(target)
    with open(target, "rb") as f:
        header = f.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", header[16:24])
    assert width == 1400 and height >= 600  # the window less what the browser keeps


def test_counts_stay_exact_at_full_speed(monitor, page):
    # Frames as fast as the simulated adapter echoes a client that sends as fast as TCP takes
    # (the simulator's own full-speed node would start before anyone reads).
    m = monitor("--listen", "127.0.0.1:0", QLSIM_ECHO=1)
    page.get(m.url)
    wait_for(lambda: snapshot(page)["status"].startswith("qlcan0"), what="the status")
    sender = socket.create_connection(("127.0.0.1", m.socketcand_port))
    sender.sendall(b"< open qlcan0 >< rawmode >")
    burst = 200000
    sender.sendall(b"".join(b"< send 2A5 2 %02X %02X >" % (i & 255, i >> 8 & 255) for i in range(burst)))
    # The page stays usable meanwhile.
    button(page, "Pause")
    wait_for(lambda: page.find_element(By.ID, "pause").text == "Resume", what="Pause answered")
    button(page, "Resume")

    control = Socketcand(m.socketcand_port, mode="controlmode")
    control.sock.sendall(b"< statistics 500 >")

    def settled():
        stat = None
        while (e := control.element(0.1 if stat else 2.0)) is not None:
            stat = e  # the newest: the next comes 0.5 s later
        if stat is None:
            return None
        _, rx, _, tx = stat.split()[2:6]  # < stat RBYTES RPACKETS TBYTES TPACKETS ... >
        r = row(snapshot(page), "2A5")
        # The monitor gets what the adapter received and what the other client sent.
        seen = int(rx) + int(tx)
        return r and int(r["Count"]) == seen and int(tx) == burst and (int(rx), seen)

    received, seen = wait_for(settled, timeout=120, what="the page's count equal to the server's")
    status = snapshot(page)["status"]
    dropped = int(re.search(r"dropped: (\d+) by the library", status).group(1))
    assert received + dropped == burst  # every echo either counted or dropped by the library
    assert f"· {seen} frames ·" in status
    sender.close()
    control.close()


@pytest.mark.parametrize("serials", [[], ["QL000001", "QL000002"]])
def test_the_bus_picker_shows_each_adapter(monitor, page, serials):
    # Every attached adapter, or those of the repeated --serial, one serial number each.
    args = [a for s in serials for a in ("--serial", s)]
    m = monitor(*args, QLSIM_DEVICES="QL000001;QL000002", QLSIM_SENDER="123#01@10")
    page.get(m.url)
    wait_for(lambda: row(snapshot(page), "123"), what="row 123 on qlcan0")
    from selenium.webdriver.support.ui import Select
    picker = Select(page.find_element(By.XPATH, "//label[normalize-space(text())='Bus']//select"))
    assert [o.text for o in picker.options] == ["qlcan0 (QL000001)", "qlcan1 (QL000002)"]
    picker.select_by_visible_text("qlcan1 (QL000002)")
    s = wait_for(lambda: (s := snapshot(page))["status"].startswith("qlcan1 · serial QL000002") and s,
                 what="qlcan1's status")
    assert s["ids"]["rows"] == []
    assert page.find_element(By.LINK_TEXT, "pcap").get_attribute("href").endswith("/download/pcap?bus=1")
    picker.select_by_visible_text("qlcan0 (QL000001)")
    wait_for(lambda: row(snapshot(page), "123"), what="row 123 again")


BAD_STARTS = [
    # arguments, exit code, the one line on standard error
    (["monitor", "--http", "127.0.0.1:99999"], 2,
     "qlcan: --http '127.0.0.1:99999': the port is a number from 0 to 65535 (0: any free one)"),
    (["monitor", "--http", "nowhere"], 2,
     "qlcan: --http 'nowhere' is not ADDRESS:PORT such as 127.0.0.1:8080"),
    (["monitor", "--dbc", "/nonexistent.dbc"], 1,
     "qlcan: cannot read the DBC file /nonexistent.dbc: No such file or directory"),
    (["monitor", "--strict-dbc", "--dbc", os.path.join(DATA, "bad.dbc")], 1,
     "qlcan: DBC file refused: bad.dbc line 3: expected a message identifier, found 'x'"),
    (["serve", "--no-token"], 2, "qlcan: --no-token, --dbc, --strict-dbc and --pair belong to --http"),
    (["serve", "--pair", "7E0:7E8"], 2, "qlcan: --no-token, --dbc, --strict-dbc and --pair belong to --http"),
    (["monitor", "--pair", "7E0"], 2, "qlcan: --pair '7E0' is no pair: TX:RX, such as 7E0:7E8"),
    # --serial takes one value: a word after it is not a second adapter but a recording.
    (["monitor", "--serial", "QL000001", "/nonexistent/drive.blf"], 1,
     "qlcan: cannot read the log /nonexistent/drive.blf: No such file or directory"),
    (["serve", "--serial", "QL000001", "QL000002"], 2,
     "qlcan: The following argument was not expected: QL000002; see 'qlcan --help'"),
]


@pytest.mark.parametrize("args, code, line", BAD_STARTS)
def test_bad_starts_are_refused_with_one_line(args, code, line):
    env = dict(os.environ)
    env.pop("QLSIM_SENDER", None)
    answer = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env,
                            timeout=DEADLINE)
    assert (answer.returncode, answer.stderr.splitlines()) == (code, [line])


def test_a_page_that_stops_reading_holds_up_nothing(monitor, page):
    # 2,000 identifiers changing all the time make every update large, so that a client that
    # reads nothing fills what the kernel holds for it within moments.
    m = monitor("--listen", "127.0.0.1:0")
    sender = socket.create_connection(("127.0.0.1", m.socketcand_port))
    sender.sendall(b"< open qlcan0 >< rawmode >")
    stop = threading.Event()

    def send():
        burst = b"".join(b"< send %03X 1 %02X >" % (i, i & 255) for i in range(2000))
        while not stop.is_set():
            sender.sendall(burst)

    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(("127.0.0.1", m.port))
    stalled.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{m.port}\r\n"
                     f"Cookie: qlcan-monitor-{m.port}={m.token}\r\nConnection: Upgrade\r\n"
                     "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    try:
        page.get(m.url)
        wait_for(lambda: len(snapshot(page)["ids"]["rows"]) == 2000, timeout=60, what="2,000 rows")

        # The stalled client's share is full and stays so: the server writes nothing more to it.
        def queued():
            return struct.unpack("i", fcntl.ioctl(stalled, termios.FIONREAD, b"\0\0\0\0"))[0]
        readings = []

        def settled():
            readings.append(queued())
            time.sleep(0.4)
            return len(readings) > 1 and readings[-1] > 0 and readings[-1] == readings[-2]

        wait_for(settled, what=f"the stalled client's queue full (bytes queued: {readings})")

        # Meanwhile the page goes on getting updates and counting.
        before = snapshot(page)
        wait_for(lambda: (s := snapshot(page))["stats"]["messages"] >= before["stats"]["messages"] + 20
                 and int(row(s, "123")["Count"]) > int(row(before, "123")["Count"]),
                 what="the page going on")
    finally:
        stop.set()
        thread.join()
        sender.close()
        stalled.close()


ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))


def test_connections_that_send_nothing_or_a_byte_a_second_hold_up_no_page(monitor, page):
    # 1,000 connections from 127.0.0.2 to 127.0.0.9 at all times: half send nothing, half one
    # byte of a request a second; the monitor closes each when its request is overdue and the
    # attacker opens another at once. Meanwhile the page's own requests, from 127.0.0.1, are
    # answered within 3 s.
    import resource
    import select
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 1500:
        pytest.skip(f"1,000 connections need more descriptors than the limit of {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(4096, hard) if hard != resource.RLIM_INFINITY else 4096), hard))
    m = monitor(QLSIM_SENDER="123#01@10")
    request = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{m.port}\r\n".encode()
    sockets = {}  # socket -> [slot, bytes sent]
    closed = [0]
    lock = threading.Lock()
    stop = threading.Event()

    def open_one(slot):
        s = socket.socket()
        s.bind((f"127.0.0.{2 + slot % 8}", 0))
        s.connect(("127.0.0.1", m.port))
        sockets[s] = [slot, 0]

    for slot in range(1000):
        open_one(slot)

    def attack():
        last_byte = time.monotonic()
        while not stop.is_set():
            with lock:
                current = list(sockets)
            readable, _, _ = select.select(current, [], [], 0.2)
            with lock:
                for s in readable:
                    try:
                        data = s.recv(4096)
                    except OSError:
                        data = b""
                    if not data:  # closed by the monitor: another in its place
                        slot = sockets.pop(s)[0]
                        s.close()
                        closed[0] += 1
                        open_one(slot)
                if time.monotonic() - last_byte >= 1.0:
                    last_byte = time.monotonic()
                    for s, state in sockets.items():
                        if state[0] % 2 and state[1] < len(request):
                            try:
                                s.send(request[state[1]:state[1] + 1])
                                state[1] += 1
                            except OSError:
                                pass

    thread = threading.Thread(target=attack, daemon=True)
    thread.start()
    cookie = f"qlcan-monitor-{m.port}={m.token}"
    try:
        answered = []
        for _ in range(5):
            start = time.monotonic()
            status, _ = status_of("/", m.port, {"Host": f"127.0.0.1:{m.port}", "Cookie": cookie})
            answered.append((status, time.monotonic() - start))
            time.sleep(1.0)
        assert all(status == 200 and took <= 3.0 for status, took in answered), answered
        start = time.monotonic()
        page.get(m.url)
        wait_for(lambda: row(snapshot(page), "123"), timeout=3.0, what="the page's table within 3 s")
        # The connections that sent nothing or too little were closed by the monitor and
        # replaced, so 1,000 stayed open throughout.
        wait_for(lambda: closed[0] >= 1000, timeout=60, what=f"the idle connections closed ({closed})")
        with lock:
            assert len(sockets) == 1000
    finally:
        stop.set()
        thread.join()
        for s in sockets:
            s.close()


SEND_RAW = r"""
const [message, done] = arguments;
const ws = new WebSocket(`ws://${location.host}/ws`);
const notes = [];
ws.onopen = () => ws.send(message);
ws.onmessage = (event) => {
  const u = JSON.parse(event.data);
  if (u.notes) { notes.push(...u.notes.map((n) => n.text)); ws.close(); done(notes); }
};
setTimeout(() => { ws.close(); done(notes); }, 20000);
"""


def test_a_bad_request_gets_a_clear_error(monitor, page):
    m = monitor(QLSIM_SENDER="123#01@100")
    page.get(m.url)
    wait_for(lambda: row(snapshot(page), "123"), what="row 123")
    # The token left the address bar once the cookie was set.
    assert "token" not in page.current_url
    deep = "[" * 100000 + "]" * 100000
    cases = [
        ('{"t": "bus", "bus": 3.3e82}', "no such bus"),
        ('{"t": "bus", "bus": -1}', "no such bus"),
        ('{"t": "bus", "bus": 0.5}', "no such bus"),
        ('{"t": "stop", "job": 1e300}', "no such job"),
        ('{"t": "open", "k": 1e20, "on": true}', "no such row"),
        ('{"t": "open", "k": 291, "on": "yes"}', "malformed request"),
        ('[1, 2]', "the request is not a JSON object"),
        ('{"t": "send", "values": ' + deep + '}', "the request nests too deep"),
        ('{"t": "dbc", "name": 7, "text": ""}', "malformed request"),
    ]
    page.set_script_timeout(DEADLINE)
    for message, expected in cases:
        notes = page.execute_async_script(SEND_RAW, message)
        assert any(n.startswith(expected) for n in notes), (message[:60], notes)
    # The monitor goes on serving.
    wait_for(lambda: int(row(snapshot(page), "123")["Count"]) > 0, what="row 123 still counting")
    status, _ = status_of("/", m.port, {"Host": f"127.0.0.1:{m.port}",
                                        "Cookie": f"qlcan-monitor-{m.port}={m.token}"})
    assert status == 200


def test_an_idle_page_is_sent_nothing_and_the_monitor_sleeps(monitor, page):
    # One page on a bus where nothing happens: no updates after the first, and the monitor's
    # threads (its own, civetweb's; the adapter's worker is another process) wake up at most 2
    # times a second in all. A thread that sleeps and wakes is one voluntary switch.
    m = monitor()
    page.get(m.url)
    wait_for(lambda: snapshot(page)["status"].startswith("qlcan0"), what="the status")
    time.sleep(2.0)  # what the first load set going settles

    def switches():
        total = 0
        for task in os.listdir(f"/proc/{m.proc.pid}/task"):
            try:
                with open(f"/proc/{m.proc.pid}/task/{task}/status") as f:
                    total += int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M).group(1))
            except OSError:
                pass  # a thread that ended meanwhile
        return total

    before, messages = switches(), snapshot(page)["stats"]["messages"]
    start = time.monotonic()
    time.sleep(10.0)
    seconds = time.monotonic() - start
    woke, sent = switches() - before, snapshot(page)["stats"]["messages"] - messages
    assert sent <= seconds, f"{sent} updates in {seconds:.1f} s"
    assert woke <= 2 * seconds, f"{woke} wake-ups in {seconds:.1f} s"


def test_trace_in_micros_with_delta_direction_signals_and_the_filter(monitor, page):
    frame = "123#E803030500000000"
    m = monitor("--dbc", os.path.join(DATA, "engine.dbc"), QLSIM_SENDER=f"{frame}@50")
    page.get(m.url)
    wait_for(lambda: row(snapshot(page), "123"), what="row 123")
    # The page's own frames: a job of 200 and one 07A.
    fill(page, {"ID": "200", "Data": "01", "Interval (ms)": "100"})
    button(page, "Start")
    fill(page, {"ID": "7A", "Data": "01"})
    button(page, "Send")
    # The live trace draws its newest rows only, which a busy machine's slow snapshots may miss
    # 07A in: once the table has 07A, pausing draws every frame the trace keeps (200, some 6 s of
    # this bus), 07A among them.
    wait_for(lambda: row(snapshot(page), "07A"), what="row 07A")
    button(page, "Pause")

    def traced():
        s = snapshot(page)
        rows = s["trace"]["rows"]
        return s if any(r["ID"] == "07A" for r in rows) and sum(r["ID"] == "123" for r in rows) >= 3 else None

    s = wait_for(traced, what="the sent frame and 123 in the trace")
    assert s["trace"]["heads"] == ["Time", "Δ (ms)", "Dir", "ID", "DLC", "Data", "Signals"]
    rows = s["trace"]["rows"]
    micros = {}
    cli = subprocess.run([TOOL, "decode", "--dbc", os.path.join(DATA, "engine.dbc")], input=frame + "\n",
                         capture_output=True, text=True, timeout=DEADLINE, check=True).stdout
    for r in reversed(rows):  # oldest first
        assert re.fullmatch(r"\d\d:\d\d:\d\d\.\d{6}", r["Time"]), r
        assert r["Dir"] == ("Rx" if r["ID"] == "123" else "Tx"), r
        h, mi, sec = r["Time"].split(":")
        t = round(((int(h) * 60 + int(mi)) * 60 + float(sec)) * 1e6)
        if r["ID"] in micros and r["Δ (ms)"]:
            assert abs(float(r["Δ (ms)"]) * 1000 - (t - micros[r["ID"]]) % 86400_000000) <= 1, r
        micros[r["ID"]] = t
        if r["ID"] == "123":
            assert cli.strip().endswith(":: " + r["Signals"]), (r["Signals"], cli)
        else:
            assert r["Signals"] == ""

    # The page's filter holds for the trace too.
    button(page, "Resume")
    fill(page, {"Filter": "200:7FF"})
    button(page, "Clear")
    # An update on its way when the filter changed may still bring a 123 after Clear; without the
    # filter 123 comes twice as often as 200, so the trace would never hold 200 alone.
    def filtered():
        rows = snapshot(page)["trace"]["rows"]
        return len(rows) >= 3 and {r["ID"] for r in rows} == {"200"}

    wait_for(filtered, what="a trace of 200 alone")


def test_a_picked_message_fills_data_with_its_bytes(monitor, page):
    m = monitor("--dbc", os.path.join(DATA, "engine.dbc"))
    page.get(m.url)
    from selenium.webdriver.support.ui import Select
    wait_for(lambda: page.find_element(By.ID, "message-label").is_displayed(), what="the message picker")
    fill(page, {"Data": "FF FF"})
    Select(page.find_element(By.XPATH, "//label[normalize-space(text())='Message']//select")) \
        .select_by_value("Engine")
    value = lambda label: field(page, label).get_attribute("value")
    # The start values (all 0): Temperature's raw 0 too.
    wait_for(lambda: value("Data") == "00 00 00 00 00 00 00 00", what=f"the start bytes ({value('Data')!r})")
    assert (value("ID"), value("DLC")) == ("123", "8")
    fill(page, {"Speed (km/h)": "12.5", "Gear": "Drive"})
    wait_for(lambda: value("Data") == "E2 04 03 00 00 00 00 00", what=f"the bytes of the values ({value('Data')!r})")


def test_a_job_that_an_unplug_ended_says_so(monitor, page):
    m = monitor(QLSIM_SENDER="123#11@10", QLSIM_UNPLUG_MS=3000)
    page.get(m.url)
    wait_for(lambda: row(snapshot(page), "123"), what="row 123")
    fill(page, {"ID": "321", "Data": "01", "Interval (ms)": "50"})
    button(page, "Start")
    wait_for(lambda: snapshot(page)["jobs"]["rows"], what="the job")
    wait_for(lambda: snapshot(page)["banner"], what="the banner")
    job = wait_for(lambda: (j := snapshot(page)["jobs"]["rows"]) and "ended" in j[0][""] and j[0],
                   what="the job marked as ended")
    assert "unplugged" in job[""] and "Stop" not in job[""]
    button(page, "Remove")
    wait_for(lambda: not snapshot(page)["jobs"]["rows"], what="the ended job removed")


def test_bus_load_from_the_bit_rate(monitor, page):
    env = {"QLSIM_SENDER": "555#5555@2", "QLCAN_BITRATES": os.path.join(ROOT, "sim", "bitrates.sim")}
    m = monitor("--bitrate", "125k", **env)
    page.get(m.url)

    def load():
        status = snapshot(page)["status"]
        found = re.search(r"· (\d+) frames/s · load ([\d.]+) % of 125 kbit/s", status)
        return found and int(found.group(1)) > 0 and (int(found.group(1)), float(found.group(2)))

    fps, percent = wait_for(load, what="frames/s and the bus load")
    # 555#5555 has 63 bits without stuff bits, and at most 3 in its CRC.
    bits = percent / 100 * 125000 / fps
    assert 60 <= bits <= 70, (fps, percent, bits)
    m.stop()
    m = monitor(QLSIM_SENDER="555#5555@2")
    page.get(m.url)
    wait_for(lambda: "frames/s" in snapshot(page)["status"], what="the status")
    assert "load" not in snapshot(page)["status"]


LAYOUT = r"""
const width = document.documentElement.clientWidth;
const out = {page: document.documentElement.scrollWidth - width, clipped: [], outside: []};
for (const table of document.querySelectorAll('#ids, #trace, #jobs')) {
  const box = table.parentElement.getBoundingClientRect();
  for (const th of table.tHead.rows[0].cells) {
    const r = th.getBoundingClientRect();
    if (r.width <= 0 || r.right > box.right + 1 || r.left < box.left - 1 || th.scrollWidth > th.clientWidth + 1)
      out.clipped.push(table.id + ':' + th.textContent);
  }
  if (table.scrollWidth > table.parentElement.clientWidth + 1) out.clipped.push(table.id);
  // Figures are never cut short (names and signal texts may be, with the whole in their title).
  for (const tr of table.tBodies[0].rows) {
    [...tr.cells].forEach((td, i) => {
      const head = table.tHead.rows[0].cells[i];
      if (tr.cells.length > 1 && !['Name', 'Signals'].includes(head && head.textContent) &&
          td.scrollWidth > td.clientWidth + 1)
        out.clipped.push(table.id + ':' + td.textContent);
    });
  }
}
for (const e of document.querySelectorAll('button, input, select, canvas')) {
  const r = e.getBoundingClientRect();
  if (r.width && (r.left < 0 || r.right > width + 1)) out.outside.push(e.id || e.textContent);
}
return out;
"""


@pytest.mark.parametrize("width, height", [(1280, 800), (1920, 1080)])
def test_everything_fits_the_width_and_the_screenshots(monitor, browser, page, tmp_path, width, height):
    m = monitor("--dbc", os.path.join(DATA, "engine.dbc"), QLSIM_SENDER="123#T@10", QLSIM_ECHO=1)
    # The page's own area (the viewport) at the size asked for.
    page.set_window_size(width, height)
    extra = page.execute_script("return [window.outerWidth - window.innerWidth, window.outerHeight - window.innerHeight]")
    page.set_window_size(width + extra[0], height + extra[1])
    try:
        page.get(m.url)
        for ident, data, interval in (("500", "01", "100"), ("18FF0001", "11 22 33", "20")):
            fill(page, {"ID": ident, "Data": data, "Interval (ms)": interval})
            set_box(page, "Extended", len(ident) > 3)
            button(page, "Start")
        wait_for(lambda: len(snapshot(page)["ids"]["rows"]) == 3, what="three rows")
        wait_for(lambda: len(snapshot(page)["trace"]["rows"]) >= 20, what="a trace")
        click(page, "//tr[@data-k]//input[@class='rate']")
        click(page, "//tr[@data-k]//button[normalize-space()='123']")
        click(page, "//input[@aria-label='plot Engine.Speed']")
        wait_for(lambda: page.execute_script(
            "const chart = Chart.getChart(document.getElementById('signal-chart'));"
            "return chart ? chart.data.datasets[0].data.length : 0") >= 20, what="a signal plot")
        wait_for(lambda: page.execute_script(
            "const chart = Chart.getChart(document.getElementById('rate-chart'));"
            "return chart ? chart.data.datasets.length === 2 && chart.data.datasets[1].data.length : 0") >= 3,
            what="a rate plot of the total and one identifier")
        layout = page.execute_script(LAYOUT)
        assert layout == {"page": 0, "clipped": [], "outside": []}, layout
        directory = os.environ.get("QLCAN_SCREENSHOTS", str(tmp_path))
        target = os.path.join(directory, f"monitor-{width}x{height}.png")
        assert page.save_screenshot(target)
        with open(target, "rb") as f:
            header = f.read(24)
        assert header[:8] == b"\x89PNG\r\n\x1a\n"
        assert struct.unpack(">II", header[16:24]) == (width, height)
    finally:
        page.set_window_size(1400, 900)


def test_diagnostics_are_reassembled_and_decoded_as_isotp_dump_decodes_them(monitor, page):
    # The simulated ECU on 7E0/7E8; `qlcan uds` reaches it through the monitor's socketcand port.
    m = monitor("--listen", "127.0.0.1:0", QLSIM_ECU="1")
    page.get(m.url)
    wait_for(lambda: snapshot(page)["status"], what="the status")
    server = f"127.0.0.1:{m.socketcand_port}"
    for args in (["read-did", "F190"], ["session", "9"]):  # a segmented answer, a refusal
        subprocess.run([TOOL, "uds", "--server", server, "--p2", "2000", "--p2-star", "10000", *args],
                       capture_output=True, text=True, timeout=DEADLINE)

    read = "return [...document.querySelectorAll('#diag tbody tr')].map((tr) => [...tr.cells].map((c) => c.textContent));"
    rows = wait_for(lambda: (r := page.execute_script(read)) and len(r) >= 4 and r, what="four payloads")
    rows = list(reversed(rows))  # oldest first
    assert [r[1] for r in rows] == ["7E0 > 7E8", "7E8 > 7E0", "7E0 > 7E8", "7E8 > 7E0"], rows
    assert [r[2] for r in rows] == ["Req", "Resp", "Req", "Resp"], rows
    assert "ReadDataByIdentifier" in rows[1][5] and "VIN" in rows[1][5], rows[1]
    assert "DiagnosticSessionControl" in rows[3][5], rows[3]
    # The same frames, downloaded from the page, through `qlcan isotp dump --json`.
    log = fetch_with_cookie(page, m, "/download/candump?bus=0").decode()
    dump = subprocess.run([TOOL, "isotp", "dump", "--json", "-"], input=log, capture_output=True,
                          text=True, timeout=DEADLINE, check=True).stdout
    payloads = [json.loads(line) for line in dump.splitlines() if line.strip()]
    assert [p["uds"]["text"] for p in payloads] == [r[5] for r in rows]
    assert [p["data"] for p in payloads] == [r[4].replace(" ", "") for r in rows]


def test_open_starts_the_browser_at_the_page_with_its_token(monitor, tmp_path):
    # The desktop's handler of web addresses, as a script that writes what it was given.
    handler = tmp_path / "xdg-open"
    handler.write_text(f'#!/bin/sh\necho "$@" > {tmp_path}/opened\n')
    handler.chmod(0o755)
    m = monitor("--open", PATH=f"{tmp_path}:{os.environ['PATH']}")
    opened = wait_for(lambda: (tmp_path / "opened").exists() and (tmp_path / "opened").read_text(),
                      what="the handler's run")
    assert opened == m.url + "\n"
    # Without a handler the address stays on standard error, with a warning.
    empty = tmp_path / "empty"
    empty.mkdir()
    bare = monitor("--open", PATH=str(empty))
    assert bare.wait_line(r"browser could not be started") == (
        "qlcan: warning: the browser could not be started (xdg-open: No such file or directory); "
        "open the address above")
