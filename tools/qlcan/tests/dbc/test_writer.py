"""`qlcan dbc --write` against an independent reader, Debian's canmatrix: the file written loads
with the same messages, signals, value descriptions, value tables, multiplexing, comments and
cycle times as the file it was read from; and qlcan reads back what it wrote."""
import contextlib
import io
import json
import os
import subprocess

import canmatrix.formats as canmatrix_formats  # Debian's python3-canmatrix
import pytest

TOOL = os.environ["QLCAN_TOOL"]
DATA = os.path.join(os.path.dirname(__file__), "..", "data", "dbc")
# Every file of data/dbc: the real ones (copies of the shared fixtures) and this project's own.
FILES = [os.path.join(DATA, name) for name in sorted(os.listdir(DATA)) if name.endswith(".dbc")]


def load(path):
    with contextlib.redirect_stdout(io.StringIO()):  # canmatrix prints its own notes
        return canmatrix_formats.loadp_flat(path)


def signal_view(signal):
    return {
        "start": signal.start_bit, "size": signal.size, "little": signal.is_little_endian,
        "signed": signal.is_signed, "float": signal.is_float, "factor": signal.factor,
        "offset": signal.offset, "min": signal.min, "max": signal.max, "unit": signal.unit,
        "values": dict(signal.values), "comment": signal.comment,
        "multiplex": signal.multiplex, "is_multiplexer": signal.is_multiplexer,
        "muxer": signal.muxer_for_signal,
        "ranges": sorted(tuple(r) for r in (signal.mux_val_grp or [])),
    }


def frame_view(frame):
    return {
        "id": frame.arbitration_id.id, "extended": frame.arbitration_id.extended,
        "size": frame.size, "cycle": frame.cycle_time or 0, "comment": frame.comment,
        "complex": frame.is_complex_multiplexed,
        "signals": {s.name: signal_view(s) for s in frame.signals},
    }


def db_view(db, keep=None):
    frames = {f.name: frame_view(f) for f in db.frames if keep is None or f.name in keep}
    tables = {name: dict(values) for name, values in db.value_tables.items()}
    return frames, tables


def qlcan_json(path):
    result = subprocess.run([TOOL, "--json", "dbc", path], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize("path", FILES, ids=os.path.basename)
def test_written_file_loads_in_canmatrix_as_the_original(path, tmp_path):
    written = tmp_path / "written.dbc"
    result = subprocess.run([TOOL, "dbc", "--write", str(written), path], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    # What qlcan reads of the original, it reads the same of what it wrote, without warnings.
    again = subprocess.run([TOOL, "--json", "dbc", str(written)], capture_output=True, text=True,
                           timeout=60)
    assert again.returncode == 0 and again.stderr == "", again.stderr
    mine = qlcan_json(path)
    assert json.loads(again.stdout) == mine

    kept = {m["name"] for m in mine}
    original_frames, original_tables = db_view(load(path), kept)
    written_frames, written_tables = db_view(load(str(written)))
    assert written_tables == original_tables
    if os.path.basename(path) == "faults.dbc":
        # What qlcan skipped with its warnings is not written: the signal outside its message;
        # and the labels of the VAL_ left without ';', which canmatrix drops and qlcan keeps.
        del original_frames["Gear"]["signals"]["TooFar"]
        assert written_frames["Gear"]["signals"]["GearState"]["values"] == {
            0: "P", 1: "R", 2: "N", 3: "D"}
        written_frames["Gear"]["signals"]["GearState"]["values"] = {}
    assert written_frames == original_frames


def test_windows_1252_is_written_back_as_it_was_read(tmp_path):
    written = tmp_path / "written.dbc"
    source = os.path.join(DATA, "cp1252.dbc")
    result = subprocess.run([TOOL, "dbc", "--write", str(written), source], capture_output=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    data = written.read_bytes()
    assert "\u00dcberhitzt".encode("cp1252") in data and "\u00b0C".encode("cp1252") in data
    assert "\u20ac".encode("cp1252") in data  # 0x80, where ISO-8859-1 has no letter
    with pytest.raises(UnicodeDecodeError):
        data.decode("utf-8")
    # A UTF-8 file stays UTF-8.
    utf8 = tmp_path / "utf8.dbc"
    utf8.write_bytes('BO_ 1 M: 1 ECU\n SG_ T : 0|8@1+ (1,0) [0|0] "\u00b0C" ECU\n'.encode())
    result = subprocess.run([TOOL, "dbc", "--write", "-", str(utf8)], capture_output=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert '"\u00b0C"'.encode() in result.stdout
