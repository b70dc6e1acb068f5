"""pytest plugin for suites that test firmware through tlkcom (hardware in the loop).

Installed with the package (entry point ``pytest11``), so a suite needs no
fixtures of its own::

    def test_amplitude(tlk_session):
        tlk_session.write("signal.amplitude", 2.0)
        assert tlk_session.read("signal.amplitude") == 2.0

    @pytest.mark.tlk_hardware
    def test_on_the_bench(tlk_session): ...       # skipped on tlk-sim

Options: ``--tlk-device /dev/ttyUSB0`` (``--tlk-baud``) or ``--tlk-connect
STRING`` name the target; without either the tests run on tlk-sim's
``--tlk-board`` (v4). ``--tlk-elf`` attaches the firmware's ELF file (on
tlk-sim its own firmware by default). ``--tlk-password-file`` names a file
whose first line is the password of ``--tlk-auth-level`` (the file must not
be readable by group or others; on tlk-sim it also protects the board).
``--tlk-scope session`` shares one session between all modules instead of
one per module.

Fixtures: ``tlk_session`` (a :class:`tlkcom.Session`), ``tlk_symbols`` (its
:class:`tlkcom.symbols.Symbols`), ``tlk_recorder`` (recorder 0, stopped after
each test) and ``tlk_target`` (what the options chose). A failing test that
used the session gets the last lines of the communication log in its report
(``--tlk-log-lines``, 0 for none); the plugin switches the log on and reads
it, so tests should not read ``tlkcom.log`` themselves.
"""
from __future__ import annotations

import collections
import os
import stat
from typing import TYPE_CHECKING, Any, Deque, Generator, Iterator, Literal, Optional

import pytest

import tlkcom

if TYPE_CHECKING:
    from .sampling import Recorder
    from .session import Session
    from .symbols import Symbols

_LOG_CAPACITY = 256 * 1024


class TlkTarget:
    """What the command line chose: a serial device, a connect string or a tlk-sim board."""

    def __init__(self, config: pytest.Config) -> None:
        opt = config.getoption
        self.device: Optional[str] = opt("tlk_device")
        self.connect: Optional[str] = opt("tlk_connect")
        self.baud: int = opt("tlk_baud")
        self.board: str = opt("tlk_board")
        self.elf: Optional[str] = opt("tlk_elf")
        self.password_file: Optional[str] = opt("tlk_password_file")
        self.auth_level: int = opt("tlk_auth_level")
        self.log_lines: int = opt("tlk_log_lines")
        if self.device and self.connect:
            raise pytest.UsageError("give --tlk-device or --tlk-connect, not both")
        if self.elf is not None and not os.path.isfile(self.elf):
            raise pytest.UsageError(f"--tlk-elf: no file {self.elf}")
        if self.log_lines < 0:
            raise pytest.UsageError("--tlk-log-lines must be 0 or more")
        if self.password_file is not None:
            self._password()  # a bad file stops the run before any test
        self.log: Deque[str] = collections.deque(maxlen=max(self.log_lines, 1))
        self.logging = False

    @property
    def simulated(self) -> bool:
        """True when the tests run on tlk-sim (no device and no connect string given)."""
        return not self.device and not self.connect

    def describe(self) -> str:
        """The target in words, for the report header."""
        if self.device:
            return f"serial device {self.device} at {self.baud} bit/s"
        if self.connect:
            return f"connect string {self.connect!r}"
        return f"tlk-sim board {self.board}"

    def _password(self) -> bytes:
        path = self.password_file
        assert path is not None
        try:
            st = os.stat(path)
            with open(path, "rb") as f:
                first = f.readline()
        except OSError as e:
            raise pytest.UsageError(f"--tlk-password-file: cannot read {path}: {e.strerror}") from None
        if st.st_mode & (stat.S_IRWXG | stat.S_IRWXO):
            raise pytest.UsageError(f"--tlk-password-file: {path} is open to group or others"
                                    f" (chmod 600 {path})")
        password = first.rstrip(b"\r\n")
        if not password:
            raise pytest.UsageError(f"--tlk-password-file: the first line of {path} is empty")
        return password

    def open(self) -> Session:
        """Opens a session on the target, attaches the ELF file and authenticates."""
        if self.device:
            s = tlkcom.open_serial(self.device, self.baud)
        elif self.connect:
            s = tlkcom.open(self.connect)
        else:
            args = ["--password-file", self.password_file] if self.password_file else []
            s = tlkcom.open_sim(board=self.board, args=args)
        try:
            if self.password_file:
                s.authenticate(self._password(), self.auth_level)
            elf = self.elf
            if elf is None and s.sim is not None:
                elf = s.sim.firmware
            if elf is not None:
                s.symbols(elf)
            s.info()  # a target that does not answer fails here, in the fixture
        except BaseException:
            s.close()
            raise
        return s

    def start_log(self) -> None:
        if self.log_lines and not self.logging:
            tlkcom.log.enable(_LOG_CAPACITY)
            tlkcom.log.set_verbosity(tlkcom.log.NORMAL)
            self.logging = True

    def drain_log(self) -> None:
        if self.logging:
            self.log.extend(tlkcom.log.lines())


