"""python-can's socketcand interface (Debian's python3-can 4.1) as a real client of
`qlcan serve`, at rates where each element reaches it whole."""
import statistics
import time

import can


def bus(server, channel="qlcan0"):
    return can.Bus(interface="socketcand", channel=channel, host="127.0.0.1", port=server.port)


def received(b, count, timeout=10.0):
    """The next `count` messages; a loaded machine makes them late, never fewer."""
    got = []
    end = time.monotonic() + timeout
    while len(got) < count:
        left = end - time.monotonic()
        assert left > 0, f"{len(got)} of {count} messages in {timeout} s"
        msg = b.recv(timeout=left)
        if msg is not None:
            got.append(msg)
    return got


def pair(msg):
    return msg.arbitration_id, bytes(msg.data)


def test_receives_the_simulated_senders_frames(serve):
    server = serve(QLSIM_SENDER="123#DEADBEEF@10")
    start = time.time()
    with bus(server) as b:
        got = received(b, 20)
    assert {pair(m) for m in got} == {(0x123, b"\xde\xad\xbe\xef")}
    assert start - 1.0 <= got[0].timestamp and got[-1].timestamp <= time.time()


def test_a_sent_frame_goes_out_on_the_adapter(serve):
    # With the simulated adapter echoing its bus, the frame comes back to its sender from the
    # adapter: the server itself never hands a client its own frame.
    server = serve(QLSIM_ECHO="1")
    with bus(server) as b:
        b.send(can.Message(arbitration_id=0x321, data=[1, 2, 3], is_extended_id=False))
        assert [pair(m) for m in received(b, 1)] == [(0x321, b"\x01\x02\x03")]
        assert b.recv(timeout=0.3) is None


def test_two_clients_see_each_others_frames_not_their_own(serve):
    server = serve()
    # Each sends once the other's frame has come: its own, had it come back, would come first.
    with bus(server) as a, bus(server) as b:
        a.send(can.Message(arbitration_id=0x1ABCDE, data=[0xAA], is_extended_id=True))
        assert [pair(m) for m in received(b, 1)] == [(0x1ABCDE, b"\xaa")]
        b.send(can.Message(arbitration_id=0x7FF, data=[], is_extended_id=False))
        assert [pair(m) for m in received(a, 1)] == [(0x7FF, b"")]
        a.send(can.Message(arbitration_id=0x100, data=[], is_extended_id=False))
        assert [pair(m) for m in received(b, 1)] == [(0x100, b"")]


def test_a_cyclic_job_arrives_at_its_interval(serve):
    server = serve()
    with bus(server) as b:
        owner = server.connect().open(mode="bcmmode")
        start = time.monotonic()
        owner.send("< add 0 20000 456 2 12 34 >")
        got = received(b, 25)
        # The first goes out at once, each next one a period later at the soonest.
        assert time.monotonic() - start >= 0.48
        owner.send("< delete 456 >")
    assert {pair(m) for m in got} == {(0x456, b"\x12\x34")}
    # A busy server skips the periods it missed: most gaps, not all, are one period.
    gaps = [b.timestamp - a.timestamp for a, b in zip(got, got[1:])]
    assert abs(statistics.median(gaps) - 0.020) < 0.002


def test_connects_while_the_bus_is_busy(serve):
    # python-can takes the answer to its rawmode from one read and refuses anything joined to
    # it: the first frames must not arrive with the answer.
    server = serve(QLSIM_SENDER="123#DEADBEEF@1")
    for _ in range(40):
        with bus(server) as b:
            assert b.recv(timeout=10.0).arbitration_id == 0x123
