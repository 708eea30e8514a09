"""The python-can interface against the simulated adapter."""

from __future__ import annotations

import ctypes
import ctypes.util
import logging
import os
import subprocess
import sys
import threading
import time

import can
import pytest

import qlcan
from qlcan.can_bus import QlcanBus, QlcanMessage
from conftest import SERIAL
from simctl import ANSWER_DROP


@pytest.fixture
def bus(sim):
    bus = can.Bus(interface="qlcan", channel=SERIAL)
    yield bus
    bus.shutdown()


def test_interface_is_found_through_its_entry_point(bus):
    assert isinstance(bus, QlcanBus)
    assert SERIAL in bus.channel_info


@pytest.mark.parametrize(
    "arbitration_id, extended, data",
    [
        (0x123, False, b"\x01\x02\x03"),
        (0x7FF, False, b""),
        (0x1ABCDEF0, True, bytes(range(8))),
        (0x5, True, b"\xFF"),
    ],
)
def test_loopback_round_trip(sim, echo, bus, arbitration_id, extended, data):
    sent = can.Message(arbitration_id=arbitration_id, is_extended_id=extended, data=data)
    before = time.time()
    bus.send(sent)
    got = bus.recv(timeout=1.0)
    assert got is not None
    assert (got.arbitration_id, got.is_extended_id, bytes(got.data), got.dlc) == (
        arbitration_id,
        extended,
        data,
        len(data),
    )
    assert got.channel == SERIAL and got.is_rx and not got.is_remote_frame
    assert before <= got.timestamp <= time.time()
    assert isinstance(got, QlcanMessage) and isinstance(got.adapter_timestamp, int)
    wire_id = int.from_bytes(sim.written()[-13:-9], "big")
    assert wire_id == (arbitration_id | 0x80000000 if extended else arbitration_id)


def test_received_frames_keep_the_adapter_stamp_and_classic_dlc(sim, bus):
    sim.inject(0x80000321, bytes(range(1, 9)), dlc=12, stamp=4242)
    sim.inject(0x1234, b"\x01")  # wider than 11 bits without the marker bit: still extended
    first, second = bus.recv(timeout=1.0), bus.recv(timeout=1.0)
    assert (first.arbitration_id, first.is_extended_id, first.dlc) == (0x321, True, 8)
    assert bytes(first.data) == bytes(range(1, 9)) and first.adapter_timestamp == 4242
    assert (second.arbitration_id, second.is_extended_id) == (0x1234, True)


def test_received_messages_do_not_share_the_reused_receive_buffers(sim, bus):
    sim.inject(0x100, b"\x11" * 8, stamp=1)
    sim.inject(0x101, b"\x22\x33", dlc=2, stamp=2)
    first, second = bus.recv(timeout=1.0), bus.recv(timeout=1.0)
    assert (first.arbitration_id, bytes(first.data), first.adapter_timestamp) == (0x100, b"\x11" * 8, 1)
    assert (second.arbitration_id, bytes(second.data), second.dlc) == (0x101, b"\x22\x33", 2)
    second.data[0] = 0
    assert bus.recv(timeout=0.0) is None and bytes(first.data) == b"\x11" * 8


def test_notifier_delivers_periodic_frames_to_a_listener(sim, echo, bus):
    reader = can.BufferedReader()
    notifier = can.Notifier(bus, [reader], timeout=0.05)
    try:
        sim.sender(0x18FF0001, b"\xCA\xFE", period_ms=5, count=20)
        got = []
        deadline = time.monotonic() + 3.0
        while len(got) < 20 and time.monotonic() < deadline:
            msg = reader.get_message(timeout=0.1)
            if msg is not None:
                got.append(msg)
        # Sending from this thread while the notifier's thread receives.
        bus.send(can.Message(arbitration_id=0x10, is_extended_id=False, data=b"\x01"))
        echo = reader.get_message(timeout=1.0)
    finally:
        notifier.stop()
    assert len(got) == 20
    assert all(m.arbitration_id == 0x18FF0001 and bytes(m.data) == b"\xCA\xFE" for m in got)
    assert all(m.is_extended_id for m in got)  # 29 bits wide, without the marker bit
    stamps = [m.adapter_timestamp for m in got]
    assert stamps == sorted(stamps) and stamps[-1] - stamps[0] >= 19 * 5 - 5
    assert echo is not None and echo.arbitration_id == 0x10


