"""The Pythonic layer against the simulated adapter."""

from __future__ import annotations

import ctypes
import math
import os
import subprocess
import sys
import textwrap
import time

import pytest

import qlcan
from qlcan import _lib
from conftest import SERIAL
import simctl
from simctl import ANSWER_DROP

FT_IO_ERROR = 4


# ---- discovery and opening ----------------------------------------------------------------------


def test_listing_keeps_adapters_only_and_usb_listing_has_every_device(sim):
    sim.attach("FT9XYZ", "Other device")
    sim.attach("QL000002")
    assert qlcan.list_adapters() == ["QL000001", "QL000002"]
    assert qlcan.usb_devices() == [
        ("QL000001", "QL380 USB-CAN INTERFACE"),
        ("FT9XYZ", "Other device"),
        ("QL000002", "QL380 USB-CAN INTERFACE"),
    ]


def test_open_by_serial_picks_that_device_and_close_releases_it(sim):
    sim.attach("QL000002")
    with qlcan.Adapter("QL000002") as ad:
        assert ad.is_open
        assert sim.chip(1).open and not sim.chip(0).open
    assert not ad.is_open and not sim.chip(1).open
    ad.close()  # a second close does nothing


def test_open_of_unknown_serial_carries_call_status_and_name(sim):
    with pytest.raises(qlcan.UsbStatusError) as info:
        qlcan.Adapter("NOPE")
    err = info.value
    assert (err.call, err.result, err.status_name) == ("qlCAN_SerialOpen", 2, "FT_DEVICE_NOT_FOUND")
    assert "qlCAN_SerialOpen" in str(err) and "FT_DEVICE_NOT_FOUND" in str(err)
    # The failed open left nothing held: the adapter can be opened now.
    with qlcan.Adapter(SERIAL):
        pass


def test_only_one_adapter_at_a_time(sim, adapter):
    sim.attach("QL000002")
    with pytest.raises(qlcan.QlcanError, match="one at a time"):
        qlcan.Adapter("QL000002")
    assert not sim.chip(1).open and sim.chip(0).open


# ---- CAN traffic --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "frame_id, data, dlc, want",
    [
        (0x123, b"\x01\x02", None, b"\x01\x02"),
        (0x80001234, bytes(range(8)), None, bytes(range(8))),
        (0x7FF, b"", None, b""),
        (0x10, b"\xAA\xBB\xCC", 1, b"\xAA"),
        (0x11, bytes(range(10, 18)), 15, bytes(range(10, 18))),
    ],
)
def test_loopback_round_trip(sim, echo, adapter, frame_id, data, dlc, want):
    adapter.send(frame_id, data, dlc)
    frame = adapter.recv(timeout=0.5)
    assert frame is not None
    assert frame.frame_id == frame_id
    assert frame.dlc == (len(data) if dlc is None else dlc)
    assert frame.data == want
    assert frame.raw_data == data.ljust(8, b"\0")
    assert isinstance(frame.timestamp, int)
    assert adapter.recv() is None


def test_frames_arrive_in_order_with_adapter_stamps(sim, adapter):
    for k in range(3):
        sim.inject(0x100 + k, bytes([k]), stamp=1000 + k)
    got = [adapter.recv(timeout=0.5) for _ in range(3)]
    assert [(f.frame_id, f.data, f.timestamp) for f in got] == [
        (0x100, b"\0", 1000),
        (0x101, b"\1", 1001),
        (0x102, b"\2", 1002),
    ]
    assert adapter.pending() == 0


def test_id_mode_1_marks_sent_ids_and_clears_received_ones(sim, echo, adapter):
    adapter.init(0x1234, 1)
    sim.clear_writes(0)
    adapter.send(0x123, b"\x05")
    wire = sim.written()
    assert wire[:3] == b"\x61\x00\x10" and wire[6:10] == b"\x80\x00\x01\x23"
    frame = adapter.recv(timeout=0.5)
    assert frame is not None and frame.frame_id == 0x123


def test_send_puts_id_flags_dlc_and_padded_data_on_the_wire(sim, adapter):
    sim.clear_writes(0)
    adapter.send(0x1ABCDEF0, b"\x11\x22", dlc=9, flags=0x5)
    assert sim.written() == bytes.fromhex("610010 3000 50 1ABCDEF0 09 1122000000000000")


def test_init_hands_setup_to_firmware_and_drops_earlier_frames(sim, adapter):
    sim.inject(0x55)
    adapter.recv()  # pumped into the library's store
    sim.inject(0x56)
    adapter.init(0xCAFE0001, 2)
    setup, mode = ctypes.c_uint32(), ctypes.c_uint8()
    assert sim.fw_setup(0, ctypes.byref(setup), ctypes.byref(mode)) == 1
    assert (setup.value, mode.value) == (0xCAFE0001, 2)
    assert adapter.recv() is None


