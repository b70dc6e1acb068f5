"""The pytest plugin, run as a suite runs it: pytest in a child process with the plugin,
on tlk-sim or on a device given with --tlk-device."""
from __future__ import annotations

import os

import pytest

import tlkcom.sim

PLUGIN = ("-p", "tlkcom.pytest_plugin", "-p", "no:cacheprovider")


def run(pytester, *args):
    return pytester.runpytest_subprocess(*PLUGIN, *args)


def test_a_failing_test_reports_the_last_log_lines_and_a_passing_one_none(pytester):
    pytester.makepyfile(test_board="""
        def test_fails(tlk_session):
            tlk_session.read(0x20000118, "f32")
            assert tlk_session.read(0x20000114, "f32") == 99.0

        def test_passes(tlk_session):
            tlk_session.read(0x20000100, "u32")
    """)
    result = run(pytester, "--tlk-log-lines", "3")
    result.assert_outcomes(passed=1, failed=1)
    out = result.stdout.str()
    assert out.count("tlkcom log (last lines)") == 1
    section = out.split("tlkcom log (last lines)", 1)[1].splitlines()
    assert "ReadVar" in "\n".join(section[1:4]) and "0x20000114" in "\n".join(section[1:4])
    result = run(pytester, "--tlk-log-lines", "0")
    assert "tlkcom log" not in result.stdout.str()


@pytest.mark.parametrize("scope, shared", [("module", False), ("session", True)])
def test_sessions_per_module_or_run_and_the_recorder_is_stopped_after_each_test(
        pytester, scope, shared):
    body = """
        def test_starts_a_long_recording(tlk_session, tlk_recorder, pids):
            pids.append(tlk_session.sim.pid)
            tlk_recorder.setup([(0x20000100, "u32")], samples=1000, divisor=1000)
            tlk_recorder.start()
            assert tlk_recorder.status() in (2, 3)

        def test_finds_it_stopped(tlk_session):
            assert tlk_session.recorder().status() not in (2, 3)
    """
    pytester.makeconftest("""
        import pytest
        seen = []
        @pytest.fixture
        def pids():
            return seen
        def pytest_sessionfinish(session):
            print("PIDS", len(set(seen)), len(seen))
    """)
    pytester.makepyfile(test_a=body, test_b=body)
    result = run(pytester, "--tlk-scope", scope, "-s")
    result.assert_outcomes(passed=4)
    result.stdout.fnmatch_lines([f"*PIDS {1 if shared else 2} 2*"])


def test_on_a_device_the_hardware_tests_run_and_the_header_names_it(pytester):
    pytester.makepyfile(test_hw="""
        import pytest
        @pytest.mark.tlk_hardware
        def test_needs_the_board(tlk_session, tlk_target):
            assert not tlk_target.simulated and tlk_session.sim is None
            assert tlk_session.info().is_v4
    """)
    with tlkcom.sim.SimProcess("v4") as sim:
        result = run(pytester, "--tlk-device", sim.device, "-rs")
    result.assert_outcomes(passed=1)
    result.stdout.fnmatch_lines([f"tlkcom: serial device {sim.device} at 115200 bit/s*"])
    result = run(pytester, "-rs")
    result.assert_outcomes(skipped=1)
    result.stdout.fnmatch_lines(["*needs a real target (running on tlk-sim)*"])


def test_a_password_file_protects_the_simulated_board_and_unlocks_the_session(pytester):
    secret = pytester.path / "password"
    secret.write_text("open sesame\n")
    secret.chmod(0o600)
    pytester.makepyfile(test_locked="""
        def test_reads(tlk_session):
            assert tlk_session.read("signal.amplitude") == 2.0
    """)
    result = run(pytester, "--tlk-board", "v4-protected", "--tlk-password-file", str(secret))
    result.assert_outcomes(passed=1)
    assert "open sesame" not in result.stdout.str() + result.stderr.str()


@pytest.mark.parametrize("setup, args, message", [
    (None, ["--tlk-device", "/dev/null", "--tlk-connect", "LOOP"], "not both"),
    (0o644, ["--tlk-password-file", "{pw}"], "open to group or others (chmod 600"),
    ("empty", ["--tlk-password-file", "{pw}"], "is empty"),
    (None, ["--tlk-password-file", "{pw}.missing"], "cannot read"),
    (None, ["--tlk-elf", "/nonexistent.elf"], "no file /nonexistent.elf"),
])
def test_bad_options_stop_the_run_before_any_test(pytester, setup, args, message):
    pw = pytester.path / "pw"
    pw.write_text("" if setup == "empty" else "secret\n")
    pw.chmod(setup if isinstance(setup, int) else 0o600)
    pytester.makepyfile(test_x="def test_x(tlk_session): pass")
    result = run(pytester, *[a.format(pw=pw) for a in args])
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    assert message in result.stderr.str()
    assert "secret" not in result.stderr.str()
