"""Round trips of `qlcan convert` against independent readers and writers of the log formats:
Debian's python-can 4.1 (ASCReader/ASCWriter, BLFReader/BLFWriter, TRCReader/TRCWriter for
version 2.1, CanutilsLogReader) and can-utils' log2asc and asc2log. What qlcan writes they read
equal, what they write qlcan reads equal, over 10,000 random frames (classic, raw DLC codes,
remote, CAN FD of every length with BRS and ESI, error frames, both directions, two channels),
compared over what each of them keeps. What each keeps was found by trying it; it is written down
beside each peer below.

Run with QLCAN_TOOL naming the built tool, TZ=UTC and the de_DE and en_US locales present
(scripts/setup makes them).
"""
import os
import random
import shutil
import subprocess
import tempfile

import pytest

import can

TOOL = os.environ.get("QLCAN_TOOL", "qlcan")
FD_LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]
COUNT = 10000


class Frame:
    """A frame as the test writes it into candump's log form and reads it back from there."""

    __slots__ = ("us", "ch", "kind", "ext", "id", "brs", "esi", "dlc", "data", "tx")

    def __init__(self, us, ch, kind, ext, ident, brs=False, esi=False, dlc=0, data=b"", tx=False):
        self.us, self.ch, self.kind, self.ext, self.id = us, ch, kind, ext, ident
        self.brs, self.esi, self.dlc, self.data, self.tx = brs, esi, dlc, bytes(data), tx

    def key(self):
        return (self.us, self.ch, self.kind, self.ext, self.id, self.brs, self.esi, self.dlc,
                self.data.hex().upper(), self.tx)

    def __repr__(self):
        return repr(self.key())


def make_frames(seed=27):
    rng = random.Random(seed)
    frames = []
    us = 1700000000123456
    for _ in range(COUNT):
        us += rng.randint(1, 5000)
        ch = rng.randrange(2)
        tx = rng.random() < 0.5
        ext = rng.random() < 0.5
        ident = rng.randrange(0x20000000 if ext else 0x800)
        kind = rng.choice("ddrffe")
        if kind == "d":
            n = rng.randint(0, 8)
            dlc = rng.randint(9, 15) if n == 8 and rng.random() < 0.3 else n
            frames.append(Frame(us, ch, "d", ext, ident, dlc=dlc, data=rng.randbytes(n), tx=tx))
        elif kind == "r":
            n = rng.randint(0, 8)
            frames.append(Frame(us, ch, "r", ext, ident, dlc=n, tx=tx))
        elif kind == "f":
            dlc = rng.randrange(16)
            frames.append(Frame(us, ch, "f", ext, ident, rng.random() < 0.5, rng.random() < 0.5,
                                dlc, rng.randbytes(FD_LENGTHS[dlc]), tx))
        else:
            # Error classes as Linux sets them in the identifier, one or two at a time.
            bits = rng.sample([0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200], 2)
            cls = bits[0] | (bits[1] if rng.random() < 0.5 else 0)
            frames.append(Frame(us, ch, "e", False, cls, dlc=8, data=rng.randbytes(8)))
    return frames


