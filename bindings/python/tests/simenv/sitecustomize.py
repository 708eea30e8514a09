"""Starts a periodic sender on the simulated adapter in a process the tests launch, before the
program under test runs (the simulator takes no sender from its environment).

QLCAN_TEST_SIM_SENDER="<hex id>#<hex data>@<period ms>[*<count>]", e.g. "18FF0001#CAFE@10".
Only the processes started with this folder on PYTHONPATH import it.
"""

import os

_spec = os.environ.get("QLCAN_TEST_SIM_SENDER")
if _spec:
    import ctypes

    _frame, _, _timing = _spec.partition("@")
    _id, _, _hex = _frame.partition("#")
    _period, _, _count = _timing.partition("*")
    _data = bytes.fromhex(_hex)
    _sim = ctypes.CDLL("libftd2xx.so")
    _sim.qlsim_sender.argtypes = [
        ctypes.c_int,
        ctypes.c_uint32,
        ctypes.c_uint8,
        ctypes.POINTER(ctypes.c_uint8),
        ctypes.c_uint32,
        ctypes.c_uint32,
    ]
    _buf = (ctypes.c_uint8 * 8)(*_data.ljust(8, b"\0"))
    if _sim.qlsim_sender(0, int(_id, 16), len(_data), _buf, int(_period), int(_count or 0)) != 0:
        raise SystemExit("qlsim_sender refused " + _spec)
