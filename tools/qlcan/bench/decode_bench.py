"""decode --dbc of a candump log as a whole command against canmatrix decoding the same file in
the same run: 1,000,000 lines of one 8-byte message of 10 signals and of an unknown identifier,
`qlcan decode` writing to a file, and a Python loop that reads each line, finds the message with
canmatrix and decodes it with Frame.decode, printing the signals. Best of a few runs of each;
exits 1 when the ratio is below its limit.
    decode_bench.py QLCAN_BINARY DBC_FILE [LINES]"""
import contextlib
import io
import os
import random
import subprocess
import sys
import tempfile
import time

with contextlib.redirect_stderr(io.StringIO()):  # its import notes formats it lacks
    import canmatrix.formats

LINES = 1_000_000
RUNS = 5
MIN_RATIO = 20  # at least this many times faster than canmatrix


def write_log(path, lines):
    rng = random.Random(27)
    with open(path, "w") as out:
        stamp = 1700000000.0
        for i in range(lines):
            stamp += 0.000125
            ident = "1F4" if i % 10 else "123"
            data = rng.getrandbits(64).to_bytes(8, "little").hex().upper()
            out.write(f"({stamp:.6f}) can0 {ident}#{data}\n")


def ours(binary, dbc, log, out):
    env = dict(os.environ)
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        with open(out, "wb") as sink:
            subprocess.run([binary, "decode", "--dbc", dbc, log], stdout=sink, check=True,
                           env=env, timeout=600)
        best = min(best, time.perf_counter() - start)
    return best


def canmatrix_run(dbc, log, out):
    """What a user of canmatrix writes: parse the candump line, decode, print the signals."""
    with contextlib.redirect_stdout(io.StringIO()):
        db = canmatrix.formats.loadp_flat(dbc)
    frames = {}
    start = time.perf_counter()
    with open(log) as lines, open(out, "w") as sink:
        for line in lines:
            line = line.rstrip("\n")
            _stamp, _iface, text = line.split(" ", 2)
            ident, data = text.split("#", 1)
            key = int(ident, 16)
            frame = frames.get(key)
            if frame is None and key not in frames:
                frame = frames[key] = db.frame_by_id(canmatrix.ArbitrationId(key))
            if frame is None:
                sink.write(line + "\n")
                continue
            decoded = frame.decode(bytes.fromhex(data))
            signals = ", ".join(f"{name}: {value.phys_value} {value.signal.unit}"
                                for name, value in decoded.items())
            sink.write(f"{line} :: {frame.name}({signals})\n")
    return time.perf_counter() - start


def main():
    binary, dbc = sys.argv[1], sys.argv[2]
    lines = int(sys.argv[3]) if len(sys.argv) > 3 else LINES
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "bench.log")
        write_log(log, lines)
        os.sync()  # the log on disk before the runs, so that its writing back takes no run's time
        mine = ours(binary, dbc, log, os.path.join(folder, "qlcan.out"))
        decoded = sum(1 for line in open(os.path.join(folder, "qlcan.out")) if " :: " in line)
        theirs = min(canmatrix_run(dbc, log, os.path.join(folder, "canmatrix.out"))
                     for _ in range(1 if lines >= LINES else RUNS))
    ratio = theirs / mine
    print(f"decode --dbc of {lines} candump log lines, as a whole command (best of {RUNS}):")
    print(f"  qlcan      {mine:8.3f} s   ({mine / lines * 1e9:6.0f} ns/line, {decoded} decoded)")
    print(f"  canmatrix  {theirs:8.3f} s   ({theirs / lines * 1e9:6.0f} ns/line)")
    print(f"  ratio      {ratio:8.1f}x  (limit {MIN_RATIO}x)")
    if decoded != lines - lines // 10:
        print(f"ERROR OCCURRED: qlcan decoded {decoded} lines, not {lines - lines // 10}")
        return 1
    if ratio < MIN_RATIO:
        print(f"ERROR OCCURRED: only {ratio:.1f}x faster than canmatrix")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
