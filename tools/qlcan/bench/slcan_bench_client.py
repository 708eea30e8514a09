"""python-can's slcan interface as the measured client of `qlcan slcan`.

Usage: slcan_bench_client.py TERMINAL LATENCY_FRAMES

Prints "ready" once the bus is open, takes LATENCY_FRAMES frames whose 8 data bytes carry the
monotonic-clock nanoseconds of their making and prints "latency N P50_US P99_US"; prints "ready"
again and takes a burst until the bus has been quiet for a second: "throughput N SECONDS".
"""

import sys
import time

import can


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    bus = can.Bus(interface="slcan", channel=path, sleep_after_open=0)
    try:
        # The link comes before the adapter's open: the bridge serves once N is answered.
        if bus.get_serial_number(30) is None:
            raise SystemExit("the bridge does not answer")
        print("ready", flush=True)
        latencies = []
        while len(latencies) < count:
            message = bus.recv(timeout=5)
            if message is None:
                break
            latencies.append(time.monotonic_ns() - int.from_bytes(message.data, "big"))
        if latencies:
            print("latency", len(latencies), percentile(latencies, 0.5) / 1000.0,
                  percentile(latencies, 0.99) / 1000.0, flush=True)
        else:
            print("latency 0 0 0", flush=True)
        print("ready", flush=True)
        received, first, last = 0, None, None
        while True:
            message = bus.recv(timeout=1.0 if received else 10.0)
            if message is None:
                break
            last = time.monotonic()
            first = first or last
            received += 1
        print("throughput", received, (last - first) if received > 1 else 0.0, flush=True)
    finally:
        bus.shutdown()


if __name__ == "__main__":
    main()