def candump_line(f):
    head = "(%d.%06d) can%d " % (f.us // 1000000, f.us % 1000000, f.ch)
    ident = ("%08X" if f.ext else "%03X") % f.id
    if f.kind == "e":
        body = "%08X#%s" % (0x20000000 | f.id, f.data.hex().upper())
    elif f.kind == "r":
        body = ident + "#R" + (str(f.dlc) if f.dlc else "")
    elif f.kind == "f":
        body = ident + "##%X" % (4 | f.brs | f.esi << 1) + f.data.hex().upper()
    else:
        body = ident + "#" + f.data.hex().upper() + ("_%X" % f.dlc if f.dlc > 8 else "")
    return head + body + (" T" if f.tx else "")


def parse_candump(text):
    """candump log lines, as qlcan writes them, back into frames."""
    frames = []
    for line in text.splitlines():
        fields = line.split()
        stamp, name, body = fields[0], fields[1], fields[2]
        tx = len(fields) > 3 and fields[3] == "T"
        sec, frac = stamp[1:-1].split(".")
        us = int(sec) * 1000000 + int(frac.ljust(6, "0")[:6])
        ch = int(name[3:])
        ident, rest = body.split("#", 1)
        ext = len(ident) == 8
        value = int(ident, 16)
        if value & 0x20000000:
            frames.append(Frame(us, ch, "e", False, value & 0x1FFFFFFF, dlc=8,
                                data=bytes.fromhex(rest), tx=tx))
        elif rest.startswith("#"):
            flags = int(rest[1], 16)
            data = bytes.fromhex(rest[2:])
            frames.append(Frame(us, ch, "f", ext, value, bool(flags & 1), bool(flags & 2),
                                FD_LENGTHS.index(len(data)), data, tx))
        elif rest[:1] in ("R", "r"):
            n = rest[1:].split("_")
            dlc = int(n[1], 16) if len(n) > 1 else (int(n[0]) if n[0] else 0)
            frames.append(Frame(us, ch, "r", ext, value, dlc=dlc, tx=tx))
        else:
            hexdata, _, raw = rest.partition("_")
            data = bytes.fromhex(hexdata)
            frames.append(Frame(us, ch, "d", ext, value, dlc=int(raw, 16) if raw else len(data),
                                data=data, tx=tx))
    return frames


def from_message(m):
    """A python-can Message as a Frame (channel 0-based as python-can counts)."""
    us = round(m.timestamp * 1000000)
    ch = m.channel if isinstance(m.channel, int) else int(str(m.channel)[3:])
    if m.is_error_frame:
        return Frame(us, ch, "e", False, 0, dlc=0, data=b"", tx=not m.is_rx)
    if m.is_remote_frame:
        return Frame(us, ch, "r", m.is_extended_id, m.arbitration_id, dlc=m.dlc, tx=not m.is_rx)
    if m.is_fd:
        return Frame(us, ch, "f", m.is_extended_id, m.arbitration_id, m.bitrate_switch,
                     m.error_state_indicator, FD_LENGTHS.index(len(m.data)), bytes(m.data),
                     not m.is_rx)
    return Frame(us, ch, "d", m.is_extended_id, m.arbitration_id, dlc=m.dlc, data=bytes(m.data),
                 tx=not m.is_rx)


def to_message(f):
    kwargs = dict(timestamp=f.us / 1e6, channel=f.ch, is_rx=not f.tx,
                  is_extended_id=f.ext, arbitration_id=f.id)
    if f.kind == "e":
        return can.Message(timestamp=f.us / 1e6, channel=f.ch, is_error_frame=True,
                           is_extended_id=False, dlc=0)
    if f.kind == "r":
        return can.Message(is_remote_frame=True, dlc=f.dlc, **kwargs)
    if f.kind == "f":
        return can.Message(is_fd=True, bitrate_switch=f.brs, error_state_indicator=f.esi,
                           data=f.data, **kwargs)
    return can.Message(data=f.data, **kwargs)


def relative(frames):
    """Times counted from the first frame."""
    first = frames[0].us if frames else 0
    return [changed(f, us=f.us - first) for f in frames]


def convert(src, dst):
    result = subprocess.run([TOOL, "convert", src, dst], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stderr


@pytest.fixture(scope="module")
def frames():
    made = make_frames()
    # Every kind the comparisons are about is among them.
    assert {f.dlc for f in made if f.kind == "f"} == set(range(16))
    assert {(f.brs, f.esi) for f in made if f.kind == "f"} == {(a, b) for a in (0, 1) for b in (0, 1)}
    assert {f.kind for f in made} == set("drfe")
    assert {f.ch for f in made} == {0, 1} and {f.tx for f in made} == {False, True}
    assert any(f.kind == "d" and f.dlc > 8 for f in made)
    return made


@pytest.fixture()
def work():
    folder = tempfile.mkdtemp(prefix="qlcan-peers-")
    yield folder
    shutil.rmtree(folder)


def write_source(work, frames):
    path = os.path.join(work, "source.log")
    with open(path, "w") as out:
        for f in frames:
            out.write(candump_line(f) + "\n")
    return path


def read_back(work, path):
    """A file of any format, converted by qlcan to candump's log form and parsed."""
    back = os.path.join(work, "back.log")
    convert(path, back)
    with open(back) as text:
        return parse_candump(text.read())


def changed(f, **fields):
    g = Frame(*[getattr(f, s) for s in Frame.__slots__])
    for name, value in fields.items():
        setattr(g, name, value)
    return g


def assert_same(expected, got, tolerance_us=0):
    """Equal frame by frame; times may differ by `tolerance_us` (float times of python-can)."""
    assert len(got) == len(expected)
    for i, (e, g) in enumerate(zip(expected, got)):
        assert abs(e.us - g.us) <= tolerance_us, (i, e, g)
        assert e.key()[1:] == g.key()[1:], (i, e, g)


def error_as_bus_error(f, **fields):
    # ASC, BLF and TRC store no error class: qlcan reads their error frames as bus errors.
    return changed(f, id=0x80, data=bytes(8), dlc=8, **fields) if f.kind == "e" else f


def without_raw_dlc(frames):
    return [f for f in frames if not (f.kind == "d" and f.dlc > 8)]


def read_python_can(reader):
    got = []
    for m in reader:
        if m.channel is None:
            m.channel = -1
        got.append(from_message(m))
    return got


# --- python-can 4.1, ASC --------------------------------------------------------------------


def test_asc_written_by_qlcan_read_by_python_can(frames, work):
    # ASCReader keeps ids, data, directions, channels, remote DLCs, BRS and ESI; its times are
    # offsets from the trigger block (qlcan's starts at the first frame's millisecond); a raw DLC
    # comes back as the length it stands for (C -> 24) over the 8 bytes; error frames as such,
    # on their channel, with neither class nor data; a CAN FD frame of 0 bytes as a remote frame.
    asc = os.path.join(work, "q.asc")
    convert(write_source(work, frames), asc)

    def kept(f):
        if f.kind == "e":
            return changed(f, id=0, dlc=0, data=b"")
        if f.kind == "d" and f.dlc > 8:
            return changed(f, dlc=FD_LENGTHS[f.dlc])
        if f.kind == "f" and f.dlc == 0:
            return changed(f, kind="r", brs=False, esi=False)
        return f

    assert_same(relative([kept(f) for f in frames]),
                relative(read_python_can(can.ASCReader(asc))))


def test_asc_written_by_python_can_read_by_qlcan(frames, work):
    # ASCWriter writes everything a Message holds (no raw DLC), times from the first frame; its
    # error frames always go to its default channel 1 and carry no class.
    sent = without_raw_dlc(frames)
    asc = os.path.join(work, "p.asc")
    writer = can.ASCWriter(asc)
    for f in sent:
        writer.on_message_received(to_message(f))
    writer.stop()
    expected = [error_as_bus_error(f, ch=0) for f in sent]
    assert_same(relative(expected), relative(read_back(work, asc)))


# --- python-can 4.1, BLF --------------------------------------------------------------------


def test_blf_written_by_qlcan_read_by_python_can(frames, work):
    # BLFReader keeps everything but the error class and data, absolute times included (the
    # header's start is the first frame's millisecond, objects count nanoseconds from it).
    blf = os.path.join(work, "q.blf")
    convert(write_source(work, frames), blf)
    expected = [changed(f, id=0, dlc=0, data=b"") if f.kind == "e" else f for f in frames]
    assert_same(expected, read_python_can(can.BLFReader(blf)), tolerance_us=1)


def test_blf_written_by_python_can_read_by_qlcan(frames, work):
    # BLFWriter's header holds the first time rounded to the millisecond while its objects count
    # from the exact first time, so absolute times move by the first frame's sub-millisecond part:
    # compared from the first frame, within 1 us (its float arithmetic cuts nanoseconds).
    sent = without_raw_dlc(frames)
    blf = os.path.join(work, "p.blf")
    writer = can.BLFWriter(blf)
    for f in sent:
        writer.on_message_received(to_message(f))
    writer.stop()
    expected = [error_as_bus_error(f) for f in sent]
    assert_same(relative(expected), relative(read_back(work, blf)), tolerance_us=1)


# --- python-can 4.1, TRC 2.1 ----------------------------------------------------------------


def classic_data(frames):
    return [f for f in frames if f.kind == "d" and f.dlc <= 8]


def test_trc_written_by_qlcan_read_by_python_can(frames, work):
    # TRCReader reads only DT lines (classic data frames; a raw DLC over 8 bytes makes it drop
    # the line), returns bus numbers as they stand (1-based: can0 comes back as channel 1) and
    # times as offsets from the file's start.
    trc = os.path.join(work, "q.trc")
    convert(write_source(work, frames), trc)
    expected = [changed(f, ch=f.ch + 1) for f in classic_data(frames)]
    assert_same(relative(expected), relative(read_python_can(can.TRCReader(trc))))


def test_trc_written_by_python_can_read_by_qlcan(frames, work):
    # TRCWriter writes classic data frames only (it refuses remote, FD and error frames), bus
    # numbers of its 0-based channel + 1 (so they come to qlcan as they were), times from its first
    # frame; its $STARTTIME is no date.
    sent = classic_data(frames)
    trc = os.path.join(work, "p.trc")
    writer = can.TRCWriter(trc)
    for f in sent:
        writer.on_message_received(to_message(f))
    writer.stop()
    assert_same(relative(sent), relative(read_back(work, trc)))


# --- python-can 4.1, candump log ------------------------------------------------------------


def test_candump_log_written_by_qlcan_read_by_python_can(frames, work):
    # CanutilsLogReader cannot read a raw DLC suffix (_C: it stops with an error), so those are
    # left out. It keeps absolute times, names, directions, FD flags and remote lengths; an error
    # frame is one only with the bus-error class (0x80), and then without channel, class or data;
    # other error frames come back as data frames of their 29-bit identifier.
    sent = without_raw_dlc(frames)
    log = os.path.join(work, "q.log")
    convert(write_source(work, sent), log)

    def kept(f):
        if f.kind != "e":
            return f
        if f.id & 0x80:
            return changed(f, ch=-1, id=0, dlc=0, data=b"")
        return changed(f, kind="d", ext=True, id=0x20000000 | f.id)

    got = read_python_can(can.CanutilsLogReader(log))
    got = [changed(g, id=g.id & 0x1FFFFFFF) if g.kind != "e" else g for g in got]
    expected = [changed(k, id=k.id & 0x1FFFFFFF) for k in map(kept, sent)]
    assert_same(expected, got)


# --- can-utils: log2asc and asc2log ---------------------------------------------------------


def test_asc_written_by_log2asc_read_by_qlcan(frames, work):
    # log2asc keeps times relative to the first frame (its date line has whole seconds), ids,
    # data, FD flags, remote DLCs and directions; error frames lose their class and direction,
    # raw DLCs become 8.
    source = write_source(work, frames)
    asc = os.path.join(work, "l.asc")
    subprocess.run(["log2asc", "-I", source, "-O", asc, "can0", "can1"], check=True)
    expected = [error_as_bus_error(f, tx=False) for f in frames]
    expected = [changed(f, dlc=8) if f.kind == "d" and f.dlc > 8 else f for f in expected]
    assert_same(relative(expected), relative(read_back(work, asc)))


def test_asc_written_by_qlcan_read_by_asc2log(frames, work):
    # asc2log keeps relative times, ids, data, FD flags, remote DLCs, directions and channels
    # (ASC channel N is canN-1); error frames come back as bus errors without data; a classic line
    # with a raw DLC (d C) it drops.
    asc = os.path.join(work, "q.asc")
    convert(write_source(work, frames), asc)
    log = os.path.join(work, "a.log")
    subprocess.run(["asc2log", "-I", asc, "-O", log], check=True)
    with open(log) as text:
        got = parse_candump(text.read())
    expected = [error_as_bus_error(f, tx=False) for f in without_raw_dlc(frames)]
    assert_same(relative(expected), relative(got))
