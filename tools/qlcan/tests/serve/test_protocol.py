"""The socketcand protocol of `qlcan serve` over a raw socket."""
import os
import re
import socket
import statistics
import subprocess
import time

from conftest import TOOL

FRAME = re.compile(r"< frame ([0-9A-F]{3}|[0-9A-F]{8}) (\d+\.\d{6}) ([0-9A-F]*) >")


def frames(elements):
    return [FRAME.fullmatch(e).groups() for e in elements if e.startswith("< frame ")]


def test_greeting_open_and_modes(serve):
    server = serve()
    assert server.buses == "qlcan0 = QL000001"
    c = server.connect()
    c.expect("< hi >")
    c.send("< rawmode >")
    c.expect("< error open a bus first >")
    c.send("< open qlcan0 >")
    c.expect("< ok >")
    for mode in ("rawmode", "bcmmode", "controlmode", "isotpmode", "rawmode"):
        c.send(f"< {mode} >")
        c.expect("< ok >")
    c.send("< open qlcan0 >")
    c.expect("< error a bus is open already >")
    c.send("<echo>")
    c.expect("< echo >")

    # An unknown bus is refused and the connection ends.
    other = server.connect()
    other.expect("< hi >")
    other.send("< open qlcan7 >")
    other.expect("< error no such bus >")
    assert other.at_eof()


def test_received_frames_as_the_reference_server_writes_them(serve):
    server = serve(QLSIM_SENDER="123#DEADBEEF@5")
    start = time.time()
    c = server.connect().open()
    got = frames(c.frames(20))
    assert {(i, d) for i, _, d in got} == {("123", "DEADBEEF")}
    stamps = [float(t) for _, t, _ in got]
    # Times of day, in order, of frames taken in after the client opened the bus.
    assert stamps == sorted(stamps)
    assert start - 1.0 <= stamps[0] and stamps[-1] <= time.time()


def test_extended_and_empty_frames(serve):
    server = serve(QLSIM_SENDER="18FF0001#@5")
    c = server.connect().open()
    got = frames(c.frames(3))
    assert {(i, d) for i, _, d in got} == {("18FF0001", "")}


MALFORMED = [
    ("< >", "< error empty element >"),
    ("< frobnicate >", "< error unknown command >"),
    ("< send 123 >", "< error malformed send: expected ID DLC and the data bytes >"),
    ("< send 123 2 11 >", "< error malformed send: expected 2 data bytes >"),
    ("< send 123 9 1 2 3 4 5 6 7 8 9 >", "< error malformed send: bad data length: 0 to 8 >"),
    ("< send 20000000 0 >", None),
    ("< send 800 0 >", "< error malformed send: bad identifier: 1 to 3 hex digits (standard, at most "
                       "7FF) or 8 (extended, at most 1FFFFFFF) >"),
    ("< send 123 1 1FF >", "< error malformed send: bad data byte: 1 or 2 hex digits >"),
    ("< sendrtr 123 0 >", "< error remote frames are not supported: the adapter sends none >"),
    ("< statistics 100 >", "< error statistics is not a command of this mode >"),
    ("< add 0 10000 123 0 >", "< error add is not a command of this mode >"),
    ("< subscribe 0 0 123 >", "< error subscribe is not a command of this mode >"),
    ("< open >", "< error expected open BUS >"),
    ("< rawmode now >", "< error rawmode takes no arguments >"),
    ("stray text", "< error text outside an element >"),
]


def test_every_malformed_element_gets_an_error_and_the_client_goes_on(serve):
    server = serve()
    c = server.connect().open()
    for text, answer in MALFORMED:
        c.send(text)
        got = c.element()
        assert got is not None and got.startswith("< error "), (text, got)
        if answer:
            assert got == answer, text
    c.send("< echo >")
    c.expect("< echo >")


BCM_ERRORS = [
    ("< add 0 999 123 0 >", "< error the interval of a job is at least 1 ms >"),
    ("< update 456 0 >", "< error no job for this identifier >"),
    ("< delete 456 >", "< error no job for this identifier >"),
    ("< unsubscribe 456 >", "< error no subscription for this identifier >"),
    ("< muxfilter 0 0 123 1 FF 1 00 >", "< error muxfilter is not supported >"),
    ("< filter 0 0 123 2 FF >", "< error malformed filter: expected 2 data bytes >"),
]


def test_bcm_refusals(serve):
    c = serve().connect().open(mode="bcmmode")
    for text, answer in BCM_ERRORS:
        c.send(text)
        assert c.element() == answer, text


