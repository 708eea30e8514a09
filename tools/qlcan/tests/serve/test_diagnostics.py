"""`qlcan uds` and `qlcan isotp` through a running `qlcan serve`: one simulated ECU serves every
call, so a session one call opens holds for the next; two ISO-TP clients of the server talk to
each other with flow control; a dump beside them reassembles and decodes the exchange."""
import json
import os
import signal
import subprocess
import threading
import time

from conftest import TOOL

TIMING = ["--p2", "5000", "--p2-star", "20000"]


def run(args, timeout=60):
    env = dict(os.environ)
    for name in ("QLSIM_SENDER", "QLSIM_ECHO", "QLSIM_ECU"):
        env.pop(name, None)
    return subprocess.run([TOOL, *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def test_a_session_holds_from_one_uds_call_to_the_next(serve):
    server = serve(QLSIM_ECU="1")
    at = ["--server", f"127.0.0.1:{server.port}"]
    session = run(["uds", *at, *TIMING, "session", "3"])
    assert session.returncode == 0, session.stderr
    assert session.stdout == "DiagnosticSessionControl response 03 00 32 01 F4\n"
    active = run(["uds", *at, *TIMING, "read-did", "F186"])
    assert active.stdout == "F186 active diagnostic session: 03\n", active.stderr
    write = run(["uds", *at, *TIMING, "write-did", "F198", "5345525645"])
    assert write.returncode == 0, write.stderr
    read = run(["uds", *at, *TIMING, "--json", "read-did", "F198", "F190"])
    assert read.returncode == 0, read.stderr
    dids = json.loads(read.stdout)["uds"]["dids"]
    assert [(d["did"], d["ascii"]) for d in dids] == [("F198", "SERVE"),
                                                       ("F190", "QLSIM000000000001")]
    # Segmented both ways through the server, and "response pending" before a slow answer.
    big = run(["uds", *at, *TIMING, "--json", "read-did", "0200"])
    assert len(json.loads(big.stdout)["uds"]["dids"][0]["data"]) == 600, big.stderr
    slow = run(["uds", *at, *TIMING, "--json", "routine", "start", "FF00"])
    assert json.loads(slow.stdout)["pending"] == 1, slow.stderr
    negative = run(["uds", *at, *TIMING, "read-did", "4242"])
    assert negative.returncode == 1
    assert negative.stderr == ("qlcan: negative response to ReadDataByIdentifier: "
                               "requestOutOfRange (0x31)\n")


def test_two_isotp_clients_of_the_server_and_a_dump_beside_them(serve):
    server = serve()
    at = ["--server", f"127.0.0.1:{server.port}"]
    env = dict(os.environ)
    env.pop("QLSIM_ECU", None)
    dump = subprocess.Popen([TOOL, "--json", "isotp", "dump", *at], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen = []
    threading.Thread(target=lambda: seen.extend(json.loads(line) for line in dump.stdout),
                     daemon=True).start()
    recv = None
    try:
        # A barrier: single frames on another pair until the dump shows one.
        end = time.monotonic() + 30
        while not seen and time.monotonic() < end:
            probe = run(["isotp", "send", *at, "--tx", "7E2", "--rx", "7EA", "3E 00"])
            assert probe.returncode == 0, probe.stderr
            time.sleep(0.2)
        assert seen and seen[0]["from"] == "7E2" and seen[0]["uds"]["service"] == "TesterPresent"

        recv = subprocess.Popen([TOOL, "isotp", "recv", *at, "--tx", "7E9", "--rx", "7E1",
                                 "-n", "1", "--block-size", "2", "--stmin", "1"],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        payload = " ".join(f"{i:02X}" for i in range(40))
        # Until the receiver is connected a transfer gets no flow control: it is sent again.
        end = time.monotonic() + 30
        while time.monotonic() < end:
            send = run(["isotp", "send", *at, "--tx", "7E1", "--rx", "7E9", "--n-bs", "300",
                        payload])
            if send.returncode == 0:
                break
            assert "N_Bs time-out" in send.stderr, send.stderr
        assert send.returncode == 0, send.stderr
        out, err = recv.communicate(timeout=30)
        assert recv.returncode == 0, err
        assert out == payload + " \n"
        # The dump saw the transfer whole, and the receiver's flow controls did not break it.
        end = time.monotonic() + 10
        data = payload.replace(" ", "")
        while time.monotonic() < end and not any(m.get("data") == data for m in seen):
            time.sleep(0.05)
        whole = [m for m in seen if m.get("data") == data]
        assert whole and whole[-1]["from"] == "7E1" and whole[-1]["to"] == "7E9", seen
    finally:
        if recv is not None and recv.poll() is None:
            recv.kill()
        dump.send_signal(signal.SIGINT)
        dump.wait(timeout=30)
    assert dump.returncode == 0, dump.stderr.read()