def test_recv_wait_sleeps_instead_of_spinning(adapter):
    cpu, wall = time.process_time(), time.monotonic()
    assert adapter.recv(timeout=0.4) is None
    wall = time.monotonic() - wall
    cpu = time.process_time() - cpu
    assert 0.4 <= wall < 1.0
    assert cpu < 0.5 * wall


def test_reset_discards_received_frames(sim, adapter):
    sim.inject(0x1)
    sim.inject(0x2)
    adapter.recv()  # takes 0x1, keeps 0x2 in the store
    assert adapter.pending() == 1
    adapter.reset()
    assert adapter.pending() == 0 and sim.chip().resets == 1


# ---- failures -----------------------------------------------------------------------------------


def test_failed_write_raises_with_call_and_result(sim, adapter):
    sim.fail("FT_Write", FT_IO_ERROR, 1)
    with pytest.raises(qlcan.QlcanError) as info:
        adapter.send(0x1, b"")
    assert (info.value.call, info.value.result, info.value.status_name) == ("qlCAN_Send", 1, None)


def test_receive_failure_raises_and_keeps_frames(sim, adapter):
    sim.inject(0x1)
    sim.inject(0x2)
    assert adapter.recv().frame_id == 0x1
    sim.inject(0x3)
    sim.fail("FT_Read", FT_IO_ERROR, 2)  # the next two reads fail
    assert adapter.recv().frame_id == 0x2  # frames taken in before are handed out first
    with pytest.raises(qlcan.ReceiveError) as info:
        adapter.recv()
    assert (info.value.call, info.value.result) == ("qlCAN_Recv", 5)
    assert "read failed" in str(info.value)
    assert adapter.recv().frame_id == 0x3  # its bytes stayed in the queue


def test_an_unplugged_adapter_ends_a_wait_with_the_receive_error(sim):
    with pytest.raises(qlcan.ReceiveError) as info:
        with qlcan.Adapter(SERIAL) as adapter:  # its failed close on the way out hides nothing
            adapter.init()
            sim.inject(0x1)
            sim.unplug_after(0, 100)
            assert adapter.recv(timeout=1.0).frame_id == 0x1
            start = time.monotonic()
            adapter.recv(timeout=math.inf)
    assert info.value.result == 2 and "unplugged" in str(info.value)
    assert time.monotonic() - start < 1.0
    assert not adapter.is_open


def test_unanswered_setup_raises_no_response(sim, adapter):
    sim.answer_next(0, ANSWER_DROP, 0)
    with pytest.raises(qlcan.NoResponseError) as info:
        adapter.init(0, 1)
    assert (info.value.call, info.value.result) == ("qlCAN_Init", 1)
    assert adapter.id_mode == 1  # the library keeps the mode whatever the answer


def test_usb_status_failure_names_the_status(sim, adapter):
    sim.fail("FT_SetLatencyTimer", FT_IO_ERROR, 1)
    with pytest.raises(qlcan.UsbStatusError) as info:
        adapter.set_latency_timer(4)
    err = info.value
    assert (err.call, err.status, err.status_name) == ("qlUSB_SetLatencyTimer", 4, "FT_IO_ERROR")
    adapter.set_latency_timer(4)
    assert adapter.latency_timer() == 4


@pytest.mark.parametrize(
    "method, args",
    [
        ("send", (-1, b"")),
        ("send", (0x1_0000_0000, b"")),
        ("send", (0x1, b"123456789")),
        ("send", (0x1, "text")),
        ("send", (0x1, b"", 16)),
        ("send", (0x1, b"", None, 16)),
        ("send", (1.5, b"")),
        ("init", (-1, 0)),
        ("init", (0, 256)),
        ("write_config", ((1, 2, 3),)),
        ("write_config", ((1, 2, 3, 0x10000),)),
        ("write_config_stream", (bytes(99),)),
        ("write_buffer", (bytes(149),)),
        ("read_buffer", (256,)),
        ("read_memory", (0x10000,)),
        ("write_memory", (0, 256)),
        ("program_identity", (0x105B, 0x8022, 99, "M" * 32, "D")),
        ("program_identity", (0x105B, 0x8022, 99, "M", "D" * 64)),
        ("program_identity", (0x105B, 0x8022, 99, "M\0", "D")),
        ("program_identity", (0x10000, 0x8022, 99, "M", "D")),
        ("flash", (b"", 0)),
        ("flash", (b"\1", 0, 5)),
        ("flash", (b"\1\2", 0xFFFFFFFF)),
        ("write_config", (None,)),
        ("write_config", (5,)),
        ("write_config", ("abcd",)),
        ("recv", (None,)),
        ("recv", (-0.1,)),
        ("recv", ("1",)),
        ("recv", (float("nan"),)),
        ("recv", (True,)),
        ("recv", (0.1, 0)),
        ("recv", (0.1, -0.001)),
        ("recv", (0.1, None)),
    ],
)
def test_bad_arguments_are_refused_before_any_call(sim, adapter, method, args):
    calls = sim.call_count(None)
    with pytest.raises(qlcan.ArgumentError) as info:
        getattr(adapter, method)(*args)
    assert isinstance(info.value, ValueError) and info.value.result is None
    assert sim.call_count(None) == calls