def test_a_sent_frame_reaches_the_others_not_its_sender(serve):
    server = serve()
    a, b, control = (server.connect().open() for _ in range(3))
    a.send("< send 123 2 de ad >< send 1ABCDE 1 7 >< send 00000005 0 >")
    got = frames(b.until(lambda e: e.startswith("< frame 00000005 ")))
    assert [(i, d) for i, _, d in got] == [("123", "DEAD"), ("001ABCDE", "07"), ("00000005", "")]
    assert frames(control.frames(3)) == got
    # Its own frames, had they come back to it, would come before a frame sent after them.
    b.send("< send 7FF 0 >")
    assert [(i, d) for i, _, d in frames(a.frames(1))] == [("7FF", "")]


def test_the_adapter_takes_what_a_client_sends(serve):
    # The simulated adapter echoes what it put on the bus: back from the adapter, the frame
    # reaches its sender too, which proves it went through the adapter.
    server = serve(QLSIM_ECHO="1")
    a = server.connect().open()
    a.send("< send 321 3 1 2 3 >")
    got = frames(a.until(lambda e: e.startswith("< frame 321 ")))
    assert got[-1][2] == "010203"


def test_only_identifiers_of_eight_digits_or_unpadded_above_7ff_are_extended(serve):
    # The adapter echoes what it put on the bus: what comes back is what went out. Three digits
    # are a standard identifier, so 800 and FFF are refused and send nothing; python-can writes an
    # extended identifier unpadded, so 0800 is the extended 0x800.
    server = serve(QLSIM_ECHO="1")
    a = server.connect().open()
    a.send("< send 800 0 >< send FFF 1 1 >< send 0800 1 2 >< send 321 0 >")
    got = a.until(lambda e: e.startswith("< frame 321 "))
    errors = [e for e in got if e.startswith("< error ")]
    assert len(errors) == 2 and all("bad identifier" in e for e in errors), got
    assert [(i, d) for i, _, d in frames(got)] == [("00000800", "02"), ("321", "")]


def test_client_limit(serve):
    server = serve("--max-clients", "2")
    a = server.connect().open()
    b = server.connect()
    b.expect("< hi >")
    c = server.connect()
    c.expect("< error too many clients: at most 2 >")
    assert c.at_eof()
    b.close()
    # The place is free once the server has seen the close.
    deadline = time.monotonic() + 10
    while True:
        d = server.connect()
        first = d.element()
        if first == "< hi >":
            break
        assert first == "< error too many clients: at most 2 >", first
        assert time.monotonic() < deadline, "the closed client still counts"
        d.close()
        time.sleep(0.05)
    a.send("< echo >")
    a.expect("< echo >")


def test_over_long_element_closes_only_that_client(serve):
    server = serve()
    a = server.connect().open()
    long = server.connect().open()
    long.send("< send " + "1" * 8300 + " >")
    assert long.element() == "< error element longer than 8256 bytes; closing >"
    assert long.at_eof()
    a.send("< echo >")
    a.expect("< echo >")


def test_disconnect_mid_element(serve):
    server = serve()
    watcher = server.connect().open()
    cut = server.connect().open()
    cut.send("< send 123 2 11 2")
    time.sleep(0.1)
    cut.close()
    assert watcher.elements(0.3) == []  # the half element was never run
    again = server.connect().open()
    again.send("< send 124 0 >")
    assert [i for i, _, _ in frames(watcher.frames(1))] == ["124"] and server.proc.poll() is None


def test_a_client_that_never_reads(serve):
    # The sender sends in bursts, each as fast as TCP takes it; the reading client gets every
    # frame, the one that reads nothing loses what does not fit its queue and counts it, and the
    # sender loses nothing to the server's pace. The next burst goes out only once the reader has
    # the last one: the reader's backlog is one burst (36 bytes a frame, 36 kB), under its 64 KiB
    # queue before the kernel's buffers count, so no scheduling makes it a slow client; the stuck
    # client's backlog is the whole run, 2.1 MB, far beyond its queue and the kernel's buffers.
    count, burst = 60000, 1000
    server = serve("--client-queue", "65536")
    stuck = server.connect(rcvbuf=4096).open()
    reader = server.connect().open()
    sender = server.connect().open()
    received = bytearray(reader.buffer)
    ends = received.count(b">")
    reader.sock.settimeout(30)
    for first in range(0, count, burst):
        sender.send("".join(f"< send 7FF 2 {i & 0xFF:x} {i >> 8:x} >"
                            for i in range(first, first + burst)))
        while ends < first + burst:
            data = reader.sock.recv(1 << 20)
            assert data, f"the server closed the reading client; {server.lines}"
            received.extend(data)
            ends += data.count(b">")
    got = [m.decode() for m in re.findall(rb"<[^<>]*>", bytes(received))]
    data = [d for _, _, d in frames(got)]
    assert data == [f"{i & 0xFF:02X}{i >> 8:02X}" for i in range(count)], server.lines
    line = server.wait_line(r"client 127\.0\.0\.1:\d+ on qlcan0 reads too slowly: \d+ frames dropped")
    reported = int(re.search(r"(\d+) frames dropped", line).group(1))
    # Beside its statistics the stuck client is told how many it lost, once it reads again.
    stuck.send("< controlmode >< statistics 100 >")
    backlog = stuck.until(lambda e: e.startswith("< dropped "), timeout=30)
    assert re.fullmatch(r"< stat \d+ \d+ \d+ \d+ >", backlog[-2]), backlog[-2:]
    dropped = int(re.fullmatch(r"< dropped (\d+) >", backlog[-1]).group(1))
    assert 0 < reported <= dropped < count
    assert len(frames(backlog)) + dropped == count
    assert sender.elements(0.1) == []


