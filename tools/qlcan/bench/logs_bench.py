"""`qlcan convert` of 1,000,000 frames from BLF to candump's log form and back, against
python-can's BLFReader/CanutilsLogWriter and CanutilsLogReader/BLFWriter on the same files in the
same run, each the best of five trials (the machine may be busy). Prints the seconds of each and
the ratios; exits 1 when qlcan is not at least 10 times faster both ways, or when a side did not
carry every frame.
    logs_bench.py QLCAN_TOOL [FRAMES]"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import can

MIN_RATIO = 10
TRIALS = 5
FD_LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]


def source_log(path, count):
    """A candump log of `count` frames: classic data mostly, CAN FD and remote frames among them,
    two channels, both directions."""
    rng = random.Random(1)
    us = 1700000000000000
    with open(path, "w") as out:
        for _ in range(count):
            us += rng.randint(50, 500)
            ext = rng.random() < 0.3
            ident = ("%08X" % rng.randrange(0x20000000)) if ext else ("%03X" % rng.randrange(0x800))
            kind = rng.random()
            if kind < 0.75:
                body = ident + "#" + rng.randbytes(rng.randint(0, 8)).hex().upper()
            elif kind < 0.95:
                body = ident + "##" + str(rng.randrange(4)) + \
                    rng.randbytes(rng.choice(FD_LENGTHS)).hex().upper()
            else:
                body = ident + "#R"
            out.write("(%d.%06d) can%d %s%s\n" % (us // 1000000, us % 1000000, rng.randrange(2),
                                                 body, " T" if rng.random() < 0.5 else ""))


def timed(action):
    best = float("inf")
    for _ in range(TRIALS):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def lines(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def main():
    tool = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    work = tempfile.mkdtemp(prefix="qlcan-logs-bench-")
    try:
        log = os.path.join(work, "source.log")
        blf = os.path.join(work, "frames.blf")
        source_log(log, count)
        subprocess.run([tool, "convert", log, blf], check=True)  # the BLF both sides read

        def run(*args):
            subprocess.run([tool, "convert", *args], check=True)

        q_log, q_blf = os.path.join(work, "q.log"), os.path.join(work, "q.blf")
        q_to_log = timed(lambda: run(blf, q_log))
        q_to_blf = timed(lambda: run(q_log, q_blf))

        p_log, p_blf = os.path.join(work, "p.log"), os.path.join(work, "p.blf")

        def python_to_log():
            writer = can.CanutilsLogWriter(p_log)
            for message in can.BLFReader(blf):
                writer.on_message_received(message)
            writer.stop()

        def python_to_blf():
            writer = can.BLFWriter(p_blf)
            for message in can.CanutilsLogReader(q_log):
                writer.on_message_received(message)
            writer.stop()

        p_to_log = timed(python_to_log)
        p_to_blf = timed(python_to_blf)
        carried = {"qlcan BLF->log": lines(q_log), "python-can BLF->log": lines(p_log),
                   "python-can log->BLF": sum(1 for _ in can.BLFReader(p_blf))}
        back = os.path.join(work, "back.log")
        run(q_blf, back)
        carried["qlcan log->BLF"] = lines(back)
    finally:
        shutil.rmtree(work)
    print(f"convert {count} frames   qlcan        python-can 4.1   ratio")
    ratios = []
    for name, ours, theirs in (("BLF -> candump log", q_to_log, p_to_log),
                               ("candump log -> BLF", q_to_blf, p_to_blf)):
        ratios.append(theirs / ours)
        print(f"  {name:20s} {ours:8.3f} s   {theirs:8.3f} s   {theirs / ours:6.1f}x")
    failed = [f"{name}: {n} of {count} frames" for name, n in carried.items() if n != count]
    if failed:
        sys.exit("logs_bench: frames lost: " + "; ".join(failed))
    if min(ratios) < MIN_RATIO:
        sys.exit(f"logs_bench: qlcan convert is less than {MIN_RATIO}x faster than python-can")


if __name__ == "__main__":
    main()
