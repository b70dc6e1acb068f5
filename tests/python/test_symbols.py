"""Variables by name from the board firmware's ELF files (libtlksym), on tlk-sim."""
from __future__ import annotations

import enum
import os

import pytest

import tlkcom
from tlkcom import symbols

FIRMWARE = os.environ.get("TLK_FIRMWARE_DIR")
pytestmark = pytest.mark.skipif(not FIRMWARE, reason="the build has no ELF component")

# board: the defaults of signal.amplitude and signal.frequency
DEFAULTS = {"legacy16": (500, 50), "legacy32": (2.0, 0.5), "v4": (2.0, 0.5)}


@pytest.fixture(params=sorted(DEFAULTS))
def named(request):
    with tlkcom.open_sim(board=request.param) as s:
        s.symbols(os.path.join(FIRMWARE, f"{request.param}.elf"))
        yield request.param, s


def test_scalars_members_and_elements_by_name(named):
    board, s = named
    amplitude, frequency = DEFAULTS[board]
    assert s.read("signal.amplitude") == amplitude
    assert s.read("signal") == {"mode": 0, "amplitude": amplitude, "frequency": frequency,
                                "offset": 0}
    assert s.read("gains") == [[100, 200, 300], [-100, -200, -300]]
    s.write("gains[1][2]", -7)
    assert s.read("gains[1]") == [-100, -200, -7]
    word = s.read("board_id.word")
    halves = s.read("board_id.half")
    assert word == 0x12345678
    big = s.info().big_endian
    assert halves == ([0x1234, 0x5678] if big else [0x5678, 0x1234])
    # The name and its address read the same variable.
    sym = s.symbol("signal.frequency")
    assert s.read(sym.address, sym.type) == frequency
    # A type given with a name reads the name's address raw.
    assert s.read("board_id", "u32") == 0x12345678


def test_bit_fields_change_only_their_bits(named):
    _, s = named
    before = s.read("status")
    s.write("status.errors", 200)
    s.write("status.fault", 1)
    after = s.read("status")
    assert (after["errors"], after["fault"]) == (200, 1)
    assert after["ready"] == before["ready"]
    with pytest.raises(ValueError):
        s.write("status.fault", 2)  # one bit
    with pytest.raises(TypeError):
        s.write("signal", 1)


def test_pointers_are_followed_through_the_target(named):
    _, s = named
    s.write("signal.mode", 2)
    assert s.read("active_signal->mode") == 2
    assert s.read("*active_signal")["mode"] == 2


def test_names_the_file_does_not_have(named):
    _, s = named
    with pytest.raises(symbols.SymbolNotFoundError) as e:
        s.read("no_such_variable")
    assert e.value.code == symbols.E_NOT_FOUND and e.value.name == "E_NOT_FOUND"
    assert e.value.detail
    assert isinstance(e.value, LookupError)
    with pytest.raises(symbols.SymbolError) as e:
        s.read("signal.nothing")
    assert e.value.code == symbols.E_NO_MEMBER
    with pytest.raises(symbols.SymbolError) as e:
        s.read("gains[9][0]")
    assert e.value.code == symbols.E_INDEX


def test_listing_walking_and_enumerators():
    with symbols.open(os.path.join(FIRMWARE, "v4.elf")) as syms:
        names = [v.name for v in syms.variables()]
        assert {"signal", "counter", "board_vars.c:scale", "board_motor.c:scale"} <= set(names)
        tree = syms.walk("signal")
        assert [n.name for n in tree] == ["signal", "signal.mode", "signal.amplitude",
                                          "signal.frequency", "signal.offset"]
        assert [n.depth for n in tree] == [0, 1, 1, 1, 1]
        mode = syms.resolve("signal.mode")
        assert mode.kind_name == "enum"
        assert syms.enum_name(mode.type_id, 1) == "WAVE_SQUARE"
        assert syms.enum_value(mode.type_id, "WAVE_OFF") == 3
        assert "signal" in syms and "nothing" not in syms
        with pytest.raises(symbols.SymbolError) as e:
            syms.resolve("active_signal->mode")  # a pointer, and no target to read it from
        assert e.value.code == symbols.E_NO_TARGET
        syms.set_reader(lambda address, size: bytes(size))  # a target whose memory is all 0
        with pytest.raises(symbols.SymbolError) as e:
            syms.resolve("active_signal->mode")
        assert e.value.code == symbols.E_NULL_POINTER


def test_files_that_are_not_firmware(tmp_path):
    with pytest.raises(symbols.SymbolError) as e:
        symbols.open(str(tmp_path / "missing.elf"))
    assert e.value.code == symbols.E_OPEN
    text = tmp_path / "text.elf"
    text.write_text("not an ELF file")
    with pytest.raises(symbols.SymbolError) as e:
        symbols.open(str(text))
    assert e.value.code == symbols.E_NOT_ELF


def test_open_sim_attaches_the_board_firmware():
    with tlkcom.open_sim(board="v4-be", symbols=True) as s:
        assert s.sim.firmware.endswith("v4.elf")
        assert s.read("signal.amplitude") == 2.0
        assert s.read("board_id.half") == [0x1234, 0x5678]  # a big-endian target


def test_names_need_an_elf_file(v4):
    with pytest.raises(symbols.SymbolError):
        v4.read("signal.amplitude")


def test_enums_read_as_members_of_an_int_enum_from_the_elf_and_write_by_name(named):
    board, s = named
    mode = s.read("signal.mode")
    assert isinstance(mode, enum.IntEnum) and mode.name == "WAVE_SINE" and mode == 0
    wave = type(mode)
    assert wave.__name__ == "wave_mode" and [m.name for m in wave] == [
        "WAVE_SINE", "WAVE_SQUARE", "WAVE_RAMP", "WAVE_OFF"]
    assert s.symbols().enum_of(s.symbol("status.shape")) is wave  # made once per type
    s.write("signal.mode", "WAVE_SQUARE")
    assert s.read("signal.mode") is wave.WAVE_SQUARE
    assert s.read("signal")["mode"] is wave.WAVE_SQUARE
    assert type(s.read("status.shape")) is wave  # an enum bit field (the board sets it)
    s.write("signal.mode", wave.WAVE_OFF)
    assert s.read("signal.mode") is wave.WAVE_OFF
    s.write("signal.mode", 9)  # no enumerator names 9: it reads back as the number
    assert type(s.read("signal.mode")) is int and s.read("signal.mode") == 9
    with pytest.raises(symbols.SymbolNotFoundError, match="WAVE_SQUARE"):
        s.write("signal.mode", "WAVE_UP")  # the detail lists the names
    assert s.read("signal.mode") == 9