def test_statistics(serve):
    server = serve(QLSIM_SENDER="100#0102@2")
    c = server.connect().open(mode="controlmode")
    sender = server.connect().open()
    sender.send("< send 200 4 1 2 3 4 >")
    start = time.monotonic()
    c.send("< statistics 100 >")
    fields = []
    # Four of them, the last one after the adapter took the frame sent; each carries the
    # reference server's four numbers only (a client that lost nothing gets nothing else).
    while len(fields) < 4 or fields[-1][3] == 0:
        e = c.element()
        assert e is not None and time.monotonic() - start < 30, fields
        stat = re.fullmatch(r"< stat (\d+) (\d+) (\d+) (\d+) >", e)
        assert stat, e
        fields.append(list(map(int, stat.groups())))
    # The first comes one period after the request: a load can only make them later.
    assert time.monotonic() - start >= 0.4
    rx_bytes, rx_packets, tx_bytes, tx_packets = fields[-1]
    assert rx_packets > fields[0][1] > 0 and rx_bytes == 2 * rx_packets
    assert (tx_bytes, tx_packets) == (4, 1)
    # Nothing after the stop: the error that answers the element after it marks the moment.
    c.send("< statistics 0 >< echo >")
    c.until(lambda e: e == "< error echo is not a command of this mode >")
    assert c.elements(0.3) == []


def test_echo_answers_in_raw_and_bcm_mode(serve):
    c = serve().connect().open()
    for mode in ("rawmode", "bcmmode"):
        c.send(f"< {mode} >< echo >")
        c.expect("< ok >")
        c.expect("< echo >")
    c.send("< controlmode >< echo >")
    c.expect("< ok >")
    c.expect("< error echo is not a command of this mode >")


def test_cyclic_job_add_update_delete(serve):
    server = serve()
    owner = server.connect().open(mode="bcmmode")
    watcher = server.connect().open()
    start = time.monotonic()
    owner.send("< add 0 10000 123 1 aa >")
    got = frames(watcher.frames(40))
    # The first goes out at once, each next one a period later at the soonest; periods a busy
    # server missed are skipped, so most gaps, not all, are one period.
    assert time.monotonic() - start >= 0.39
    assert {d for _, _, d in got} == {"AA"}
    stamps = [float(t) for _, t, _ in got]
    assert abs(statistics.median(b - a for a, b in zip(stamps, stamps[1:])) - 0.010) < 0.002
    owner.send("< update 123 2 bb cc >")
    watcher.until(lambda e: e.endswith(" BBCC >"))
    # No error, and its own frames never reach it: the answer to its echo comes first.
    owner.send("< delete 123 >< echo >")
    owner.expect("< echo >")
    # A frame sent after the delete passes every frame of the job on the way to the adapter.
    marker = server.connect().open()
    marker.send("< send 7FF 0 >")
    watcher.until(lambda e: e.startswith("< frame 7FF "))
    assert frames(watcher.elements(0.3)) == []