@pytest.mark.parametrize("kwargs", [{"serial": 5}, {"serial": "QL\u20ac1"}, {"library": 5}])
def test_bad_open_arguments_are_refused_before_any_call(sim, kwargs):
    calls = sim.call_count(None)
    with pytest.raises(qlcan.ArgumentError):
        qlcan.Adapter(**kwargs)
    assert sim.call_count(None) == calls


def test_closed_adapter_refuses_calls_without_touching_the_device(sim):
    ad = qlcan.Adapter(SERIAL)
    ad.close()
    calls = sim.call_count(None)
    with pytest.raises(qlcan.ArgumentError, match="closed"):
        ad.send(0x1, b"")
    assert sim.call_count(None) == calls


def test_missing_export_is_reported_as_unsupported():
    # The process's own symbol table has no qlcan exports: stands in for an older library.
    lib = _lib.Library("self", ctypes.CDLL(None))
    assert not lib.has("qlCAN_Open")
    with pytest.raises(qlcan.UnsupportedError) as info:
        lib.call("qlCAN_Open")
    assert info.value.call == "qlCAN_Open" and "does not export" in str(info.value)


def test_library_not_found_names_the_variable(tmp_path):
    script = textwrap.dedent(
        """
        import can, qlcan
        from qlcan.can_bus import QlcanBus
        assert QlcanBus._detect_available_configs() == []
        try:
            qlcan.list_adapters()
        except qlcan.LibraryNotFoundError as exc:
            print("LOAD", exc.call, "QLCAN_LIBRARY" in str(exc))
        try:
            can.Bus(interface="qlcan", channel="QL000001")
        except can.CanInterfaceNotImplementedError as exc:
            print("BUS", type(exc.__cause__).__name__)
        """
    )
    env = dict(os.environ, QLCAN_LIBRARY=str(tmp_path / "libqlcan-missing.so"))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["LOAD load True", "BUS LibraryNotFoundError"]


# ---- services -----------------------------------------------------------------------------------


def test_library_version():
    assert qlcan.library_version() == (1, 10)


def test_configuration_words_and_stream(sim, adapter):
    adapter.write_config((1, 2, 3, 258))
    assert sim.cfg() == (1, 2, 3, 258)
    assert adapter.read_config() == (1, 2, 3, 258)

    adapter.write_config_stream(b"\x10\x20\x30")
    adapter.write_config_stream(bytes(range(98)), save=True)
    assert sim.stream(saved=True).endswith(bytes(range(98)))
    assert adapter.read_config_stream() == sim.stream(saved=False)
    assert adapter.read_config_stream() != b""


def test_unanswered_service_raises_no_response(sim, adapter):
    sim.answer_next(0, ANSWER_DROP, 0)
    with pytest.raises(qlcan.NoResponseError) as info:
        adapter.read_config()
    assert (info.value.call, info.value.result) == ("qlCFG_Read", 1)
    sim.answer_next(0, ANSWER_DROP, 0)
    with pytest.raises(qlcan.NoResponseError) as info:
        adapter.read_memory(0x10)
    assert (info.value.call, info.value.result) == ("qlMEM_Read_Byte", -1)


def test_buffer_and_memory(sim, adapter):
    adapter.write_buffer(b"\xDE\xAD\xBE\xEF")
    sim.buffer_set(3, b"\x01\x02\x03")
    assert adapter.read_buffer(3) == sim.buffer(3)
    assert adapter.read_buffer(3) != b""

    sim.mem_set(0, 0x1234, 0x7F)
    assert adapter.read_memory(0x1234) == 0x7F
    adapter.write_memory(0x0102, 0xA5)
    assert sim.mem_get(0, 0x0102) == 0xA5


def test_firmware_queries_leave_the_adapter_usable(sim, echo, adapter):
    sim.fw_version_set(0, 1, 7)
    sim.fw_checksum_set(0, 0xBEEF)
    assert adapter.firmware_version() == (1, 7)
    assert adapter.firmware_checksum() == (0xBE, 0xEF)
    assert adapter.is_open and sim.chip().open
    adapter.send(0x42, b"\x01")
    assert adapter.recv(timeout=0.5).frame_id == 0x42


