"""Writes the package's .dist-info (metadata and the python-can entry point) into a folder: beside
the source tree, so that python-can finds the `qlcan` interface without installing the package,
and into the Debian package's dist-packages. The version is the library's project version.

Usage: dist_info.py <pyproject.toml> <output folder> <version>
"""

import pathlib
import shutil
import sys
import tomllib


def main() -> None:
    pyproject, out, version = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
    project = tomllib.loads(pyproject.read_text())["project"]
    name = project["name"]
    for stale in out.glob(f"{name}-*.dist-info"):
        shutil.rmtree(stale)
    info = out / f"{name}-{version}.dist-info"
    info.mkdir(parents=True)
    requires = "".join(f"Requires-Dist: {dep}\n" for dep in project.get("dependencies", []))
    (info / "METADATA").write_text(
        f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
        f"Summary: {project['description']}\nRequires-Python: {project['requires-python']}\n"
        + requires
    )
    lines = []
    for group, entries in project.get("entry-points", {}).items():
        lines.append(f"[{group}]")
        lines.extend(f"{entry} = {target}" for entry, target in entries.items())
        lines.append("")
    (info / "entry_points.txt").write_text("\n".join(lines))
    (info / "top_level.txt").write_text(name + "\n")


if __name__ == "__main__":
    main()
