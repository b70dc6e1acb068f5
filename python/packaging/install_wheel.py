"""Installs the wheel of tlkcom for cmake --install: the package with its metadata
(so that importlib.metadata and the pytest plugin's entry point find it) into
this interpreter's site directory under the prefix.

usage: install_wheel.py WHEEL PREFIX LIBRARY [SITE_DIR]

SITE_DIR (relative to PREFIX) overrides the choice: else the first directory
of this interpreter's sys.path that lies in PREFIX and is a site directory
(/usr/local/lib/python3.X/dist-packages on Debian for /usr/local), else the
prefix's site-packages by the interpreter's layout, in which case the output
says that PYTHONPATH must name it. The package's recorded library becomes
LIBRARY (the installed one). DESTDIR, when set, is put before every path
written, not before the recorded one.
"""
from __future__ import annotations

import base64
import csv
import hashlib
import io
import os
import shutil
import sys
import sysconfig
import zipfile
from pathlib import Path


def site_dir(prefix: Path, given: str) -> "tuple[Path, bool]":
    """The site directory under `prefix` and whether this interpreter searches it."""
    if given:
        path = prefix / given
        return path, str(path) in sys.path
    for entry in sys.path:
        p = Path(entry)
        if entry and p.name in ("site-packages", "dist-packages") and prefix in p.parents:
            return p, True
    path = Path(sysconfig.get_path("purelib", "posix_prefix",
                                   vars={"base": str(prefix), "platbase": str(prefix)}))
    return path, False


def digest(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def main(argv: list) -> int:
    wheel, prefix, library = Path(argv[0]), Path(argv[1]), argv[2]
    target, searched = site_dir(prefix, argv[3] if len(argv) > 3 else "")
    root = Path(os.environ["DESTDIR"] + str(target)) if os.environ.get("DESTDIR") else target
    root.mkdir(parents=True, exist_ok=True)
    for old in list(root.glob("tlkcom-*.dist-info")) + [root / "tlkcom"]:
        if old.is_dir():
            shutil.rmtree(old)
    install_py = ('"""Where the library installed with this package lies (written by cmake'
                  ' --install)."""\n' f"LIBRARIES = {[library]!r}\n").encode()
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
        z.extractall(root)
    dist_info = next(n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info"))
    (root / "tlkcom" / "_install.py").write_bytes(install_py)
    (root / dist_info / "INSTALLER").write_text("cmake\n")
    rows = []
    for name in names + [f"{dist_info}/INSTALLER"]:
        if name.endswith("/RECORD"):
            continue
        data = (root / name).read_bytes()
        rows.append((name, digest(data), str(len(data))))
    rows.append((f"{dist_info}/RECORD", "", ""))
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows(rows)
    (root / dist_info / "RECORD").write_text(text.getvalue())
    print(f"-- Installed the Python package tlkcom into {target}")
    if not searched:
        print(f"-- {sys.executable} does not search {target}: set PYTHONPATH={target}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
