"""python-can's slcan interface as the client of `qlcan slcan`.

Usage: slcan_client.py TERMINAL CYCLES

Opens the bus at 500 kbit/s, asks version and serial number, then CYCLES times sends a frame of
every data length with a standard and with an extended identifier, takes in as many frames
(the adapter hands the sent frames back) and changes the bit rate (C, S5, O). Prints one line per
fact for the test to compare: "version H S", "serial XXXX", "rx CYCLE ID std|ext DLC DATA".
"""

import sys

import can


def frames():
    out = []
    for extended in (False, True):
        for dlc in range(9):
            ident = 0x1ABCDE00 + dlc if extended else 0x7F0 + dlc
            data = bytes((0x11 * (i + 1) + dlc) & 0xFF for i in range(dlc))
            out.append(can.Message(arbitration_id=ident, is_extended_id=extended, data=data))
    return out


def main():
    path, cycles = sys.argv[1], int(sys.argv[2])
    bus = can.Bus(interface="slcan", channel=path, bitrate=500000, sleep_after_open=0)
    try:
        hardware, software = bus.get_version(3)
        print("version", hardware, software, flush=True)
        print("serial", bus.get_serial_number(3), flush=True)
        for cycle in range(cycles):
            sent = frames()
            for message in sent:
                bus.send(message)
            for _ in sent:
                message = bus.recv(timeout=5)
                if message is None:
                    print("timeout", cycle, flush=True)
                    break
                print("rx", cycle, "%X" % message.arbitration_id,
                      "ext" if message.is_extended_id else "std", message.dlc,
                      message.data.hex().upper() or "-", flush=True)
            bus.set_bitrate(250000)
    finally:
        bus.shutdown()
    print("done", flush=True)


if __name__ == "__main__":
    main()
