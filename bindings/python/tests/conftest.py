"""Fixtures: the qlcan library loaded against the simulator, a fresh simulator per test.

Run with LD_LIBRARY_PATH holding the simulator (build/sim) and QLCAN_LIBRARY naming the built
libqlcan.so.1; ctest sets both (bindings/python/CMakeLists.txt).
"""

from __future__ import annotations

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import qlcan  # noqa: E402
from qlcan import adapter as adapter_module  # noqa: E402
from simctl import Sim  # noqa: E402

SERIAL = "QL000001"


@pytest.fixture(scope="session")
def sim() -> Sim:
    qlcan.load_library()  # first, so that the simulator opened next is the library's own copy
    return Sim()


@pytest.fixture(autouse=True)
def fresh_sim(sim: Sim):
    sim.reset()
    yield sim
    leftover = adapter_module._open_adapter
    if leftover is not None:
        leftover.close()


@pytest.fixture
def echo(sim: Sim) -> Sim:
    """Another node on the bus repeating every frame the adapter sends (off by default)."""
    sim.loopback(0, 1)
    return sim


@pytest.fixture
def adapter(sim: Sim):
    with qlcan.Adapter(SERIAL) as ad:
        ad.init(0, 0)
        yield ad
