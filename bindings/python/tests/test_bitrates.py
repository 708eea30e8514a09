"""The bit-rate table, by itself and behind python-can's bitrate= option."""

from __future__ import annotations

import ctypes

import can
import pytest

import qlcan
from qlcan import bitrates
from qlcan.can_bus import QlcanBus
from qlcan.errors import BitrateTableError
from conftest import SERIAL


@pytest.fixture
def places(tmp_path, monkeypatch):
    """Every place the table is looked for, inside tmp_path and empty; returns their paths."""
    env_file = tmp_path / "env-table"
    user_file = tmp_path / "xdg" / "qlcan" / "bitrates"
    system_file = tmp_path / "etc" / "qlcan" / "bitrates"
    monkeypatch.delenv(bitrates.ENV_VAR, raising=False)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "xdg"))
    monkeypatch.setattr(bitrates, "SYSTEM_FILE", str(system_file))
    return env_file, user_file, system_file


def _write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


@pytest.mark.parametrize(
    "text, want",
    [
        ("500000 = 0x1C\n", {500000: 0x1C}),
        ("500k=28\n250k   =   0xFFFFFFFF # after an entry\n", {500000: 28, 250000: 0xFFFFFFFF}),
        ("125000 = 4294967295\n", {125000: 0xFFFFFFFF}),
        ("# a comment\n\n   \n1M = 0x0\n83333 = 7\n", {1000000: 0, 83333: 7}),
        ("\t10k\t=\t0xab\t\n", {10000: 0xAB}),
    ],
)
def test_entries_are_read(text, want):
    assert {rate: e.value for rate, e in bitrates.parse(text, "t").items()} == want


@pytest.mark.parametrize(
    "line",
    [
        "83.333k = 0x1",  # integers only
        "500K = 0x1",  # only k and M scale
        "500000 0x1",
        "500000 =",
        "= 0x1",
        "0 = 0x1",  # no bit rate
        "500000 = 0x",
        "500000 = 0x100000000",  # more than 32 bits
        "500000 = 4294967296",
        "500000 = -1",
        "500000 = 0x1 0x2",
        "500000 = 1.5",
        "five = 0x1",
    ],
)
def test_a_line_that_is_no_entry_is_named_by_file_and_line(line):
    with pytest.raises(BitrateTableError) as info:
        bitrates.parse(f"# table\n1M = 0x1\n{line}\n", "/some/table")
    assert str(info.value) == "/some/table:3: expected `RATE = VALUE`"


def test_a_rate_given_twice_is_refused_naming_both_lines():
    with pytest.raises(BitrateTableError, match=r"^t:4: bit rate 500000 is given twice, on lines 2 and 4$"):
        bitrates.parse("1M = 1\n500k = 2\n# 500000 = 3\n500000 = 4\n", "t")


def test_the_first_file_that_has_a_rate_gives_its_value(places, monkeypatch):
    env_file, user_file, system_file = places
    _write(env_file, "500k = 0x1\n")
    _write(user_file, "500k = 0x2\n250k = 0x3\n")
    _write(system_file, "250k = 0x4\n125k = 0x5\n")
    monkeypatch.setenv(bitrates.ENV_VAR, str(env_file))
    table = bitrates.Table()
    assert {rate: (e.value, e.path, e.line) for rate, e in table.entries.items()} == {
        500000: (1, str(env_file), 1),
        250000: (3, str(user_file), 2),
        125000: (5, str(system_file), 2),
    }


def test_a_rate_with_no_entry_names_every_place_searched(places, monkeypatch, tmp_path):
    env_file, user_file, system_file = places
    assert bitrates.search_path()[1][1] == str(user_file)
    with pytest.raises(BitrateTableError) as info:
        bitrates.setup_for(500000)
    assert str(info.value) == (
        f"no CAN set-up value for bit rate 500000: none of $QLCAN_BITRATES (not set), "
        f"{user_file} (absent), {system_file} (absent) has it; add a line \"500000 = 0x...\" "
        "with the adapter firmware's set-up value for that rate to one of them"
    )
    _write(env_file, "1M = 1\n")
    _write(system_file, "250k = 2\n")
    monkeypatch.setenv(bitrates.ENV_VAR, str(env_file))
    with pytest.raises(BitrateTableError, match="none of ") as info:
        bitrates.setup_for(500000)
    assert (
        f"none of $QLCAN_BITRATES={env_file} (no such entry), {user_file} (absent), "
        f"{system_file} (no such entry) has it;" in str(info.value)
    )


