#!/usr/bin/env python3
"""Checks that tlk's help, version, man page and bash completion are whole
and agree with each other.

usage: help_and_completion.py TLK TLK_SIM MAN_PAGE COMPLETION
"""
import os
import re
import subprocess
import sys
import tempfile

failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)


def run(*args, env=None):
    return subprocess.run(list(args), capture_output=True, text=True, env=env, timeout=60)


def complete(completion, words, env):
    """The candidates bash completion offers for the last of `words`."""
    script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tlk; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    r = run("bash", "-c", script, "x", completion, *words, env=env)
    return [w for w in r.stdout.split("\n") if w]


def main():
    tlk, sim, man, completion = sys.argv[1:5]
    top = run(tlk, "--help").stdout
    commands = [l.split()[0] for l in top.split("Subcommands:")[1].split("\n\n")[0].splitlines() if l.strip()]
    commands.remove("help")

    # Version: -V and --version, with every transport.
    version = run(tlk, "-V").stdout
    expect(version == run(tlk, "--version").stdout, "-V and --version differ")
    for transport in ("serial line", "TCP", "plug-ins"):
        expect(transport in version, f"--version lacks {transport}: {version}")
    # Boards: every preset of tlk-sim in --board's help.
    boards = re.findall(r"`([a-z0-9-]+)`", run(sim, "--help").stdout.split("--board")[1].split("\n")[0])
    board_help = [l for l in top.splitlines() if "--board" in l][0]
    for board in boards + ["v4-protected"]:
        expect(board in board_help, f"--board help lacks {board}")
    # Usage lines name the tool and the command.
    for name in commands:
        usage = [l for l in run(tlk, name, "--help").stdout.splitlines() if l.startswith("Usage:")]
        expect(usage and usage[0].startswith(f"Usage: tlk {name} "), f"usage line of {name}: {usage}")

    # The man page: one OPTIONS section for the shared options, examples,
    # files and every environment variable.
    page = open(man, encoding="utf-8").read()
    sections = re.findall(r"^\.SH (\S+)", page, re.M)
    for name in ("OPTIONS", "COMMANDS", "EXAMPLES", "ENVIRONMENT", "FILES", "EXIT"):
        expect(sections.count(name) == 1, f"man page: {name} sections: {sections.count(name)}")
    expect(page.count("\\-\\-reply\\-timeout MS") + page.count("--reply-timeout MS") == 1,
           "man page: the shared --reply-timeout is not listed once")
    for name in commands:
        expect(f".SS {name}\n" in page, f"man page lacks the command {name}")
    for var in ("TLK_DEVICE", "TLK_COM", "TLK_ELF", "TLK_PASSWORD", "TLK_SETTINGS_DIR", "TLK_SIM_EXE"):
        expect(f"\\fB{var}" in page, f"man page: ENVIRONMENT lacks {var}")

    # Completion: after every option that takes a value the next words are
    # still understood, values have candidates where there are any, and
    # variable names come from the ELF file in use.
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, PATH=os.path.dirname(tlk) + ":" + os.path.dirname(sim) + ":" + os.environ["PATH"],
                   TLK_SETTINGS_DIR=home, XDG_CONFIG_HOME=home, HOME=home)
        elf = run(sim, "--board", "v4", "--firmware").stdout.strip()
        cases = [
            (["tlk", "read", "--elf", elf, "sig"], "signal.amplitude"),
            (["tlk", "--elf", elf, "read", "-d", "/dev/null", "motor.s"], "motor.speed"),
            (["tlk", "watch", "--sim", "--board", "v4", "active"], "active_signal"),
            (["tlk", "info", "--board", "v4-p"], "v4-protected"),
            (["tlk", "info", "--log", "de"], "detail"),
            (["tlk", "record", "sine", "--trigger-on", "r"], "rising"),
            (["tlk", "--elf", elf, "--reply-timeout", "300", "re"], "read"),
            (["tlk", "record", "sine", "--sim", "--csv", "out.csv", "--plo"], "--plot"),
            (["tlk", "conn", "s"], "save"),
        ]
        for words, wanted in cases:
            got = complete(completion, words, env)
            expect(wanted in got, f"completing {' '.join(words[1:])!r}: {wanted} not in {got[:8]}")
        # A value that is a number or a text gets no option names offered.
        got = complete(completion, ["tlk", "watch", "sine", "--interval", ""], env)
        expect(not any(w.startswith("-") for w in got), f"completing after --interval: {got[:8]}")

    for f in failures:
        print(f)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
