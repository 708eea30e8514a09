"""socketcand's ISO-TP mode of `qlcan serve`: one client talks ISO-TP on 7E0/7E8 while another,
in raw mode on the same bus, plays the ECU frame by frame, so that every frame on the wire and
every element the ISO-TP client gets is checked exactly."""
import re

import pytest

FRAME = re.compile(r"< frame ([0-9A-F]+) \d+\.\d{6} ([0-9A-F]*) >")
PDU = re.compile(r"< pdu \d+\.\d{6} ([0-9A-F]+) >")


def frames_on(peer, count, ident="7E0"):
    """The data of the next `count` frames the peer sees on `ident`, as bytes."""
    got = []

    def take(e):
        m = FRAME.fullmatch(e)
        if m and m.group(1) == ident:
            got.append(bytes.fromhex(m.group(2)))
        return len(got) >= count

    peer.until(take)
    return got


def send_raw(peer, ident, data):
    peer.send(f"< send {ident} {len(data)} " + " ".join(f"{b:02X}" for b in data) + " >")


@pytest.fixture
def pair(serve):
    server = serve()
    tester = server.connect().open(mode="isotpmode")
    ecu = server.connect().open()
    return tester, ecu


def test_single_frames_both_ways_unpadded_unless_asked(pair):
    tester, ecu = pair
    tester.send("< isotpconf 7E0 7E8 0 0 0 >")
    tester.send("< sendpdu 22F190 >")
    assert frames_on(ecu, 1) == [bytes.fromhex("0322F190")]
    send_raw(ecu, "7E8", bytes.fromhex("0462F19041"))
    m = PDU.fullmatch(tester.element())
    assert m and m.group(1) == "62F19041"
    # Padding on transmit (0x004) fills every frame to 8 bytes with TXPAD.
    tester.send("< isotpconf 7E0 7E8 004 0 0 0 AA >")
    tester.send("< sendpdu 3E00 >")
    assert frames_on(ecu, 1) == [bytes.fromhex("023E00AAAAAAAAAA")]


def test_a_long_payload_goes_out_after_flow_control_at_the_ecus_pace(pair):
    tester, ecu = pair
    payload = bytes(range(256)) * 15 + bytes(range(255))  # 4095 bytes, the most
    tester.send("< isotpconf 7E0 7E8 0 0 0 >")
    tester.send("< sendpdu " + payload.hex().upper() + " >")
    first = frames_on(ecu, 1)[0]
    assert first[:2] == bytes([0x1F, 0xFF]) and first[2:] == payload[:6]
    # Block size 8: eight consecutive frames, then the sender waits for the next flow control.
    send_raw(ecu, "7E8", bytes([0x30, 8, 0]))
    block = frames_on(ecu, 8)
    assert [f[0] for f in block] == [0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28]
    ecu.send("< echo >")
    assert ecu.until(lambda e: e == "< echo >")[:-1] == [], "nothing beyond the block"
    send_raw(ecu, "7E8", bytes([0x30, 0, 0]))
    rest = frames_on(ecu, 585 - 8)
    data = first[2:] + b"".join(f[1:] for f in block + rest)
    assert data[:4095] == payload
    assert [f[0] for f in rest[:10]] == [0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x20, 0x21, 0x22]


def test_a_long_answer_is_reassembled_with_our_block_size_and_stmin(pair):
    tester, ecu = pair
    tester.send("< isotpconf 7E0 7E8 0 2 0A >")
    answer = bytes(range(20))
    send_raw(ecu, "7E8", bytes([0x10, 20]) + answer[:6])
    assert frames_on(ecu, 1) == [bytes([0x30, 2, 0x0A])]  # BS 2, STmin 10 ms
    send_raw(ecu, "7E8", bytes([0x21]) + answer[6:13])
    send_raw(ecu, "7E8", bytes([0x22]) + answer[13:20])
    m = PDU.fullmatch(tester.element())
    assert m and bytes.fromhex(m.group(1)) == answer