_TARGET = pytest.StashKey[TlkTarget]()


def pytest_addoption(parser: pytest.Parser) -> None:
    g = parser.getgroup("tlkcom", "tlkcom target")
    g.addoption("--tlk-device", metavar="PATH",
                help="serial device of the target (default: run on tlk-sim)")
    g.addoption("--tlk-baud", type=int, default=115200, metavar="BAUD",
                help="line speed of --tlk-device (115200)")
    g.addoption("--tlk-connect", metavar="STRING",
                help="connect string or stored connection name of the target")
    g.addoption("--tlk-board", default="v4", metavar="NAME",
                help="tlk-sim board when no target is given (v4)")
    g.addoption("--tlk-elf", metavar="FILE",
                help="the firmware's ELF file, for variables by name (tlk-sim: its own)")
    g.addoption("--tlk-password-file", metavar="FILE",
                help="authenticate with the password in FILE's first line (mode 600)")
    g.addoption("--tlk-auth-level", type=int, default=1, metavar="N",
                help="access level to authenticate for (1)")
    g.addoption("--tlk-scope", choices=("module", "session"), default="module",
                help="one session per test module (default) or for the whole run")
    g.addoption("--tlk-log-lines", type=int, default=20, metavar="N",
                help="communication log lines in the report of a failing test (20)")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "tlk_hardware: the test needs a real target; skipped on tlk-sim")
    config.stash[_TARGET] = TlkTarget(config)


def pytest_report_header(config: pytest.Config) -> str:
    return f"tlkcom: {config.stash[_TARGET].describe()}, library {tlkcom.library_path()}"


def pytest_runtest_setup(item: pytest.Item) -> None:
    if item.get_closest_marker("tlk_hardware") and item.config.stash[_TARGET].simulated:
        pytest.skip("needs a real target (running on tlk-sim)")


@pytest.hookimpl(hookwrapper=True)  # type: ignore[misc]
def pytest_runtest_makereport(item: pytest.Item,
                              call: pytest.CallInfo[None]) -> Generator[None, Any, None]:
    outcome = yield
    report: pytest.TestReport = outcome.get_result()
    target = item.config.stash[_TARGET]
    target.drain_log()
    if report.failed and target.log_lines and "tlk_session" in getattr(item, "fixturenames", ()):
        tail = list(target.log)[-target.log_lines:]
        report.sections.append(("tlkcom log (last lines)",
                                "\n".join(tail) if tail else "(the log is empty)"))


def _session_scope(fixture_name: str, config: pytest.Config) -> "Literal['module', 'session']":
    return "session" if config.getoption("tlk_scope") == "session" else "module"


@pytest.fixture(scope="session")
def tlk_target(pytestconfig: pytest.Config) -> TlkTarget:
    """What the command line chose (``.simulated``, ``.device``, ``.board``, ...)."""
    return pytestconfig.stash[_TARGET]


@pytest.fixture(scope=_session_scope)
def tlk_session(tlk_target: TlkTarget) -> Iterator[Session]:
    """A session on the target, per module (or per run with ``--tlk-scope session``)."""
    tlk_target.start_log()
    with tlk_target.open() as s:
        yield s


@pytest.fixture
def tlk_symbols(tlk_session: Session) -> Symbols:
    """The variables of the firmware's ELF file; skips the test when none is attached."""
    from .symbols import SymbolError
    try:
        return tlk_session.symbols()
    except SymbolError:
        pytest.skip("no ELF file: give --tlk-elf")


@pytest.fixture
def tlk_recorder(tlk_session: Session) -> Iterator[Recorder]:
    """Recorder 0 of the session, stopped when the test ends."""
    rec = tlk_session.recorder(0)
    yield rec
    if not tlk_session.closed:
        rec.stop()