def test_failed_reopen_after_firmware_query_leaves_the_adapter_closed(sim):
    ad = qlcan.Adapter(SERIAL)
    sim.fail("FT_OpenEx", 2, 1)  # the query itself opens by index; the re-open by serial fails
    with pytest.raises(qlcan.UsbStatusError) as info:
        ad.firmware_version()
    assert (info.value.call, info.value.status_name) == ("qlCAN_SerialOpen", "FT_DEVICE_NOT_FOUND")
    assert not ad.is_open
    ad.close()
    with qlcan.Adapter(SERIAL) as again:
        assert again.is_open


def test_data_reports(sim, adapter):
    assert adapter.read_data() is None
    sim.send_report(b"\x01\x02\x03\x04\x05")
    assert adapter.read_data() == b"\x01\x02\x03\x04\x05"
    sim.send_report(b"\x09")
    assert adapter.read_data() == b"\x09"
    assert adapter.read_data() is None


def test_identity_program_and_default(sim, adapter):
    default = adapter.identity()
    assert default == qlcan.Identity(0x105B, 0x8022, 99, "Orvalin Systems", "QL380 USB-CAN INTERFACE")

    adapter.program_identity(0x1234, 0x5678, 250, "M" * 17, "QL380 USB-CAN INTERFACE")
    assert adapter.identity() == qlcan.Identity(0x1234, 0x5678, 250, "M" * 17, "QL380 USB-CAN INTERFACE")
    with pytest.raises(qlcan.ArgumentError, match="17 \\+ 24 characters"):
        adapter.program_identity(1, 2, 3, "M" * 17, "QL380 USB-CAN INTERFACE!")
    assert adapter.identity().manufacturer == "M" * 17
    assert sim.identity().serial == b"QL000001"

    adapter.program_default_identity()
    assert adapter.identity() == default


# ---- firmware update ----------------------------------------------------------------------------


def _image(n: int) -> bytes:
    return bytes((k * 7 + 3) & 0xFF for k in range(n))


def test_firmware_update_writes_verifies_and_reports_progress(sim, echo, adapter):
    sim.boot_version_set(b"\x02\x00\x01\x09")
    base = sim.flash_base()
    image = _image(1000)
    seen = []
    version = adapter.flash(image, base, lambda *p: seen.append(p))
    assert version == (2, 0, 1, 9)
    assert sim.flash(base, len(image)) == image
    assert seen[0] == ("erase", 0, 1000) and seen[-1] == ("verify", 1000, 1000)
    writes = [done for phase, done, _ in seen if phase == "write"]
    assert writes == [182, 364, 546, 728, 910, 1000]  # the most one write carries
    # Out of the bootloader, open again and set up again.
    assert not sim.in_bootloader(0) and adapter.is_open
    adapter.send(0x7, b"\x07")
    assert adapter.recv(timeout=0.5).data == b"\x07"


def _flash_failures():
    """The table that ``qlcan flash`` is held to as well (tools/qlcan/tests/cli_test.cpp)."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools",
                        "qlcan", "tests", "data", "flash_failures.txt")
    with open(path) as table:
        rows = [line.rstrip("\n").split("\t") for line in table if line.strip() and not line.startswith("#")]
    return [pytest.param(getattr(simctl, "BOOT_" + fault), int(param), message, left, id=step)
            for step, fault, param, message, left in rows]


@pytest.mark.parametrize("fault, param, message, left", _flash_failures())
def test_failed_firmware_update_reports_the_step_leaves_the_bootloader_and_the_adapter_usable(
    sim, echo, adapter, fault, param, message, left
):
    image = _image(1500)
    adapter.flash(image, 0x100)  # an image to keep
    sim.boot_fault(0, fault, param)
    with pytest.raises(qlcan.QlcanError) as info:
        adapter.flash(image, 0x100)
    sim.boot_fault(0, 0, 0)
    assert message in info.value.reason, info.value.reason
    if left == "unplugged":
        assert not adapter.is_open  # opening it again failed: closed, and saying nothing more
        return
    if left == "kept":
        assert sim.flash(0x100, len(image)) == image, "erased"
    assert not sim.in_bootloader(0) and adapter.is_open
    adapter.send(0x8, b"\x08")
    assert adapter.recv(timeout=0.5).frame_id == 0x8


def test_a_failed_set_up_after_a_firmware_update_is_reported(sim, adapter):
    # The firmware's next command (the set-up again, after the bootloader's frames) unanswered.
    sim.answer_next(0, ANSWER_DROP, 0)
    with pytest.raises(qlcan.NoResponseError) as info:
        adapter.flash(_image(200), 0x100)
    assert info.value.call == "qlCAN_Init"
    assert sim.flash(0x100, 200) == _image(200)
