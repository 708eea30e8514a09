"""The package installs offline with pip and Debian's setuptools, builds its receive helper and
registers the interface."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_pip_install_registers_the_python_can_interface(tmp_path):
    # Built from a copy: an in-tree build would leave build/ and egg-info in the source tree. The
    # version comes from the project's CMakeLists.txt, two levels up.
    src = tmp_path / "src" / "bindings" / "python"
    shutil.copytree(SOURCE, src, ignore=shutil.ignore_patterns("tests", "bench", "__pycache__", "build"))
    shutil.copy(os.path.join(SOURCE, "..", "..", "CMakeLists.txt"), tmp_path / "src")
    target = tmp_path / "site"
    pip = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
         "--target", str(target), str(src)],
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert pip.returncode == 0, pip.stdout + pip.stderr

    probe = (
        "import can, qlcan, qlcan.can_bus, os\n"
        "from can.interfaces import BACKENDS\n"
        "print(BACKENDS['qlcan'])\n"
        "print(os.path.dirname(qlcan.__file__))\n"
        "print(os.path.exists(os.path.join(os.path.dirname(qlcan.__file__), 'py.typed')))\n"
        "from importlib import metadata\n"
        "print(metadata.version('qlcan'), qlcan.__version__)\n"
        "from qlcan import _lib\n"
        "print(_lib.load().helper.path)\n"
        "print(qlcan.list_adapters())\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(target)
    out = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True,
                         cwd=tmp_path, timeout=60)
    assert out.returncode == 0, out.stderr
    backend, location, typed, versions, helper, adapters = out.stdout.splitlines()
    assert backend == "('qlcan.can_bus', 'QlcanBus')"
    assert location == str(target / "qlcan")
    assert typed == "True"
    # The package's version is the library's project version, in the metadata and the module.
    version = os.environ["QLCAN_PROJECT_VERSION"]
    assert versions == f"{version} {version}"
    # The helper pip built is the one loaded (before the build tree's beside the library), and
    # it works: the listing goes through its lock.
    assert helper == str(target / "qlcan" / "_qlcanrx.so")
    assert adapters == "['QL000001']"