def test_subscribe_filter_and_unsubscribe(serve):
    server = serve()
    bcm = server.connect().open(mode="bcmmode")
    sender = server.connect().open()
    # The answer to an echo says the server has taken what came before it.
    bcm.send("< subscribe 0 0 123 >< filter 0 0 456 1 0F >< echo >")
    bcm.expect("< echo >")
    for text in ("123 1 01", "124 1 01", "456 1 11", "456 1 21", "456 1 22", "123 1 02"):
        sender.send(f"< send {text} >")
    got = frames(bcm.until(lambda e: e.startswith("< frame 123 ") and e.endswith(" 02 >")))
    assert [(i, d) for i, _, d in got] == [("123", "01"), ("456", "11"), ("456", "22"), ("123", "02")]
    bcm.send("< unsubscribe 123 >< echo >")
    bcm.expect("< echo >")
    # 456 passes its filter (the low nibble changed), after where 123 would have come.
    sender.send("< send 123 0 >< send 456 1 31 >")
    assert [(i, d) for i, _, d in frames(bcm.frames(1))] == [("456", "31")]
    # Raw mode shows everything again.
    bcm.send("< rawmode >")
    bcm.expect("< ok >")
    sender.send("< send 124 0 >")
    assert frames(bcm.frames(1))[0][0] == "124"


def test_throttled_subscription_sends_the_latest_at_the_end_of_the_interval(serve):
    server = serve()
    bcm = server.connect().open(mode="bcmmode")
    sender = server.connect().open()
    bcm.send("< subscribe 0 300000 123 >< echo >")
    bcm.expect("< echo >")
    start = time.monotonic()
    sender.send("".join(f"< send 123 1 {i} >" for i in range(5)))
    got = [d for _, _, d in frames(bcm.until(lambda e: e.endswith(" 04 >")))]
    elapsed = time.monotonic() - start
    # The first goes out at once, then at most one an interval, the latest when it ends (at
    # ordinary speed that is 00 and 04 only; a busy server may pass one between).
    assert got[0] == "00" and got == sorted(got)
    assert elapsed >= 0.3 and len(got) <= 1 + elapsed / 0.3, (got, elapsed)
    assert bcm.elements(0.4) == []


def test_sigterm_with_clients_connected(serve):
    server = serve(QLSIM_SENDER="123#00@5")
    clients = [server.connect().open() for _ in range(3)]
    workers = open(f"/proc/{server.proc.pid}/task/{server.proc.pid}/children").read().split()
    assert len(workers) == 1
    assert frames(clients[0].frames(1))
    start = time.monotonic()
    assert server.stop() == 0
    assert time.monotonic() - start < 2.0
    for c in clients:
        assert c.at_eof()
    for pid in workers:
        assert not os.path.exists(f"/proc/{pid}") or "Z" in open(f"/proc/{pid}/stat").read().split()[2]


def test_two_adapters_are_two_buses(serve):
    server = serve(QLSIM_DEVICES="QL000001;QL000002")
    assert server.buses == "qlcan0 = QL000001, qlcan1 = QL000002"
    a = server.connect().open("qlcan0")
    b = server.connect().open("qlcan1")
    a2 = server.connect().open("qlcan0")
    a.send("< send 111 0 >")
    assert frames(a2.until(lambda e: "111" in e))
    assert b.elements(0.3) == []


def test_beacon_on_loopback(serve):
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rx.bind(("127.255.255.255", 42000))
    rx.settimeout(4)
    try:
        server = serve("--beacon", QLSIM_DEVICES="QL000001;QL000002")
        end = time.monotonic() + 4
        while True:
            data = rx.recv(4096).decode()
            if f"can://127.0.0.1:{server.port}<" in data or time.monotonic() > end:
                break
    finally:
        rx.close()
    assert re.fullmatch(
        r'<CANBeacon name="[^"]+" type="adapter" description="[^"]+">'
        rf"<URL>can://127\.0\.0\.1:{server.port}</URL>"
        r'<Bus name="qlcan0"/><Bus name="qlcan1"/></CANBeacon>', data), data






BAD_STARTS = [
    (["--max-clients", "0"], {}, 2, r"--max-clients: '0' is not a number from 1 to 1024"),
    (["--listen", "127.0.0.1:70000"], {}, 2, r"--listen '127\.0\.0\.1:70000': the port is a number"),
    (["--listen", "127.0.0.1"], {}, 2, r"--listen '127\.0\.0\.1' is not ADDRESS:PORT"),
    (["--listen", "no.such.host.invalid:1"], {}, 2, r"no IPv4 address"),
    (["--client-queue", "100"], {}, 2, r"--client-queue: '100' is not a number from 4096 to"),
    (["--id-mode", "2"], {}, 2, r"--id-mode: '2' is not a number from 0 to 1"),
    (["--bitrate", "123k"], {}, 1, r"no CAN set-up value for bit rate 123000: none of "
                                   r"\$QLCAN_BITRATES=\S+/sim/bitrates\.sim \(no entry\)"),
    (["--bitrate", "500k", "--setup", "1"], {}, 2, r" excludes --"),
    (["--serial", "QL000009"], {}, 1, r"no adapter with serial number QL000009 is attached"),
    (["--serial", "QL000001", "--serial", "QL000001"], {}, 2, r"adapter QL000001 is named twice"),
    ([], {"QLSIM_DEVICES": "FT9XYZ=Other device"}, 1, r"no adapter found"),
]