def test_without_xdg_config_home_the_user_table_is_below_home(monkeypatch, tmp_path):
    monkeypatch.delenv("XDG_CONFIG_HOME", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    assert bitrates.search_path()[1][1] == str(tmp_path / ".config" / "qlcan" / "bitrates")


def test_a_named_table_must_be_readable_and_well_formed(places, monkeypatch, tmp_path):
    env_file, user_file, _ = places
    monkeypatch.setenv(bitrates.ENV_VAR, str(env_file))
    with pytest.raises(BitrateTableError, match=f"^{env_file} \\(\\$QLCAN_BITRATES\\): no such file$"):
        bitrates.setup_for(500000)
    _write(env_file, "500k = 1\n")
    _write(user_file, "500k = 2\nnonsense\n")  # a bad file later in the search still counts
    with pytest.raises(BitrateTableError, match=f"^{user_file}:2: expected"):
        bitrates.setup_for(500000)


# ---- python-can's bitrate= ---------------------------------------------------------------------


def _fw_setup(sim):
    setup, mode = ctypes.c_uint32(), ctypes.c_uint8()
    assert sim.fw_setup(0, ctypes.byref(setup), ctypes.byref(mode)) == 1
    return setup.value


def _qlcan_bus(**options):
    # python-can itself turns a bit rate into an int; the bus also reads the table's own forms.
    return QlcanBus(channel=SERIAL, **options)


@pytest.mark.parametrize(
    "make, rate",
    [(can.Bus, 500000), (can.Bus, "500000"), (_qlcan_bus, "500k"), (_qlcan_bus, " 500k ")],
)
def test_bitrate_selects_the_tables_set_up_value(sim, places, make, rate):
    _write(places[1], "500k = 0x001C0001\n1M = 0x00140000\n")
    options = {"interface": "qlcan", "channel": SERIAL} if make is can.Bus else {}
    with make(bitrate=rate, **options):
        assert _fw_setup(sim) == 0x001C0001


@pytest.mark.parametrize(
    "options, error, match",
    [
        ({"bitrate": 500000, "setup": 0x1C}, qlcan.ArgumentError, "not both"),
        ({"bitrate": "fast"}, qlcan.ArgumentError, "no bit rate"),
        ({"bitrate": "83.333k"}, qlcan.ArgumentError, "no bit rate"),
        ({"bitrate": 83.333}, qlcan.ArgumentError, "bits per second"),
        ({"bitrate": 0}, qlcan.ArgumentError, "no bit rate"),
        ({"bitrate": 250000}, can.CanInitializationError, "no CAN set-up value for bit rate 250000"),
    ],
)
def test_a_bitrate_that_gives_no_set_up_value_fails_before_any_library_call(sim, places, options, error, match):
    _write(places[1], "500k = 0x1C\n")
    calls = sim.call_count(None)
    with pytest.raises(error, match=match) as info:
        _qlcan_bus(**options)
    assert isinstance(info.value, can.CanInitializationError)
    assert sim.call_count(None) == calls


def test_bitrate_from_the_users_canrc(sim, tmp_path, monkeypatch, places):
    monkeypatch.delenv("XDG_CONFIG_HOME")
    monkeypatch.setenv("HOME", str(tmp_path))
    for name in ("CAN_INTERFACE", "CAN_CHANNEL", "CAN_BITRATE", "CAN_CONFIG"):
        monkeypatch.delenv(name, raising=False)
    (tmp_path / ".canrc").write_text("[default]\ninterface = qlcan\nchannel = QL000001\nbitrate = 250000\n")
    _write(tmp_path / ".config" / "qlcan" / "bitrates", "# the simulated adapter\n250k = 0xABCD\n")
    with can.Bus() as bus:
        assert bus.channel == SERIAL and _fw_setup(sim) == 0xABCD
