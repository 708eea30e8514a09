"""python-can's socketcand interface (Debian's python3-can 4.1) as a real client of
`qlcan serve`, at rates where each element reaches it whole."""
import statistics
import time

import can


def bus(server, channel="qlcan0"):
    return can.Bus(interface="socketcand", channel=channel, host="127.0.0.1", port=server.port)


def received(b, duration):
    got = []
    end = time.monotonic() + duration
    while time.monotonic() < end:
        msg = b.recv(timeout=max(0.0, end - time.monotonic()))
        if msg is not None:
            got.append(msg)
    return got


def test_receives_the_simulated_senders_frames(serve):
    server = serve(QLSIM_SENDER="123#DEADBEEF@10")
    with bus(server) as b:
        got = received(b, 0.3)
    assert len(got) >= 20
    assert {(m.arbitration_id, bytes(m.data)) for m in got} == {(0x123, b"\xde\xad\xbe\xef")}
    assert abs(got[-1].timestamp - time.time()) < 1.0


def test_a_sent_frame_goes_out_on_the_adapter(serve):
    # With the simulated adapter echoing its bus, the frame comes back to its sender from the
    # adapter: the server itself never hands a client its own frame.
    server = serve(QLSIM_ECHO="1")
    with bus(server) as b:
        b.send(can.Message(arbitration_id=0x321, data=[1, 2, 3], is_extended_id=False))
        got = received(b, 0.3)
    assert [(m.arbitration_id, bytes(m.data)) for m in got] == [(0x321, b"\x01\x02\x03")]


def test_two_clients_see_each_others_frames_not_their_own(serve):
    server = serve()
    with bus(server) as a, bus(server) as b:
        a.send(can.Message(arbitration_id=0x1ABCDE, data=[0xAA], is_extended_id=True))
        b.send(can.Message(arbitration_id=0x7FF, data=[], is_extended_id=False))
        at_a = received(a, 0.3)
        at_b = received(b, 0.3)
    assert [(m.arbitration_id, bytes(m.data)) for m in at_b] == [(0x1ABCDE, b"\xaa")]
    assert [(m.arbitration_id, bytes(m.data)) for m in at_a] == [(0x7FF, b"")]


def test_a_cyclic_job_arrives_at_its_interval(serve):
    server = serve()
    with bus(server) as b:
        owner = server.connect().open(mode="bcmmode")
        owner.send("< add 0 20000 456 2 12 34 >")
        got = received(b, 0.6)
        owner.send("< delete 456 >")
    assert 25 <= len(got) <= 31, len(got)
    assert {(m.arbitration_id, bytes(m.data)) for m in got} == {(0x456, b"\x12\x34")}
    gaps = [b.timestamp - a.timestamp for a, b in zip(got, got[1:])]
    assert abs(statistics.mean(gaps) - 0.020) < 0.001
    assert abs(statistics.median(gaps) - 0.020) < 0.001


def test_connects_while_the_bus_is_busy(serve):
    # python-can takes the answer to its rawmode from one read and refuses anything joined to
    # it: the first frames must not arrive with the answer.
    server = serve(QLSIM_SENDER="123#DEADBEEF@1")
    for _ in range(40):
        with bus(server) as b:
            assert b.recv(timeout=1.0).arbitration_id == 0x123
