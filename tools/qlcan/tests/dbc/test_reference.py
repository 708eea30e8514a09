"""`qlcan decode --json` against an independent decoder, Debian's canmatrix (Frame.decode), on
real DBC files written by others and on files of one message per rule. Frames are random (seeded),
the all-zero and all-one frames, frames steered to every multiplexer value that occurs, and frames
cut short."""
import contextlib
import copy
import io
import json
import math
import os
import random
import struct
import subprocess

import canmatrix.formats as canmatrix_formats  # Debian's python3-canmatrix
import pytest

TOOL = os.environ["QLCAN_TOOL"]
DATA = os.path.join(os.path.dirname(__file__), "..", "data", "dbc")
FILES = ["motohawk.dbc", "multiplex_choices.dbc", "toyota_prius_2010_pt.dbc", "rules.dbc",
         "extmux.dbc", "cp1252.dbc"]


def text_of(name, text):
    """canmatrix's text as qlcan gives it: canmatrix reads DBC files as ISO-8859-1, which differs
    from Windows-1252 at 0x80 to 0x9F (the euro sign, the per mille sign, typographic quotes)."""
    if name == "cp1252.dbc" and isinstance(text, str):
        return text.encode("latin-1").decode("cp1252")
    return text


def load(name):
    with contextlib.redirect_stdout(io.StringIO()):  # canmatrix prints its own notes
        return canmatrix_formats.loadp_flat(os.path.join(DATA, name))


def multiplexer_raws(frame, decoded):
    return tuple(decoded[s.name].raw_value for s in frame.signals
                 if s.is_multiplexer and s.name in decoded)


def flattened(frame):
    """The frame with its multiplexing taken away: canmatrix then decodes every signal."""
    flat = copy.deepcopy(frame)
    for s in flat.signals:
        s.multiplex, s.is_multiplexer, s.mux_val, s.mux_val_grp, s.muxer_for_signal = (
            None, False, None, [], None)
    flat.is_complex_multiplexed = False
    return flat


def reference_decode(frame, flat, data):
    """canmatrix's decoding, with one correction: in a message with extended multiplexing it
    leaves out a signal marked mN that has no SG_MUL_VAL_ entry, though the multiplexer's value
    N selects it as in any multiplexed message."""
    decoded = frame.decode(data)
    if not frame.is_complex_multiplexed:
        return decoded
    plain = [s for s in frame.signals if s.is_multiplexer and s.multiplex == "Multiplexor"]
    if len(plain) != 1 or plain[0].name not in decoded:
        return decoded
    selector = decoded[plain[0].name].raw_value
    everything = flat.decode(data)
    for s in frame.signals:
        if isinstance(s.multiplex, int) and not s.mux_val_grp and s.multiplex == selector:
            decoded.setdefault(s.name, everything[s.name])
    return decoded


def frames_for(frame, rng):
    """(data, canmatrix's expected signals) pairs for one message."""
    size = frame.size
    flat = flattened(frame)
    chosen = [bytes(size), bytes([0xFF] * size)]
    chosen += [bytes(rng.getrandbits(8) for _ in range(size)) for _ in range(30)]
    if frame.is_multiplexed:
        # Random frames bucketed by their multiplexer values: a few of every value seen.
        buckets = {}
        for _ in range(3000):
            data = bytes(rng.getrandbits(8) for _ in range(size))
            key = multiplexer_raws(frame, frame.decode(data))
            if len(buckets.setdefault(key, [])) < 3:
                buckets[key].append(data)
        chosen += [d for group in buckets.values() for d in group]
    cases = [(data, reference_decode(frame, flat, data)) for data in chosen]
    # A short frame holds exactly the signals whose bits it carries: those that decode alike
    # whatever the missing bytes would have been.
    for data in chosen[:12]:
        length = rng.randrange(0, size) if size else 0
        low = reference_decode(frame, flat, data[:length] + bytes(size - length))
        high = reference_decode(frame, flat, data[:length] + bytes([0xFF] * (size - length)))
        expected = {name: value for name, value in low.items()
                    if name in high and same(high[name].raw_value, value.raw_value)}
        cases.append((data[:length], expected))
    return cases


def same(a, b):
    # Floats by their bits, so that a NaN from the same bits counts as the same.
    if isinstance(a, float) or isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    return a == b


def frame_text(frame, data):
    ident = frame.arbitration_id
    digits = f"{ident.id:08X}" if ident.extended else f"{ident.id:03X}"
    return f"{digits}#{data.hex().upper()}"


