"""Builds the wheel of the package tlkcom, offline and without build isolation.

usage: make_wheel.py SOURCE_DIR LICENSE STAGE_DIR OUT_DIR LIBRARY...

Copies the package from SOURCE_DIR into STAGE_DIR (so that builds of several
trees never write into the source), records the LIBRARY paths in
tlkcom/_install.py (the library this build made, then where its install
puts it: an installed wheel loads the first that exists), and has the
build front end (Debian's python3-build, setuptools and wheel) write the
wheel into OUT_DIR.
"""
from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path


def main(argv: list) -> int:
    source, license_file, stage, out = (Path(a) for a in argv[:4])
    libraries = argv[4:]
    if stage.exists():
        shutil.rmtree(stage)
    shutil.copytree(source / "tlkcom", stage / "tlkcom",
                    ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "_install.py"))
    for name in ("pyproject.toml", "README.md"):
        shutil.copy2(source / name, stage / name)
    shutil.copy2(license_file, stage / "LICENSE")
    (stage / "tlkcom" / "_install.py").write_text(
        '"""Where the library this package was built with lies (written by its build)."""\n'
        f"LIBRARIES = {libraries!r}\n", encoding="utf-8")
    out.mkdir(parents=True, exist_ok=True)
    for old in out.glob("tlkcom-*.whl"):
        old.unlink()
    done = subprocess.run([sys.executable, "-m", "build", "--wheel", "--no-isolation",
                           "--outdir", str(out), str(stage)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout)
        return done.returncode
    wheels = sorted(out.glob("tlkcom-*.whl"))
    print(f"Python wheel: {wheels[-1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