def test_service_calls_and_sends_beside_a_receiving_thread(sim, echo, bus):
    # The receiving thread's pump and the service commands' waits read the same USB queue: the
    # binding must keep them from overlapping, or frames are split between them.
    sim.sender(0x100, b"\x5A", period_ms=1, count=0)
    got, errors, done = [], [], threading.Event()

    def receive():
        try:
            while not done.is_set():
                msg = bus.recv(timeout=0.05)
                if msg is not None:
                    got.append(msg)
        except Exception as exc:  # reported below
            errors.append(exc)

    receiver = threading.Thread(target=receive)
    receiver.start()
    try:
        k, until = 0, time.monotonic() + 0.4
        while time.monotonic() < until:
            k += 1
            bus.adapter.write_config((k, k + 1, k + 2, k + 3))
            assert bus.adapter.read_config() == (k, k + 1, k + 2, k + 3)
            bus.send(can.Message(arbitration_id=0x200, is_extended_id=False, data=k.to_bytes(2, "big")))
    finally:
        sim.sender_stop(0)
        time.sleep(0.1)
        done.set()
        receiver.join()
    assert errors == []
    periodic = [m.adapter_timestamp for m in got if m.arbitration_id == 0x100]
    echoes = [int.from_bytes(m.data, "big") for m in got if m.arbitration_id == 0x200]
    assert echoes == list(range(1, k + 1))
    assert len(periodic) > 200
    # One frame per millisecond and none lost: the stamps step by exactly 1.
    assert [b - a for a, b in zip(periodic, periodic[1:])] == [1] * (len(periodic) - 1)


@pytest.mark.parametrize(
    "msg, match",
    [
        (can.Message(arbitration_id=0x1, is_remote_frame=True, is_extended_id=False), "remote"),
        (can.Message(arbitration_id=0x1, is_error_frame=True), "error"),
        (can.Message(arbitration_id=0x1, is_fd=True, data=bytes(12)), "classic"),
        (can.Message(arbitration_id=0x800, is_extended_id=False), "standard identifier"),
        (can.Message(arbitration_id=0x20000000, is_extended_id=True), "extended identifier"),
        (can.Message(arbitration_id=0x1, is_extended_id=False, data=bytes(9)), "8 data bytes"),
        (can.Message(arbitration_id=0x1, is_extended_id=False, dlc=12, data=bytes(8), check=False),
         "DLC 12"),
        (can.Message(arbitration_id=0x1, is_fd=True, data=bytes(8)), "classic"),
    ],
)
def test_unsendable_frames_are_refused_before_any_write(sim, bus, msg, match):
    writes = sim.write_count(0)
    with pytest.raises(can.CanOperationError, match=match):
        bus.send(msg)
    assert sim.write_count(0) == writes


def test_id_mode_1_sends_everything_extended(sim, echo):
    with can.Bus(interface="qlcan", channel=SERIAL, id_mode=1) as bus:
        setup, mode = ctypes.c_uint32(), ctypes.c_uint8()
        sim.fw_setup(0, ctypes.byref(setup), ctypes.byref(mode))
        assert mode.value == 1
        with pytest.raises(can.CanOperationError, match="id_mode 1"):
            bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))
        bus.send(can.Message(arbitration_id=0x123, is_extended_id=True))
        got = bus.recv(timeout=1.0)
        assert (got.arbitration_id, got.is_extended_id) == (0x123, True)


def test_failed_write_and_receive_become_can_errors(sim, bus):
    sim.fail("FT_Write", 4, 1)
    with pytest.raises(can.CanOperationError) as info:
        bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))
    assert info.value.error_code == 1 and "qlCAN_Send" in str(info.value)
    sim.fail("FT_Read", 4, 1)  # the read of what is queued fails once
    sim.inject(0x2)
    # A failed read is no unplug: the frame's bytes stayed queued, the bus counts the failure
    # and goes on.
    assert bus.recv(timeout=2.0).arbitration_id == 0x2
    assert bus.failed_reads == 1
    assert bus.state == can.BusState.ACTIVE


