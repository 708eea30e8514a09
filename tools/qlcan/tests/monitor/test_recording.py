"""Recordings in the monitor's page: a BLF file given to `qlcan monitor`, seen at a cursor that
is dragged, played and played as fast as the page can, with the table, the signals and the trace
of the frame at the cursor, and selections downloaded in every written format."""
import json
import os
import re
import subprocess
import urllib.parse

import pytest
from selenium.webdriver import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from conftest import DATA, DEADLINE, TOOL, click, fetch_with_cookie, row, snapshot, wait_for

START = 1700000000_000000  # micros
STEP = 10_000              # a frame every 10 ms, in turn of the identifiers below
FRAMES = 1500


def make_frames():
    """(micros, id, hex data): Engine (123) with a rising speed, Doors (500), an unknown 7A0."""
    frames = []
    for i in range(FRAMES):
        micros = START + i * STEP
        kind = i % 3
        if kind == 0:
            speed = (i * 7) & 0xFFFF
            frames.append((micros, "123", f"{speed & 0xFF:02X}{speed >> 8:02X}03{(i // 3) & 0xFF:02X}00000000"))
        elif kind == 1:
            frames.append((micros, "500", f"{(i // 30) & 1:02X}00"))
        else:
            frames.append((micros, "7A0", f"{i & 0xFF:02X}"))
    return frames


def candump_line(frame):
    micros, ident, data = frame
    return f"({micros // 1000000}.{micros % 1000000:06d}) can0 {ident}#{data}"


@pytest.fixture
def recording(tmp_path):
    frames = make_frames()
    log = tmp_path / "drive.log"
    log.write_text("".join(candump_line(f) + "\n" for f in frames))
    blf = tmp_path / "drive.blf"
    subprocess.run([TOOL, "convert", str(log), str(blf)], check=True, timeout=DEADLINE)
    return frames, str(blf)


def timeline(page):
    """The cursor's frame position and the recording's frames, as the timeline shows them."""
    text = page.execute_script("return document.getElementById('tl-time').textContent")
    found = re.search(r"frame (\d+) of (\d+)", text or "")
    return (int(found.group(1)), int(found.group(2))) if found else None


def expected_table(frames):
    """ID -> (data shown, count) after `frames`."""
    table = {}
    for micros, ident, data in frames:
        table[ident] = (" ".join(data[i:i + 2] for i in range(0, len(data), 2)), table.get(ident, ("", 0))[1] + 1)
    return table


def table_of(snap):
    return {r["ID"]: (" ".join(b["text"] for b in r["bytes"]), int(r["Count"])) for r in snap["ids"]["rows"]} \
        if snap["ids"] else {}


def shows_position(page, frames):
    """The cursor's position once the table shows what the frames before it make."""
    at = timeline(page)
    if not at:
        return None
    snap = snapshot(page)
    return at[0] if table_of(snap) == expected_table(frames[:at[0]]) else None


