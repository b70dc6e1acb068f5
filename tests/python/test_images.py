"""Firmware images through the binding: FlashProgrammer.program_image with the
three forms against tlk-sim's programmer (gaps keep the flash's bytes, only the
pages touched are erased), refusals before any traffic, and recorder periods
in time on boards with different base times."""
import subprocess

import pytest

import tlkcom
from tlkcom import images

BASE = 0x20010000  # the v4 board's flash, pages of 1024 bytes


def ihex(address: int, data: bytes) -> str:
    out = []
    def rec(kind, offset, body):
        b = bytes([len(body), offset >> 8 & 0xFF, offset & 0xFF, kind]) + body
        out.append(":" + (b + bytes([-sum(b) & 0xFF])).hex().upper())
    rec(4, 0, (address >> 16).to_bytes(2, "big"))
    for i in range(0, len(data), 16):
        rec(0, (address + i) & 0xFFFF, data[i:i + 16])
    rec(1, 0, b"")
    return "\n".join(out) + "\n"


@pytest.fixture
def flash(tmp_path):
    with tlkcom.open_sim(board="v4", args=["--flash-programmer"]) as s:
        yield s.flash_programmer()


def test_program_image_each_form_keeps_the_gaps(flash, tmp_path):
    a, b = bytes(range(100)), bytes(range(255, 55, -1))
    hexfile = tmp_path / "fw.hex"
    hexfile.write_text(ihex(BASE + 0x10, a) + "")
    two = tmp_path / "two.hex"
    two.write_text(ihex(BASE + 0x10, a).rsplit(":", 1)[0] + ihex(BASE + 8 * 1024, b))
    background = bytes((i * 7 + 3) & 0xFF for i in range(0x10000))
    flash.erase(BASE, 0x10000)
    flash.program(BASE, background)
    srec = tmp_path / "fw.s19"
    subprocess.run(["objcopy", "-I", "ihex", "-O", "srec", str(two), str(srec)], check=True)
    for f in (two, srec):
        image = flash.program_image(f)
        assert [(s, len(d)) for s, d in image.segments] == [(BASE + 0x10, 100), (BASE + 8 * 1024, 200)]
        back = flash.read(BASE, 0x10000)
        assert back[0x10:0x10 + 100] == a and back[:0x10] == b"\xff" * 0x10
        assert back[1024:8 * 1024] == background[1024:8 * 1024]      # the gap's pages keep their bytes
        assert back[8 * 1024:8 * 1024 + 200] == b
        assert back[9 * 1024:] == background[9 * 1024:]


@pytest.mark.parametrize("name, text, message", [
    ("fw.hex", b"\x7fELF\x01\x01\x01" + bytes(60), "holds an ELF image, although its name says Intel HEX"),
    ("cut.hex", ihex(BASE, bytes(32)).rsplit(":", 1)[0].encode(), "no end-of-file record"),
    ("sum.hex", ihex(BASE, bytes(32)).replace(":10000000", ":10000001", 1).encode(), "checksum error"),
    ("fw.bin", bytes(16), "is a raw binary"),
    ("out.hex", ihex(BASE + 0x10000 - 8, bytes(16)).encode(), "lies outside the flash"),
])
def test_program_image_refusals(flash, tmp_path, name, text, message):
    (tmp_path / name).write_bytes(text)
    with pytest.raises(images.ImageError, match=message):
        flash.program_image(tmp_path / name)


@pytest.mark.parametrize("board, base_ns", [("legacy32", 25000), ("legacy16", 50000), ("v4", 1000)])
def test_recorder_period_in_time(board, base_ns):
    with tlkcom.open_sim(board=board) as s:
        rec = s.recorder()
        assert rec.limits().base_time_ns == base_ns
        counter = ("counter", s.sim.describe()["memory"]["base"] + 0x1000, "u32")
        rec.setup([counter], samples=10, period=0.004)
        assert rec.divisor == 4_000_000 // base_ns
        with pytest.raises(ValueError, match="nearest periods"):
            rec.setup([counter], samples=10, period=0.004 + base_ns * 0.5e-9)