def test_a_notifier_with_a_logger_goes_on_through_a_failed_read(sim, bus, tmp_path, caplog):
    errors = _Errors()
    reader = can.BufferedReader()
    log = tmp_path / "out.log"
    logger = can.Logger(str(log))
    notifier = can.Notifier(bus, [errors, reader, logger], timeout=0.2)
    try:
        sim.inject(0x10)
        assert reader.get_message(5.0).arbitration_id == 0x10
        with caplog.at_level(logging.WARNING, logger="can.qlcan"):
            sim.fail("FT_Read", 4, 1)
            sim.inject(0x11)
            got = reader.get_message(5.0)
        sim.inject(0x12)
        last = reader.get_message(5.0)
    finally:
        notifier.stop()
        logger.stop()
    assert (got.arbitration_id, last.arbitration_id) == (0x11, 0x12)
    assert errors.errors == [] and notifier.exception is None
    assert [m.arbitration_id for m in errors.messages] == [0x10, 0x11, 0x12]
    warned = [r.getMessage() for r in caplog.records if "USB read" in r.getMessage()]
    assert len(warned) == 1 and "1 USB read failed" in warned[0], warned
    assert bus.failed_reads == 1
    assert sum(1 for line in log.read_text().splitlines() if line.strip()) == 3


@pytest.mark.parametrize("most", [1, 5, 22])
def test_reads_cut_short_bring_every_frame_to_a_notifier_and_no_error(sim, bus, most):
    # Every read returns FT_OK with at most `most` bytes, as a read whose time-out passed: each
    # 23-byte frame reaches the library in pieces. That is no failed read: nothing may reach
    # on_error (it would end the notifier's thread) and every frame arrives whole, in order.
    frames = [(0x100 + k, bytes(range(k, k + k % 9)), 1000 + k) for k in range(30)]
    listener = _Errors()
    notifier = can.Notifier(bus, [listener], timeout=0.1)
    try:
        sim.short("FT_Read", most, -1)
        for frame_id, data, stamp in frames:
            sim.inject(frame_id, data, stamp=stamp)
        _wait_until(lambda: len(listener.messages) >= len(frames) or listener.errors, 30.0)
    finally:
        notifier.stop()
    assert listener.errors == [] and notifier.exception is None
    got = [(m.arbitration_id, bytes(m.data), m.adapter_timestamp) for m in listener.messages]
    assert got == frames
    # The read that brings a frame's first byte cannot bring all 23 of them: one cut read each.
    cut = [c for c in sim.calls("FT_Read") if c.status == 0 and 0 < c.args[1] < c.args[0]]
    assert len(cut) >= len(frames)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"channel": "QL999999"}, can.CanInitializationError, "FT_DEVICE_NOT_FOUND"),
        ({"channel": SERIAL, "fd": True}, can.CanInitializationError, "classic"),
    ],
)
def test_bus_refuses_to_start(sim, kwargs, error, match):
    with pytest.raises(error, match=match):
        can.Bus(interface="qlcan", **kwargs)
    assert not sim.chip(0).open


@pytest.mark.parametrize("close_fails", [False, True])
def test_unacknowledged_setup_fails_the_bus_and_releases_the_adapter(sim, close_fails):
    sim.answer_next(0, ANSWER_DROP, 0)
    if close_fails:  # the close on the way out must not replace the set-up's error
        sim.fail("FT_Close", 4, 1)
    with pytest.raises(can.CanInitializationError, match="qlCAN_Init") as info:
        can.Bus(interface="qlcan", channel=SERIAL)
    assert info.value.error_code == 1 and not isinstance(info.value, qlcan.QlcanError)
    assert qlcan.adapter._open_adapter is None
    if close_fails:
        return  # a close that failed leaves the simulated device held
    assert not sim.chip(0).open
    with can.Bus(interface="qlcan", channel=SERIAL):
        assert sim.chip(0).open


