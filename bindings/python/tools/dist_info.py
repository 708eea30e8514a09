"""Writes a .dist-info for the source tree, so that python-can finds the `qlcan` interface
without installing the package: put the output folder and bindings/python on PYTHONPATH.

Usage: dist_info.py <pyproject.toml> <output folder>
"""

import pathlib
import sys
import tomllib


def main() -> None:
    pyproject, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    project = tomllib.loads(pyproject.read_text())["project"]
    info = out / f"{project['name']}-{project['version']}.dist-info"
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(
        f"Metadata-Version: 2.1\nName: {project['name']}\nVersion: {project['version']}\n"
        f"Summary: {project['description']}\n"
    )
    lines = []
    for group, entries in project.get("entry-points", {}).items():
        lines.append(f"[{group}]")
        lines.extend(f"{name} = {target}" for name, target in entries.items())
        lines.append("")
    (info / "entry_points.txt").write_text("\n".join(lines))
    (info / "top_level.txt").write_text(project["name"] + "\n")


if __name__ == "__main__":
    main()