def test_a_blf_recording_is_dragged_played_and_shows_the_frame_at_the_cursor(monitor, page, recording):
    frames, blf = recording
    # No --serial: no adapter is opened; the recording is the only bus.
    m = monitor("--dbc", os.path.join(DATA, "engine.dbc"), blf)
    page.get(m.url)
    wait_for(lambda: timeline(page), what="the timeline")
    options = [o.text for o in Select(page.find_element(By.ID, "bus")).options]
    assert options == ["drive.blf (recording)"]
    assert wait_for(lambda: timeline(page))[1] == FRAMES

    # Dragging the slider to about 40 % moves the cursor; the table is the index's at it.
    slider = page.find_element(By.XPATH, "//label[normalize-space()='Time']//input")
    width = slider.size["width"]
    # The press lands at the middle: from there a tenth of the width to the left.
    ActionChains(page).click_and_hold(slider).move_by_offset(-width // 10, 0).release().perform()
    position = wait_for(lambda: (p := shows_position(page, frames)) and p > 1 and p, what="a seek")
    assert 0.2 * FRAMES < position < 0.6 * FRAMES

    # The Engine row's signals are what `qlcan decode` makes of its latest frame before the cursor.
    click(page, "//tr[@data-k]//button[normalize-space()='123']")
    latest = [f for f in frames[:position] if f[1] == "123"][-1]
    cli = subprocess.run([TOOL, "--json", "decode", "--dbc", os.path.join(DATA, "engine.dbc")],
                         input=f"123#{latest[2]}\n", capture_output=True, text=True, timeout=DEADLINE,
                         check=True)
    decoded = json.loads(cli.stdout)
    shown = wait_for(lambda: snapshot(page)["signals"], what="the decoded signals")
    assert {s[0]: float(s[1]) for s in shown} == decoded["signals"]

    # The trace ends with the frame at the cursor, its delta to the previous frame of its ID.
    trace = wait_for(lambda: (s := snapshot(page)["trace"]) and s["rows"], what="the trace")
    newest = frames[position - 1]
    assert trace[0]["ID"] == newest[1]
    assert trace[0]["Data"].replace(" ", "") == newest[2]
    assert trace[0]["Time"].endswith(f"{newest[0] % 1000000:06d}")
    assert float(trace[0]["Δ (ms)"]) == pytest.approx(3 * STEP / 1000)

    # Played at 10x the cursor moves on, and the table follows it.
    Select(page.find_element(By.XPATH, "//label[normalize-space(text())='Speed']//select")).select_by_value("10")
    click(page, "//button[normalize-space()='Play']")
    wait_for(lambda: (p := shows_position(page, frames)) and p > position + 10, what="playback")
    click(page, "//button[normalize-space()='Pause']")

    # As fast as the page can: to the end, where playback stops with every frame counted.
    Select(page.find_element(By.XPATH, "//label[normalize-space(text())='Speed']//select")) \
        .select_by_visible_text("as fast as the page can")
    click(page, "//button[normalize-space()='Play']")
    wait_for(lambda: shows_position(page, frames) == FRAMES, what="the end of the recording")
    wait_for(lambda: page.find_elements(By.XPATH, "//button[normalize-space()='Play']"),
             what="playback to stop at the end")


def test_a_selection_downloads_in_every_written_format(monitor, page, recording, tmp_path):
    frames, blf = recording
    m = monitor(blf)
    page.get(m.url)
    wait_for(lambda: timeline(page), what="the timeline")
    formats = [o.get_attribute("value") for o in
               Select(page.find_element(By.XPATH, "//label[normalize-space(text())='Format']//select")).options]
    assert {"candump", "blf", "asc", "trc", "pcap"} <= set(formats)
    page.find_element(By.XPATH, "//label[normalize-space()='Filter']//input").send_keys("123:7FF")
    for label, value in (("From (s)", "2"), ("To (s)", "3.5")):
        box = page.find_element(By.XPATH, f"//label[normalize-space()='{label}']//input")
        box.clear()
        box.send_keys(value)
    wanted = [f for f in frames if f[1] == "123" and START + 2_000_000 <= f[0] <= START + 3_500_000]
    assert wanted
    for name in formats:
        Select(page.find_element(By.XPATH, "//label[normalize-space(text())='Format']//select")).select_by_value(name)
        href = page.find_element(By.LINK_TEXT, "Download selection").get_attribute("href")
        path = urllib.parse.urlsplit(href)
        body = fetch_with_cookie(page, m, f"{path.path}?{path.query}")
        extension = {"candump": "log"}.get(name, name)
        got = tmp_path / f"selection.{extension}"
        got.write_bytes(body)
        back = subprocess.run([TOOL, "convert", "--input-format", name, str(got), "-"], capture_output=True,
                              text=True, timeout=DEADLINE, check=True).stdout.splitlines()
        frames_back = [(int(round(float(m_.group(1)) * 1e6)), m_.group(2), m_.group(3)) for m_ in
                       (re.match(r"\((\d+\.\d+)\) \S+ ([0-9A-F]+)#([0-9A-F]*)", line) for line in back) if m_]
        assert frames_back == wanted, name


def test_a_recording_is_not_sent_on_and_bad_files_are_refused(monitor, page, recording, tmp_path):
    frames, blf = recording
    m = monitor(blf)
    page.get(m.url)
    wait_for(lambda: timeline(page), what="the timeline")
    page.find_element(By.XPATH, "//label[normalize-space(text())='ID']//input").send_keys("123")
    click(page, "//button[normalize-space()='Send']")
    wait_for(lambda: "a recording is not sent on" in (snapshot(page)["notes"] or ""), what="the refusal")

    bad = tmp_path / "notes.log"
    bad.write_text("hello\n")
    for path, line in ((str(bad), f"qlcan: cannot open the recording {bad} holds no frame (line 1: "),
                       ("/nonexistent.blf", "qlcan: cannot read the log /nonexistent.blf: No such file")):
        answer = subprocess.run([TOOL, "monitor", "--http", "127.0.0.1:0", path], capture_output=True,
                                text=True, timeout=DEADLINE)
        assert answer.returncode == 1
        assert answer.stderr.startswith(line), answer.stderr
