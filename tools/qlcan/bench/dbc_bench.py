"""Decoding speed of the tools' DBC module against canmatrix's Frame.decode, on the same frames in
the same run: qlcan_dbc_bench (Google Benchmark, best of its repetitions) and canmatrix (best of as
many trials). Prints both and the ratio; exits 1 when a limit is clearly broken.
    dbc_bench.py BENCH_BINARY DBC_FILE"""
import contextlib
import io
import json
import subprocess
import sys
import time

with contextlib.redirect_stderr(io.StringIO()):  # its import notes formats it lacks
    import canmatrix.formats

FRAMES = 4096
REPETITIONS = 5
MIN_RATIO = 100  # at least this many times faster than canmatrix
MAX_NS = 200     # per frame


def frames():
    """The frames of dbc_bench.cpp: xorshift64, little-endian bytes of each value."""
    state, mask, out = 0x9E3779B97F4A7C15, (1 << 64) - 1, []
    for _ in range(FRAMES):
        state ^= (state << 13) & mask
        state ^= state >> 7
        state ^= (state << 17) & mask
        out.append(state.to_bytes(8, "little"))
    return out


def ours(binary):
    result = subprocess.run([binary, f"--benchmark_repetitions={REPETITIONS}",
                             "--benchmark_format=json"], capture_output=True, text=True,
                            check=True, timeout=600)
    runs = [b for b in json.loads(result.stdout)["benchmarks"]
            if b.get("run_type") == "iteration"]
    errors = [b["error_message"] for b in runs if b.get("error_occurred")]
    if errors:
        sys.exit(f"dbc_bench: {errors[0]}")
    return min(b["time_per_frame"] for b in runs) * 1e9


def canmatrix_ns(path):
    with contextlib.redirect_stdout(io.StringIO()):
        db = canmatrix.formats.loadp_flat(path)
    frame = db.frame_by_id(canmatrix.ArbitrationId(500))
    data = frames()
    assert len(frame.decode(data[0])) == 10
    best = float("inf")
    for _ in range(REPETITIONS):
        start = time.perf_counter()
        for d in data:
            frame.decode(d)
        best = min(best, time.perf_counter() - start)
    return best / FRAMES * 1e9


def main():
    binary, path = sys.argv[1], sys.argv[2]
    mine = ours(binary)
    theirs = canmatrix_ns(path)
    ratio = theirs / mine
    print(f"DBC decode, 8-byte message of 10 signals ({FRAMES} frames, best of {REPETITIONS}):")
    print(f"  qlcan      {mine:10.1f} ns/frame   (limit {MAX_NS})")
    print(f"  canmatrix  {theirs:10.1f} ns/frame")
    print(f"  ratio      {ratio:10.0f}x          (limit {MIN_RATIO}x)")
    broken = []
    if ratio < MIN_RATIO:
        broken.append(f"only {ratio:.0f}x faster than canmatrix")
    if mine > MAX_NS:
        broken.append(f"{mine:.0f} ns per frame")
    if broken:
        print("ERROR OCCURRED: " + "; ".join(broken))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
