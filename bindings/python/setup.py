"""The package's version is the library's: the project version in the top-level CMakeLists.txt of
the qlcan source tree, or, in an unpacked source distribution, the one its PKG-INFO records.

The receive helper (src/qlcanrx.c) is a plain C library that the package loads with ctypes, not
an extension module: it is compiled as one only to use the build machinery, and named as the
package looks for it (qlcan/_qlcanrx.so, qlcan/qlcanrx.dll)."""

import pathlib
import re
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
WINDOWS = sys.platform == "win32"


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


class BuildHelper(build_ext):
    """Builds the helper under the plain file name the package loads, exporting its own
    functions only (no module entry point: it is never imported)."""

    def get_ext_filename(self, fullname: str) -> str:
        # Called with the dotted name, or with its last part only.
        folder = fullname.rpartition(".")[0].replace(".", "/")
        name = "qlcanrx.dll" if WINDOWS else "_qlcanrx.so"
        return f"{folder}/{name}" if folder else name

    def get_export_symbols(self, ext: Extension) -> list:
        return ext.export_symbols

    def get_libraries(self, ext: Extension) -> list:
        return ext.libraries  # no Python library: the helper does not use Python's API


helper = Extension(
    "qlcan._qlcanrx",
    sources=["src/qlcanrx.c"],
    libraries=["ws2_32"] if WINDOWS else ["pthread"],
    extra_compile_args=[] if WINDOWS else ["-fvisibility=hidden"],
)

setup(version=project_version(), ext_modules=[helper], cmdclass={"build_ext": BuildHelper})