def test_a_wrong_sequence_number_and_a_missing_flow_control_are_errors(pair):
    tester, ecu = pair
    tester.send("< isotpconf 7E0 7E8 0 0 0 >")
    send_raw(ecu, "7E8", bytes([0x10, 20, 0, 1, 2, 3, 4, 5]))
    frames_on(ecu, 1)
    send_raw(ecu, "7E8", bytes([0x23, 6, 7, 8, 9, 10, 11, 12]))
    error = tester.element()
    assert error.startswith("< error isotp: receiving failed: ") and "sequence" in error, error
    # No flow control for a first frame: the sender gives up after N_Bs (1 s).
    tester.send("< sendpdu " + "11" * 20 + " >")
    frames_on(ecu, 1)
    error = tester.element(timeout=30)
    assert error.startswith("< error isotp: sending failed: ") and "flow control" in error, error
    # The channel goes on: the next payload goes out.
    tester.send("< sendpdu 01 >")
    assert frames_on(ecu, 1) == [bytes([0x01, 0x01])]


def test_extended_addressing_and_listen_only(pair):
    tester, ecu = pair
    # 0x002: an address byte first in every frame, EXT on transmit; 0x200: RXEXT on receive.
    tester.send("< isotpconf 7E0 7E8 202 0 0 0 0 0 F1 10 >")
    tester.send("< sendpdu 1001 >")
    assert frames_on(ecu, 1) == [bytes.fromhex("F1021001")]
    send_raw(ecu, "7E8", bytes.fromhex("10025001"))
    send_raw(ecu, "7E8", bytes.fromhex("F1025001"))  # another address byte: not ours
    send_raw(ecu, "7E8", bytes.fromhex("0522FF"))
    m = PDU.fullmatch(tester.element())
    assert m and m.group(1) == "5001"
    # Listen only (0x001): a first frame is reassembled without a flow control from us.
    tester.send("< isotpconf 7E0 7E8 001 0 0 >")
    send_raw(ecu, "7E8", bytes([0x10, 8, 1, 2, 3, 4, 5, 6]))
    send_raw(ecu, "7E8", bytes([0x21, 7, 8]))
    m = PDU.fullmatch(tester.element())
    assert m and m.group(1) == "0102030405060708"
    ecu.send("< echo >")
    assert not [e for e in ecu.until(lambda e: e == "< echo >") if e.startswith("< frame 7E0")]


@pytest.mark.parametrize("element, error", [
    ("< sendpdu 01 >", "< error isotp: no channel, send isotpconf first >"),
    ("< isotpconf 7E0 7E8 0 0 >", "< error expected isotpconf TX RX FLAGS BS STMIN [WFTMAX TXPAD RXPAD EXT RXEXT] >"),
    ("< isotpconf 7E0 7E8 004 0 0 >", "< error malformed isotpconf: FLAGS ask for TXPAD, which is missing >"),
    ("< isotpconf 7E0 7E8 1000 0 0 >", "< error malformed isotpconf: FLAGS in hex, of the bits 0x001 to 0x800 >"),
    ("< isotpconf 800 7E8 0 0 0 >", "< error malformed isotpconf: bad identifier >"),
    ("< isotpconf 7E0 7E8 0 256 0 >", "< error malformed isotpconf: BS in decimal, 0 to 255 >"),
    ("< sendpdu 123 >", "< error malformed sendpdu: 1 to 4095 bytes as hex pairs >"),
    ("< sendpdu " + "00" * 4096 + " >", "< error malformed sendpdu: 1 to 4095 bytes as hex pairs >"),
    ("< sendpdu 0G >", "< error malformed sendpdu: bad hex digits >"),
    ("< send 123 1 00 >", None),
])
def test_refusals_in_isotp_mode(serve, element, error):
    tester = serve().connect().open(mode="isotpmode")
    tester.send(element)
    if error is None:  # raw frames are no command of this mode
        error = "< error send is not a command of this mode >"
    tester.expect(error)
    tester.send("< echo >")
    tester.expect("< error echo is not a command of this mode >")
