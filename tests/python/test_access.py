"""Authentication, feature locks and the flash programmer through the binding, on
tlk-sim's password-protected V4 board."""
from __future__ import annotations

import pytest

import tlkcom
from tlkcom import access

PASSWORD = "open sesame"


@pytest.fixture
def protected(monkeypatch):
    monkeypatch.setenv("TLK_SIM_PASSWORD", PASSWORD)
    with tlkcom.open_sim(board="v4-protected") as s:
        yield s


def test_services_wait_for_the_password(protected):
    with pytest.raises(tlkcom.AuthenticationError) as e:
        protected.read(0x20000100)
    assert e.value.code == tlkcom.Result.E_AUTH_NEEDED
    with pytest.raises(tlkcom.AuthenticationError) as e:
        protected.authenticate("not it", level=3)
    assert e.value.code == tlkcom.Result.E_PASSWORD_INVALID
    protected.authenticate(PASSWORD, level=3)
    assert protected.read(0x20000118, "f32") == 1.0
    assert protected.authenticate(PASSWORD.encode(), level=1) >= 0  # bytes are passwords too


def test_authentication_needs_v4(legacy32):
    with pytest.raises(tlkcom.NotSupportedError):
        legacy32.authenticate(PASSWORD)
    with pytest.raises(ValueError):
        legacy32.authenticate("a\0b")


def test_feature_locks_on_a_serial_session_do_nothing(legacy32):
    assert legacy32.lock_feature(access.FEATURE_RECORDER) == 0
    assert legacy32.unlock_feature(access.FEATURE_RECORDER) == 0
    with legacy32.feature_locked(access.FEATURE_PIPE) as s:
        assert s.read(0x1018, "f32") == 1.0


@pytest.fixture(params=["v4-protected", "legacy16"])
def flashing(request, monkeypatch):
    """A board with a flash programmer: the protected V4 board once authenticated, and the
    16-bit legacy board, whose flash addresses count in 2-byte units."""
    if request.param == "v4-protected":
        monkeypatch.setenv("TLK_SIM_PASSWORD", PASSWORD)
    with tlkcom.open_sim(board=request.param, args=["--flash-programmer"]) as s:
        if s.info().is_v4:
            s.authenticate(PASSWORD, level=3)
        yield s


def test_flash_erase_program_read_verify_with_progress(flashing):
    fp = flashing.flash_programmer()           # from the board's description
    cfg = fp.config()
    unit = flashing.info().bus_width
    base = flashing.sim.describe()["flash"]["address"]
    head = (4 if cfg["addr32"] else 2) + 2      # address and count, then data, per command
    room = (cfg["io_buffer_size"] - head) // unit * unit
    image = bytes((i * 31 + 7) & 0xFF for i in range(3 * room + 18))
    fp.erase(base, 4096)
    assert fp.read(base, 16) == b"\xff" * 16
    reports = []
    fp.program(base, image, progress=lambda address, left: reports.append((address, left)))
    # Called between the commands: one report fewer than commands, counting down.
    assert [left for _, left in reports] == [len(image) - room * k for k in (1, 2, 3)]
    assert [address for address, _ in reports] == [base + room * k // unit for k in (1, 2, 3)]
    assert fp.read(base, len(image)) == image
    fp.verify(base, image)
    with pytest.raises(tlkcom.FlashError):
        fp.verify(base, bytes(len(image)))


def test_flash_progress_can_abort(protected):
    protected.authenticate(PASSWORD, level=3)
    fp = protected.flash_programmer()
    base = protected.sim.describe()["flash"]["address"]
    fp.erase(base, 4096)
    with pytest.raises(tlkcom.FlashError) as e:
        fp.program(base, bytes(1000), progress=lambda address, left: False)
    assert e.value.code == tlkcom.Result.E_FLASH_ABORTED

    class Stop(Exception):
        pass

    def boom(address, left):
        raise Stop()

    fp.erase(base, 4096)
    with pytest.raises(Stop):  # the callback's exception, after the library stopped cleanly
        fp.read(base, 1000, progress=boom)
    assert fp.read(base, 4) == b"\xff" * 4  # the session still works


def test_flash_refusals_before_any_traffic(legacy32, v4):
    with pytest.raises(tlkcom.FlashError) as e:
        tlkcom.access.FlashProgrammer(v4, 0x20000000, 0x20000010, 4)  # a buffer too small
    assert e.value.code == tlkcom.Result.E_FLASH_IOBUF_SIZE
    with pytest.raises(ValueError):
        v4.flash_programmer(0x20000000, 0x20000010, 64).erase(0, 16)  # no command values