def test_bad_starts_are_refused_with_one_line(serve):
    for args, env, code, message in BAD_STARTS:
        listen = [] if "--listen" in args else ["--listen", "127.0.0.1:0"]
        run = subprocess.run([TOOL, "serve", *listen, *args],
                             env=dict(os.environ, **env), capture_output=True, text=True,
                             timeout=10)
        assert run.returncode == code, (args, run.stderr)
        assert re.fullmatch(r"qlcan: .*\n", run.stderr) and re.search(message, run.stderr), run.stderr
    # A port in use.
    server = serve()
    run = subprocess.run([TOOL, "serve", "--listen", f"127.0.0.1:{server.port}"],
                         capture_output=True, text=True, timeout=10)
    assert run.returncode == 1 and f"cannot listen on 127.0.0.1:{server.port}" in run.stderr



def test_an_unplugged_adapter_ends_its_bus_only(serve):
    # The simulator unplugs its first device this long after the worker opened it; each worker
    # has a simulator of its own, so only qlcan0's adapter goes.
    server = serve(QLSIM_DEVICES="QL000001;QL000002", QLSIM_UNPLUG_MS="1500")
    a = server.connect().open("qlcan0")
    b = server.connect().open("qlcan1")
    got = a.until(lambda e: e.startswith("< error "), timeout=5)
    assert got[-1] == "< error bus qlcan0 ended: adapter QL000001 was unplugged >"
    assert a.at_eof()
    server.wait_line(r"^qlcan: qlcan0 ended: adapter QL000001 was unplugged$")
    b.send("< echo >")
    b.expect("< echo >")
    c = server.connect()
    c.expect("< hi >")
    c.send("< open qlcan0 >")
    c.expect("< error no such bus >")


def test_the_server_ends_when_its_last_adapter_is_unplugged(serve):
    server = serve(QLSIM_UNPLUG_MS="1000")
    a = server.connect().open()
    assert a.until(lambda e: e.startswith("< error "), timeout=5)[-1].endswith("was unplugged >")
    assert server.proc.wait(5) == 1
    server.wait_line(r"^qlcan: every adapter is gone; the server ends$")


def test_an_overrun_of_the_library_names_the_frames_received_and_dropped(serve):
    # A node at full bus speed: the library takes the chip's queue in far faster than the worker
    # hands frames out, so its store of 49999 frames overflows.
    count = 120000
    server = serve(QLSIM_SENDER=f"123#01@0x{count}")
    line = re.compile(r"qlcan: adapter QL000001 \(qlcan0\) overran: the library dropped frames that "
                      r"arrived faster than they were taken \((\d+) received, (\d+) dropped so far\)")
    server.wait_line(line.pattern, timeout=20)
    seen = [tuple(map(int, m.groups())) for m in map(line.fullmatch, server.lines) if m]
    assert seen == sorted(seen) and all(d > 0 and r + d <= count for r, d in seen), seen


def test_a_failed_usb_read_is_a_warning_and_the_bus_goes_on(serve):
    # The preloaded fault makes the worker's first USB read after the set-up fail.
    server = serve(QLSIM_SENDER="123#01@20", QLTEST_FAULT="FT_Read:4:1",
                   LD_PRELOAD=os.environ["QLCAN_FAULT_PRELOAD"],
                   ASAN_OPTIONS="verify_asan_link_order=0")
    server.wait_line(r"^qlcan: warning: a USB read from adapter QL000001 \(qlcan0\) failed; "
                     r"frames it carried may be lost, receiving goes on$")
    c = server.connect().open()
    got = frames(c.elements(0.5))
    assert len(got) >= 5 and {(i, d) for i, _, d in got} == {("123", "01")}, server.lines
    assert server.proc.poll() is None


def test_idle_server_and_worker_sleep(serve):
    server = serve()
    c = server.connect().open()
    time.sleep(0.5)
    pid = server.proc.pid
    pids = [pid] + open(f"/proc/{pid}/task/{pid}/children").read().split()

    def wakeups():
        total = 0
        for p in pids:
            for task in os.listdir(f"/proc/{p}/task"):
                for line in open(f"/proc/{p}/task/{task}/status"):
                    if line.startswith("voluntary_ctxt_switches"):
                        total += int(line.split()[1])
        return total

    before = wakeups()
    time.sleep(3)
    assert wakeups() - before <= 30  # at most 10 a second, every thread of both processes
    c.send("< echo >")
    c.expect("< echo >")