def test_recv_timeout_does_not_burn_a_core(bus):
    cpu, wall = time.process_time(), time.monotonic()
    assert bus.recv(timeout=0.4) is None
    wall = time.monotonic() - wall
    assert 0.4 <= wall < 1.0
    assert time.process_time() - cpu < 0.5 * wall


def test_shutdown_releases_the_adapter_for_a_new_bus(sim, echo):
    bus = can.Bus(interface="qlcan", channel=SERIAL)
    bus.shutdown()
    bus.shutdown()
    assert not sim.chip(0).open
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.send(can.Message(arbitration_id=0x1, is_extended_id=False))
    with can.Bus(interface="qlcan", channel=SERIAL) as again:
        again.send(can.Message(arbitration_id=0x2, is_extended_id=False))
        assert again.recv(timeout=1.0).arbitration_id == 0x2


def test_detect_available_configs_lists_adapters_only(sim):
    sim.attach("FT9XYZ", "Other device")
    sim.attach("QL000002")
    want = [
        {"interface": "qlcan", "channel": "QL000001"},
        {"interface": "qlcan", "channel": "QL000002"},
    ]
    assert QlcanBus._detect_available_configs() == want
    assert can.detect_available_configs(interfaces=["qlcan"]) == want



def test_detection_that_finds_nothing_says_why(sim, caplog):
    sim.detach(0)
    with caplog.at_level("INFO", logger="can.qlcan"):
        assert can.detect_available_configs(interfaces=["qlcan"]) == []
    assert [r.getMessage() for r in caplog.records if r.name == "can.qlcan"] == [
        "qlcan: no adapters detected: none is attached (the USB driver lists none)"
    ]


_WITHOUT_DRIVER = """
import logging, sys
import can
logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="log %(name)s: %(message)s")
print(can.detect_available_configs(interfaces=["qlcan"]))
try:
    can.Bus(interface="qlcan", channel="QL000001")
except can.CanInterfaceNotImplementedError as exc:
    print("error", exc)
"""


@pytest.mark.skipif(ctypes.util.find_library("ftd2xx") is not None,
                    reason="a USB driver library is installed where the loader always finds it")
