#!/usr/bin/env python3
"""Runs the tlk and tlk-sim example lines of the README against tlk-sim, so
that a README that drifts from the tools fails the suite.

usage: readme_examples.py README BUILD_DIR

The lines: every line of a ```sh block (continuations with a trailing
backslash joined) that starts with `tlk ` or `tlk-sim `, run by bash as it
stands, in a fresh folder where `build/release` leads to BUILD_DIR and the
built tlk and tlk-sim come first on the PATH, with a settings store and a
config folder of their own. The lines of one block run in order (a `conn
save` before its `conn show`); blocks run side by side.

Rules:
- A line that needs hardware is skipped: it names a serial device
  (/dev/tty...), a COM port (COM1), or another machine (--remote, host=,
  pi.local); `tlk conn` lines touch only the settings store and always
  run.
- A tlk-sim that serves a board (no --list, --describe, --firmware,
  --version or --help) runs until it is stopped: it passes when it prints
  its device path, and is then stopped. A `tlk serve` runs the same way:
  it passes when it says it is listening. A line that needs a board server
  someone else runs (a SERVER connect string, --server) is skipped, as
  hardware is.
- A line followed by a comment line that shows an error document
  ("ok":false) must fail with status 1; every other line must succeed.
- The folder holds the files the examples name: image.bin (4 KiB) and pw
  (a password).
"""
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

HARDWARE = re.compile(r"/dev/tty|\bCOM\d|--remote\b|\bhost=|pi\.local|\bSERVER;|--server\b")
SIM_ONE_SHOT = re.compile(r"--list\b|--describe\b|--firmware\b|--version\b|--help\b|\bhelp\b")
TIMEOUT = 60


def blocks(readme):
    """The tlk and tlk-sim lines of each sh block: (line number, text, expects failure)."""
    text = open(readme, encoding="utf-8").read().split("\n")
    found, current, inside, indent = [], [], False, ""
    i = 0
    while i < len(text):
        line = text[i]
        fence = re.match(r"^(\s*)```(\w*)\s*$", line)
        if fence and not inside:
            inside, indent, current = fence.group(2) == "sh", fence.group(1), []
            if not inside:  # another language: skip to its end
                i += 1
                while i < len(text) and not re.match(r"^\s*```\s*$", text[i]):
                    i += 1
            i += 1
            continue
        if fence and inside:
            if current:
                found.append(current)
            inside = False
            i += 1
            continue
        if inside:
            start = i + 1
            command = line[len(indent):] if line.startswith(indent) else line.strip()
            while command.endswith("\\") and i + 1 < len(text):
                i += 1
                command = command[:-1] + " " + text[i].strip()
            following = text[i + 1] if i + 1 < len(text) else ""
            if re.match(r"^(tlk|tlk-sim) ", command.strip()):
                fails = following.strip().startswith("#") and '"ok":false' in following
                current.append((start, command.strip(), fails))
        i += 1
    return found


def run_line(line, env, cwd):
    """'' when the line does what the README says, else what went wrong."""
    number, command, fails = line
    if HARDWARE.search(command) and not command.startswith("tlk conn "):
        return None
    words = command.split()
    serving = words[:2] == ["tlk", "serve"] and not SIM_ONE_SHOT.search(command.split("#")[0])
    if serving or (words[0] == "tlk-sim" and not SIM_ONE_SHOT.search(command.split("#")[0])):
        proc = subprocess.Popen(["bash", "-c", "exec " + command.split("#")[0]], cwd=cwd, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                text=True)
        try:
            first = proc.stdout.readline()
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(TIMEOUT)
        if serving and "listening" not in first:
            return f"README:{number}: {command}\n  did not say it listens: {first!r} {proc.stderr.read()}"
        if not serving and not first.startswith("/dev/"):
            return f"README:{number}: {command}\n  printed no device path: {first!r} {proc.stderr.read()}"
        return ""
    try:
        r = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"README:{number}: {command}\n  did not end within {TIMEOUT} s"
    expected = 1 if fails else 0
    if r.returncode != expected:
        return (f"README:{number}: {command}\n  exit status {r.returncode} (expected {expected})\n"
                f"  stderr: {r.stderr.strip()}")
    return ""


def run_block(block, env, cwd):
    results = []
    for line in block:
        outcome = run_line(line, env, cwd)
        results.append((line, outcome))
        if outcome:  # the lines after it may depend on it
            break
    return results


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    readme, build = sys.argv[1], os.path.abspath(sys.argv[2])
    found = blocks(readme)
    if not found:
        sys.exit(f"{readme}: no tlk example lines found")
    root = tempfile.mkdtemp(prefix="tlk-readme-")
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TLK_DEVICE", "TLK_ELF", "TLK_PASSWORD"))}
        env["PATH"] = f"{build}/tools:{build}/sim:{env.get('PATH', '/usr/bin:/bin')}"
        env["TLK_SIM_EXE"] = f"{build}/sim/tlk-sim"
        env["XDG_CONFIG_HOME"] = os.path.join(root, "config")
        failures, ran, skipped = [], 0, 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            jobs = []
            for n, block in enumerate(found):
                cwd = os.path.join(root, f"block{n}")
                os.makedirs(os.path.join(cwd, "build"))
                os.symlink(build, os.path.join(cwd, "build", "release"))
                with open(os.path.join(cwd, "image.bin"), "wb") as f:
                    f.write(os.urandom(4096))
                with open(os.path.join(cwd, "pw"), "w") as f:
                    f.write("readme-password\n")
                os.chmod(os.path.join(cwd, "pw"), 0o600)
                block_env = dict(env, TLK_SETTINGS_DIR=os.path.join(cwd, "settings"))
                jobs.append(pool.submit(run_block, block, block_env, cwd))
            for job in jobs:
                for line, outcome in job.result():
                    if outcome is None:
                        skipped += 1
                    elif outcome:
                        failures.append(outcome)
                    else:
                        ran += 1
        print(f"{ran} README example lines ran, {skipped} need hardware, {len(failures)} failed")
        for f in failures:
            print(f)
        return 1 if failures else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