@pytest.mark.parametrize("name", FILES)
def test_decode_matches_canmatrix(name, tmp_path):
    db = load(name)
    rng = random.Random(name)
    cases = []
    for frame in db.frames:
        if frame.size > 8 or frame.arbitration_id.id > 0x1FFFFFFF:
            continue
        cases += [(frame, data, expected) for data, expected in frames_for(frame, rng)]
    assert len(cases) > 30 * len(db.frames) // 2
    log = tmp_path / "frames.log"
    # Log lines and bare frames alike.
    log.write_text("".join(
        (f"({1700000000 + i}.{i % 1000000:06d}) can0 " if i % 2 else "") +
        frame_text(frame, data) + ("\r\n" if i % 3 == 0 else "\n")
        for i, (frame, data, _) in enumerate(cases)))
    result = subprocess.run([TOOL, "decode", "--json", "--dbc", os.path.join(DATA, name), str(log)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == len(cases)
    for i, (line, (frame, data, expected)) in enumerate(zip(lines, cases)):
        got = json.loads(line)
        where = f"{name}: {frame.name} {frame_text(frame, data)}"
        assert got["message"] == frame.name, where
        assert got["id"] == frame.arbitration_id.id and got["extended"] == frame.arbitration_id.extended
        assert got["dlc"] == len(data) and got["data"] == data.hex().upper(), where
        assert got["time"] == (1700000000 + i + (i % 1000000) / 1e6 if i % 2 else None), where
        assert got["interface"] == ("can0" if i % 2 else None), where
        assert set(got["signals"]) == set(expected), where
        for signal, value in expected.items():
            physical = float(value.phys_value)
            mine = got["signals"][signal]
            if math.isnan(physical) or math.isinf(physical):
                assert mine is None, f"{where} {signal}"
            else:
                assert mine == pytest.approx(physical, rel=1e-12, abs=1e-300), f"{where} {signal}"
            label = value.named_value if isinstance(value.named_value, str) else None
            assert got["labels"].get(signal) == text_of(name, label), f"{where} {signal}"
            assert got["units"][signal] == text_of(name, frame.signal_by_name(signal).unit), \
                f"{where} {signal}"


def test_decode_reads_standard_input_when_no_log_or_dash_is_given():
    motohawk = os.path.join(DATA, "motohawk.dbc")
    frames = "1F0#C006E00000000000\n(1.000001) vcan0 1F0#0000\n"
    expected = ("1F0#C006E00000000000 :: ExampleMessage(Temperature: 250.55 degK, "
                "AverageRadius: 3.2 m, Enable: Enabled)\n"
                "(1.000001) vcan0 1F0#0000 :: ExampleMessage(AverageRadius: 0 m, "
                "Enable: Disabled)\n")
    for args in ([], ["-"]):
        result = subprocess.run([TOOL, "decode", "--dbc", motohawk, *args], input=frames,
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stderr
        assert result.stdout == expected


def test_faulty_file_loads_what_canmatrix_loads():
    """The two faults of real files (a VAL_ without its ';', identifiers with bit 30 set and bit
    31 clear): qlcan reads the messages canmatrix reads, with the same signals. Where they part:
    canmatrix keeps the pseudo-message VECTOR__INDEPENDENT_SIG_MSG as a frame (qlcan: no frame),
    hangs the signals of the messages it skips on the message before, reads 0xE0000001 as the
    extended identifier 1 (qlcan skips it: bits 29 and 30 are no part of an identifier), keeps a
    signal outside its message (qlcan skips it) and drops the labels of the VAL_ left open (qlcan
    keeps them)."""
    path = os.path.join(DATA, "faults.dbc")
    result = subprocess.run([TOOL, "--json", "dbc", path], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert len(result.stderr.splitlines()) == 5  # one warning per thing skipped or taken open
    mine = {m["name"]: m for m in json.loads(result.stdout)}
    theirs = {f.name: f for f in load("faults.dbc").frames}
    assert set(theirs) - set(mine) == {"VECTOR__INDEPENDENT_SIG_MSG", "Bit29And31"}
    assert set(mine) <= set(theirs)
    for name, message in mine.items():
        frame = theirs[name]
        assert (message["id"], message["extended"]) == (frame.arbitration_id.id,
                                                         frame.arbitration_id.extended)
        signals = {s["name"]: s for s in message["signals"]}
        assert set(signals) == {s.name for s in frame.signals} - {"TooFar"}
        for s in frame.signals:
            if s.name in signals and s.name != "GearState":
                assert signals[s.name]["labels"] == {str(k): v for k, v in s.values.items()}
    assert mine["Gear"]["signals"][0]["labels"] == {"0": "P", "1": "R", "2": "N", "3": "D"}
