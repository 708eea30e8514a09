"""The package's version is the library's: the project version in the top-level CMakeLists.txt of
the qlcan source tree, or, in an unpacked source distribution, the one its PKG-INFO records."""

import pathlib
import re

from setuptools import setup

HERE = pathlib.Path(__file__).resolve().parent


def project_version() -> str:
    cmake = HERE.parent.parent / "CMakeLists.txt"
    if cmake.is_file():
        found = re.search(r"^project\(qlcan\s+VERSION\s+([0-9.]+)", cmake.read_text(), re.M)
        if found:
            return found.group(1)
    pkg_info = HERE / "PKG-INFO"
    if pkg_info.is_file():
        found = re.search(r"^Version:\s*(\S+)", pkg_info.read_text(), re.M)
        if found:
            return found.group(1)
    raise SystemExit(f"qlcan: no project version in {cmake} (build from the qlcan source tree)")


setup(version=project_version())
