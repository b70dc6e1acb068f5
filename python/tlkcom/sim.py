"""Starting and stopping tlk-sim, the virtual target, for tests and notebooks.

tlk-sim serves a board on a new pseudo-terminal and prints the device path
alone on its first line of standard output. A :class:`SimProcess` starts it,
reads that line and stops it again (SIGTERM, then SIGKILL when it does not
end within two seconds). A process left running is stopped when the object
is collected or the interpreter exits. One object may be used from one
thread at a time.
"""
from __future__ import annotations

import os
import weakref

TYPE_CHECKING = False  # typing is imported by type checkers only: it slows the import down
if TYPE_CHECKING:
    import subprocess
    from typing import IO, Any, Dict, List, Optional, Sequence

BOARDS = ("legacy16", "legacy32", "v4", "v4-be")  #: the boards tlk-sim knows


class SimError(RuntimeError):
    """tlk-sim could not be found, refused its options, or did not start."""


def find_sim_executable(exe: Optional[str] = None) -> str:
    """The tlk-sim to run: `exe`, else ``TLK_SIM_EXE``, else the one built or installed with
    the loaded library, else the first on the PATH. Raises SimError when there is none."""
    def usable(p: Optional[str]) -> bool:
        return p is not None and os.path.isfile(p) and os.access(p, os.X_OK)

    for given, what in ((exe, "the exe argument"), (os.environ.get("TLK_SIM_EXE"), "TLK_SIM_EXE")):
        if given:
            if usable(given):
                return given
            raise SimError(f"{what} names {given}, which is not an executable file")
    import shutil
    from . import _library
    lib = _library.loaded_file()
    if lib:
        d = os.path.dirname(lib)
        for candidate in (os.path.join(d, "sim", "tlk-sim"), os.path.join(d, "..", "bin", "tlk-sim")):
            if usable(candidate):
                return os.path.normpath(candidate)
    found = shutil.which("tlk-sim")
    if found:
        return found
    raise SimError("cannot find tlk-sim: put it on the PATH or name it in TLK_SIM_EXE")


def _stop(proc: "subprocess.Popen[bytes]", files: "List[IO[bytes]]") -> None:
    import subprocess
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(2)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for f in files:
        f.close()


class SimProcess:
    """A running tlk-sim. ``device`` is the pseudo-terminal it serves."""

    device: str
    board: str
    args: List[str]

    def __init__(self, board: str = "legacy32", args: Sequence[str] = (), exe: Optional[str] = None,
                 timeout: float = 10.0):
        """Starts tlk-sim with ``--board board`` and the extra command-line `args` (for example
        ``["--delay", "50"]``), and waits up to `timeout` seconds for its device path.
        Raises SimError when it does not start (its message is in the exception)."""
        import subprocess
        import tempfile
        self.board = board
        self.args = list(args)
        self.exe = find_sim_executable(exe)
        stderr = tempfile.TemporaryFile()
        try:
            proc = subprocess.Popen([self.exe, "--board", board, *self.args],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                                    close_fds=True, start_new_session=True)
        except OSError as e:
            stderr.close()
            raise SimError(f"cannot start {self.exe}: {e}") from None
        assert proc.stdout is not None
        self._proc = proc
        self._finalizer = weakref.finalize(self, _stop, proc, [proc.stdout, stderr])
        try:
            line = self._first_line(proc, timeout)
        except BaseException:
            self.stop()
            raise
        if not line.startswith("/"):
            stderr.seek(0)
            why = stderr.read().decode("utf-8", "replace").strip()
            status = proc.poll()
            self.stop()
            raise SimError(f"tlk-sim --board {board} did not start"
                           + (f" (exit status {status})" if status is not None else "")
                           + (f": {why}" if why else ""))
        self.device = line

    @staticmethod
    def _first_line(proc: "subprocess.Popen[bytes]", timeout: float) -> str:
        import selectors
        import time
        assert proc.stdout is not None
        fd = proc.stdout.fileno()
        data = b""
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            while b"\n" not in data:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SimError(f"tlk-sim printed no device path within {timeout} s")
                if not sel.select(left):
                    continue
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                data += chunk
        return data.split(b"\n", 1)[0].decode("utf-8", "replace").strip()

    def describe(self) -> "Dict[str, Any]":
        """The board as tlk-sim describes it (``--describe``: protocol, memory, flash
        programmer), for the board and options this process was started with."""
        import json
        import subprocess
        out = subprocess.run([self.exe, "--board", self.board, *self.args, "--describe"],
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        if out.returncode != 0:
            raise SimError(f"tlk-sim --describe failed: {out.stderr.decode(errors='replace').strip()}")
        result: "Dict[str, Any]" = json.loads(out.stdout)
        return result

    @property
    def firmware(self) -> "Optional[str]":
        """The ELF file of this board's firmware (its variables by name), or None: from
        ``TLK_FIRMWARE_DIR``, else as tlk-sim names it (``--firmware``), else beside tlk-sim.
        v4-be and v4-protected share v4's."""
        import subprocess
        name = ("v4" if self.board.startswith("v4") else self.board) + ".elf"
        env_dir = os.environ.get("TLK_FIRMWARE_DIR")
        if env_dir and os.path.isfile(os.path.join(env_dir, name)):
            return os.path.join(env_dir, name)
        try:
            out = subprocess.run([self.exe, "--board", self.board, "--firmware"],
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
            path = out.stdout.decode("utf-8", "replace").strip()
            if out.returncode == 0 and path and os.path.isfile(path):
                return path
        except (OSError, subprocess.SubprocessError):
            pass
        exe_dir = os.path.dirname(os.path.realpath(self.exe))
        for d in (os.path.join(exe_dir, "firmware"),
                  os.path.join(exe_dir, "..", "share", "tlkcom", "firmware")):
            if os.path.isfile(os.path.join(d, name)):
                return os.path.normpath(os.path.join(d, name))
        return None

    @property
    def pid(self) -> int:
        """The process id of tlk-sim."""
        return self._proc.pid

    @property
    def running(self) -> bool:
        """True until tlk-sim has ended."""
        return self._proc.poll() is None

    def stop(self) -> None:
        """Stops tlk-sim and waits for it; does nothing when it has already been stopped."""
        self._finalizer()

    def __enter__(self) -> "SimProcess":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return f"<SimProcess {self.board} {getattr(self, 'device', '?')} pid {self.pid} {state}>"