def test_a_missing_driver_is_named_once_when_the_bus_opens_and_when_detecting():
    # The installed library found by the loader's search, the driver nowhere.
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(os.environ["QLCAN_LIBRARY"]))
    del env["QLCAN_LIBRARY"]
    out = subprocess.run([sys.executable, "-c", _WITHOUT_DRIVER], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    cause = (
        "load failed: libqlcan.so.1 was found, but not the USB driver library it needs, "
        "libftd2xx.so: install the adapter's USB driver, or put the folder holding libftd2xx.so "
        "on LD_LIBRARY_PATH"
    )
    assert [line for line in out.stdout.splitlines() if "can.qlcan" in line or line[:1] in "[e"] == [
        f"log can.qlcan: qlcan: no adapters detected: the USB driver is missing: {cause}",
        "[]",
        f"error qlcan: {cause}",
    ]


# ---- options, channels and opening ---------------------------------------------------------------


def _fw_setup(sim):
    setup, mode = ctypes.c_uint32(), ctypes.c_uint8()
    assert sim.fw_setup(0, ctypes.byref(setup), ctypes.byref(mode)) == 1
    return setup.value, mode.value


@pytest.mark.parametrize(
    "options, want",
    [
        ({"setup": "500", "id_mode": "0"}, (500, 0)),
        ({"setup": "0x1F4", "id_mode": "0b1"}, (500, 1)),
        ({"setup": " 0o17 ", "id_mode": 2}, (15, 2)),
        ({"setup": "4_294_967_295", "poll_interval": "0.002"}, (0xFFFFFFFF, 0)),
        ({"setup": 7, "poll_interval": 1, "receive_own_messages": "false"}, (7, 0)),
    ],
)
def test_options_given_as_text_reach_the_adapter(sim, options, want):
    with can.Bus(interface="qlcan", channel=SERIAL, **options):
        assert _fw_setup(sim) == want


def test_options_from_a_configuration_file(sim, tmp_path, monkeypatch):
    (tmp_path / ".canrc").write_text(
        "[default]\ninterface = qlcan\nchannel = 0\nsetup = 0x1F4\nid_mode = 1\n"
        "poll_interval = 0.002\nreceive_own_messages = True\n"
    )
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("CAN_INTERFACE", raising=False)
    monkeypatch.delenv("CAN_CHANNEL", raising=False)
    monkeypatch.delenv("CAN_CONFIG", raising=False)
    with can.Bus() as bus:
        assert isinstance(bus, QlcanBus) and bus.channel == SERIAL
        assert _fw_setup(sim) == (500, 1) and bus.receive_own_messages is True


@pytest.mark.parametrize(
    "options, match",
    [
        ({"setup": "fast"}, "setup"),
        ({"setup": "0500"}, "setup"),  # not a literal with base 0
        ({"setup": -1}, "setup"),
        ({"setup": 1 << 32}, "setup"),
        ({"setup": 1.0}, "setup"),
        ({"id_mode": 256}, "id_mode"),
        ({"id_mode": None}, "id_mode"),
        ({"poll_interval": -0.001}, "poll_interval"),
        ({"poll_interval": 0}, "poll_interval"),
        ({"poll_interval": "soon"}, "poll_interval"),
        ({"poll_interval": float("nan")}, "poll_interval"),
        ({"receive_own_messages": "perhaps"}, "receive_own_messages"),
        ({"receive_own_messages": 2}, "receive_own_messages"),
        ({"channel": True}, "channel"),
        ({"channel": -1}, "channel"),
        ({"channel": 1.0}, "channel"),
        ({"channel": " "}, "channel"),
        ({"library": 5}, "library"),
    ],
)
def test_bad_options_raise_argument_error_before_any_library_call(sim, options, match):
    options.setdefault("channel", SERIAL)
    calls = sim.call_count(None)
    with pytest.raises(qlcan.ArgumentError, match=match) as info:
        can.Bus(interface="qlcan", **options)
    assert isinstance(info.value, can.CanInitializationError)
    assert sim.call_count(None) == calls


@pytest.mark.parametrize("channel, dev", [(0, 0), (1, 1), ("1", 1), ("QL000002", 1), (" QL000001 ", 0)])
def test_channel_by_serial_number_or_position(sim, channel, dev):
    sim.attach("FT9XYZ", "Other device")  # no adapter: not counted in positions
    sim.attach("QL000002")
    with can.Bus(interface="qlcan", channel=channel) as bus:
        assert sim.chip(2 if dev == 1 else 0).open
        assert bus.channel == ("QL000002" if dev == 1 else SERIAL)
        assert bus.channel in bus.channel_info


def test_without_channel_the_only_adapter_is_opened(sim):
    sim.attach("FT9XYZ", "Other device")
    with can.Bus(interface="qlcan") as bus:
        assert bus.channel == SERIAL and sim.chip(0).open


@pytest.mark.parametrize(
    "channel, attach, match",
    [
        (None, ["QL000002"], r"several adapters attached \(QL000001, QL000002\).*channel="),
        (2, ["QL000002"], "no adapter at position 2; attached: QL000001, QL000002"),
        ("QL000009", ["QL000002"], "QL000009.*attached: QL000001, QL000002"),
    ],
)
def test_channels_that_name_no_single_adapter_are_refused(sim, channel, attach, match):
    for serial in attach:
        sim.attach(serial)
    with pytest.raises(can.CanInitializationError, match=match):
        can.Bus(interface="qlcan", channel=channel)
    assert not any(sim.chip(dev).open for dev in range(sim.device_count()))


def test_an_adapter_held_by_another_program_is_named_so(sim):
    handle = sim.hold(SERIAL)
    try:
        with pytest.raises(can.CanInitializationError, match="held by another program") as info:
            can.Bus(interface="qlcan", channel=SERIAL)
        assert info.value.error_code == 3
        with pytest.raises(qlcan.UsbStatusError, match="held by another program"):
            qlcan.Adapter(SERIAL)
    finally:
        sim.release(handle)
    with can.Bus(interface="qlcan", channel=SERIAL):
        pass


# ---- own messages -------------------------------------------------------------------------------


@pytest.mark.parametrize("own", [False, True])
def test_own_messages_come_back_only_when_asked_for(sim, own):
    sim.loopback(0, 0)  # a bus where no other node repeats our frames
    with can.Bus(interface="qlcan", channel=SERIAL, receive_own_messages=own) as bus:
        sent = can.Message(arbitration_id=0x1ABCDEF0, is_extended_id=True, data=b"\x01\x02")
        before = time.time()
        bus.send(sent)
        sim.inject(0x321, b"\x09")  # another node's frame
        got = [bus.recv(timeout=0.2), bus.recv(timeout=0.2), bus.recv(timeout=0.05)]
    other = got.pop(1 if own else 0)
    assert (other.arbitration_id, bytes(other.data), other.is_rx) == (0x321, b"\x09", True)
    if own:
        mine = got[0]
        assert (mine.arbitration_id, mine.is_extended_id, bytes(mine.data), mine.dlc) == (
            0x1ABCDEF0, True, b"\x01\x02", 2)
        assert not mine.is_rx and mine.channel == SERIAL and before <= mine.timestamp <= time.time()
        assert got[1:] == [None]
    else:
        assert got == [None, None]


def test_own_messages_reach_a_notifier_in_another_thread(sim):
    sim.loopback(0, 0)
    with can.Bus(interface="qlcan", channel=SERIAL, receive_own_messages=True) as bus:
        reader = can.BufferedReader()
        notifier = can.Notifier(bus, [reader], timeout=1.0)
        try:
            time.sleep(0.05)  # the notifier's thread is waiting
            bus.send(can.Message(arbitration_id=0x42, is_extended_id=False, data=b"\x07"))
            msg = reader.get_message(timeout=0.5)
        finally:
            notifier.stop()
    assert msg is not None and (msg.arbitration_id, msg.is_rx) == (0x42, False)


def test_set_up_again_discards_frames_the_bus_had_taken(sim, bus):
    for k in range(5):
        sim.inject(0x100 + k, bytes([k]))
    assert bus.recv(timeout=1.0).arbitration_id == 0x100
    bus.adapter.init(0, 0)  # the library drops every frame received so far, and so does the bus
    assert bus.recv(timeout=0.05) is None
    sim.inject(0x200)
    assert bus.recv(timeout=1.0).arbitration_id == 0x200


# ---- a receiving thread beside senders and service calls ----------------------------------------


def test_sends_run_beside_the_receive_wait_and_service_calls_get_in(sim, bus, monkeypatch):
    # A send that waited for the receive thread's slices (200 ms on a quiet bus), or service
    # calls that each waited for a full slice, would take seconds.
    time.sleep(0.5)  # the thread is in a quiet bus's slice
    start = time.monotonic()
    for k in range(20):
        bus.send(can.Message(arbitration_id=0x300 + k, is_extended_id=False))
    sends = time.monotonic() - start
    start = time.monotonic()
    bus.adapter.write_config((1, 0, 0, 0))  # waits for the long slice to end at most
    first = time.monotonic() - start
    start = time.monotonic()
    for k in range(2, 10):  # a burst: the thread now waits in short slices
        bus.adapter.write_config((k, 0, 0, 0))
    burst = time.monotonic() - start
    assert sim.can_sent(0) == 20 and sim.cfg() == (9, 0, 0, 0)
    assert sends < 2.0, sends
    assert first < 2.0, first
    assert burst < 2.0, burst
    sim.inject(0x1)
    assert bus.recv(timeout=5.0).arbitration_id == 0x1


# ---- an unplugged adapter, overruns --------------------------------------------------------------


class _Errors(can.Listener):
    def __init__(self):
        self.errors = []
        self.messages = []
        self.seen = threading.Event()

    def on_message_received(self, msg):
        self.messages.append(msg)

    def on_error(self, exc):
        self.errors.append(exc)
        self.seen.set()


def test_an_unplugged_adapter_reaches_the_notifiers_on_error_and_the_state(sim, bus):
    sim.inject(0x10, b"\x01")
    sim.inject(0x11, b"\x02")
    listener = _Errors()
    assert bus.state == can.BusState.ACTIVE
    notifier = can.Notifier(bus, [listener], timeout=5.0)
    try:
        time.sleep(0.1)  # both frames handed out, the notifier's thread waiting
        start = time.monotonic()
        sim.unplug_after(0, 50)
        assert listener.seen.wait(3.0)
        took = time.monotonic() - start
    finally:
        notifier.stop()
    assert [m.arbitration_id for m in listener.messages] == [0x10, 0x11]
    assert len(listener.errors) == 1 and isinstance(listener.errors[0], can.CanOperationError)
    # The qlcan tool's words for it.
    assert str(listener.errors[0]).startswith(
        f"qlcan: receiving failed: adapter {SERIAL} stopped answering (its receive queue query "
        "failed); check the cable"
    )
    assert bus.state == can.BusState.ERROR
    assert took < 1.0  # noticed within a wait slice of the unplug, not at the recv's time-out


def test_frames_taken_in_before_an_unplug_are_handed_out_before_the_error(sim, bus):
    for k in range(3):
        sim.inject(0x20 + k)
    bus.adapter.read_data()  # into the library's store
    sim.detach(0)
    assert [bus.recv(timeout=0.5).arbitration_id for _ in range(3)] == [0x20, 0x21, 0x22]
    with pytest.raises(can.CanOperationError) as info:
        bus.recv(timeout=0.5)
    assert info.value.error_code == 2 and bus.state == can.BusState.ERROR


def _wait_until(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.01)


def test_overruns_of_the_library_store_are_logged_with_their_count_and_totalled(sim, bus, caplog):
    store = 49999  # frames the library's receive store keeps

    def overrun(extra):
        # Taken into the library's store in one run while the receive thread is held off.
        with qlcan._lib.LOCK:
            for k in range(store + extra):
                sim.inject(0x100, stamp=k)
            bus.adapter.read_data()

    overrun(25)
    with caplog.at_level("WARNING", logger="can.qlcan"):
        handed = [bus.recv(timeout=5.0) for _ in range(store)]
        assert bus.recv(timeout=0.2) is None
    assert [m.adapter_timestamp for m in handed] == list(range(25, store + 25))  # the newest kept
    assert bus.dropped_frames == 25
    assert [r.getMessage() for r in caplog.records if r.name == "can.qlcan"] == [
        "qlcan: 25 received frames dropped, the receive store was full (25 since the bus started)"
    ]
    overrun(5)
    caplog.clear()
    with caplog.at_level("WARNING", logger="can.qlcan"):
        bus.recv(timeout=5.0)
    assert bus.dropped_frames == 30
    assert [r.getMessage() for r in caplog.records if r.name == "can.qlcan"] == [
        "qlcan: 5 received frames dropped, the receive store was full (30 since the bus started)"
    ]


def test_a_full_receive_queue_drops_the_oldest_and_says_so(sim, caplog):
    with can.Bus(interface="qlcan", channel=SERIAL, rx_queue_size="10") as bus:
        for k in range(25):
            sim.inject(0x200, stamp=k)
        _wait_until(lambda: bus.dropped_frames == 15)
        with caplog.at_level("WARNING", logger="can.qlcan"):
            got = [bus.recv(timeout=1.0) for _ in range(10)]
            assert bus.recv(timeout=0.2) is None
    assert [m.adapter_timestamp for m in got] == list(range(15, 25))
    assert [r.getMessage() for r in caplog.records if r.name == "can.qlcan"] == [
        "qlcan: 15 received frames dropped, the bus's receive queue was full (read faster, or "
        "enlarge rx_queue_size) (15 since the bus started)"
    ]


# ---- time stamps and the receive thread's life ---------------------------------------------------


def _stamped_sender(sim, monkeypatch, period_ms, count):
    # The simulator's node whose data carry the wall-clock time each frame fell due (in us); it
    # starts at the bus's set-up.
    monkeypatch.setenv("QLSIM_SENDER", f"123#T@{period_ms}x{count}")
    sim.reset()


def _due(msg):
    return int.from_bytes(msg.data, "little") / 1e6


@pytest.mark.parametrize("busy", ["sleeping", "computing"])
def test_frames_carry_the_time_they_arrived_while_the_application_was_busy(sim, monkeypatch, busy):
    _stamped_sender(sim, monkeypatch, period_ms=100, count=20)
    with can.Bus(interface="qlcan", channel=SERIAL) as bus:
        until = time.monotonic() + 2.5  # the application does something else meanwhile
        if busy == "sleeping":
            time.sleep(2.5)
        else:
            while time.monotonic() < until:
                sum(range(100))
        read_at = time.time()
        got = []
        while len(got) < 20:
            msg = bus.recv(timeout=5.0)
            assert msg is not None, f"{len(got)} frames of 20"
            got.append(msg)
    late = [msg.timestamp - _due(msg) for msg in got]
    # Never before the frame fell due (the simulator's wall clock and time.time() are one clock).
    assert min(late) > -0.0002, late
    # Each frame carries its own arrival: none the time it was read (up to 2.5 s later), none
    # its neighbour's (100 ms apart). Measured with every core of the machine busy, the receive
    # thread (and the simulator's thread before it) were at worst 25 ms late: half a period
    # leaves room for that and still tells every frame apart.
    assert max(late) < 0.050, late
    assert all(msg.timestamp < read_at for msg in got)
    if busy == "sleeping":
        # What the binding itself adds, free of the scheduler's delays: the least late frame,
        # 0.1 ms as measured on a quiet machine and with every core busy alike. (The receive
        # helper stamps without the interpreter, so computing adds nothing either: see
        # bench/bench_arrival.py.)
        assert min(late) < 0.002, late


def test_frames_taken_in_together_share_their_arrival_and_later_ones_do_not(sim, bus):
    with qlcan._lib.LOCK:  # three frames arrive while the receive thread is held off
        for k in range(3):
            sim.inject(0x10 + k)
        time.sleep(0.05)
        released = time.time()
    time.sleep(0.3)  # the three are taken in long before
    sim.inject(0x20)
    first = [bus.recv(timeout=5.0) for _ in range(3)]
    later = bus.recv(timeout=5.0)
    assert len({m.timestamp for m in first}) == 1
    assert released <= first[0].timestamp < later.timestamp


def _receive_threads():
    """The receive helper's threads (C threads the interpreter does not list), by name."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            pass  # ended meanwhile
    return [name for name in names if name == "qlcan receive"]


def test_shutdown_ends_the_receive_thread(sim):
    bus = can.Bus(interface="qlcan", channel=SERIAL)
    assert len(_receive_threads()) == 1
    bus.shutdown()
    assert _receive_threads() == [] and not sim.chip(0).open
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.recv(timeout=0.1)


def test_an_unplug_ends_the_receive_thread_and_every_later_recv_fails(sim, bus):
    sim.unplug_after(0, 0)
    _wait_until(lambda: not _receive_threads())
    for _ in range(2):
        with pytest.raises(can.CanOperationError, match="stopped answering") as info:
            bus.recv(timeout=1.0)
        assert info.value.error_code == 2
    assert bus.state == can.BusState.ERROR


_EXIT_WITHOUT_SHUTDOWN = """
import atexit, os, sys
sys.path.insert(0, {tests!r})
import qlcan
qlcan.load_library()
from simctl import Sim
sim = Sim()

def after():  # registered first, so it runs after the binding's own exit handler
    threads = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{{task}}/comm") as comm:
            if comm.read().strip() == "qlcan receive":
                threads.append(task)
    print("threads", threads, "open", sim.chip(0).open, flush=True)

atexit.register(after)
import can
bus = can.Bus(interface="qlcan", channel="QL000001")
sim.inject(0x5)
print("got", hex(bus.recv(timeout=5.0).arbitration_id), flush=True)
"""


def test_at_interpreter_exit_the_bus_is_shut_down(tmp_path):
    code = _EXIT_WITHOUT_SHUTDOWN.format(tests=os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["got 0x5", "threads [] open 0"]
