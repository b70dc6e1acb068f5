"""Firmware images for the flash programmer: ELF (the file bytes of each
PT_LOAD segment at its physical address), Intel HEX and Motorola S-record
files, told apart by their content and read strictly (checksums, record
types, end records, segments inside the file), and raw binaries placed at an
address. Addresses are bytes; a segment list is sorted and disjoint, with
adjacent pieces joined and the gaps left out::

    image = tlkcom.images.read_image("fw.hex")
    for address, data in image.segments: ...

``FlashProgrammer.program_image(path)`` programs one; this module also
plans where it goes (:func:`plan`). Plain functions; no shared state.
"""
from __future__ import annotations

import os
import struct

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Iterable, Iterator, List, Optional, Tuple, Union

RAW, ELF, IHEX, SREC = "raw binary", "ELF", "Intel HEX", "S-record"
_NAMES = {".elf": ELF, ".axf": ELF, ".out": ELF, ".hex": IHEX, ".ihex": IHEX, ".ihx": IHEX, ".h86": IHEX,
          ".srec": SREC, ".s19": SREC, ".s28": SREC, ".s37": SREC, ".mot": SREC, ".sx": SREC, ".mhx": SREC,
          ".bin": RAW}


class ImageError(ValueError):
    """A file that is not what it says or claims to be."""


class Image:
    def __init__(self, form: str, segments: "List[Tuple[int, bytes]]"):
        self.form = form
        self.segments = segments

    @property
    def size(self) -> int:
        return sum(len(d) for _, d in self.segments)

    def __repr__(self) -> str:
        return f"<tlkcom.images.Image {self.form}, {len(self.segments)} segments, {self.size} bytes>"


def _segments(pieces: "Iterable[Tuple[int, bytes, str]]", name: str) -> "List[Tuple[int, bytes]]":
    out: "List[Tuple[int, bytearray]]" = []
    for address, data, where in sorted(pieces, key=lambda p: int(p[0])):
        if not data:
            continue
        if out and address < out[-1][0] + len(out[-1][1]):
            raise ImageError(f"{name}: {where} overlaps the data before it")
        if out and address == out[-1][0] + len(out[-1][1]):
            out[-1][1].extend(data)
        else:
            out.append((address, bytearray(data)))
    return [(a, bytes(d)) for a, d in out]


def _lines(data: bytes, name: str) -> "Iterator[Tuple[int, str]]":
    for number, raw in enumerate(data.split(b"\n"), 1):
        line = raw[:-1] if raw.endswith(b"\r") else raw
        if any(c < 0x20 and c != 9 for c in line):
            raise ImageError(f"{name}:{number}: a control character inside a record")
        try:
            text = line.decode("ascii")
        except UnicodeDecodeError:
            raise ImageError(f"{name}:{number}: not a text record") from None
        if text.strip(" \t"):
            yield number, text


def _hex(text: str) -> "Optional[bytes]":
    if len(text) % 2 or any(c not in "0123456789abcdefABCDEF" for c in text):
        return None
    return bytes.fromhex(text)


def _is_ihex(line: str) -> bool:
    b = _hex(line[1:]) if line.startswith(":") else None
    return b is not None and len(b) >= 5 and len(b) == 5 + b[0] and sum(b) & 0xFF == 0 and b[3] <= 5


def _is_srec(line: str) -> bool:
    if len(line) < 2 or line[0] != "S" or not line[1].isdigit() or line[1] == "4":
        return False
    b = _hex(line[2:])
    return b is not None and len(b) >= 3 and len(b) == 1 + b[0] and (~sum(b[:-1])) & 0xFF == b[-1]


def read_ihex(data: bytes, name: str = "image") -> Image:
    pieces, base, ended = [], 0, False
    for number, line in _lines(data, name):
        at = f"{name}:{number}"
        if ended:
            raise ImageError(f"{at}: a record after the end-of-file record")
        b = _hex(line[1:]) if line.startswith(":") else None
        if b is None or len(b) < 5:
            raise ImageError(f"{at}: not an Intel HEX record")
        if len(b) != 5 + b[0]:
            raise ImageError(f"{at}: the record says {b[0]} data bytes and holds {len(b) - 5}")
        if sum(b) & 0xFF:
            raise ImageError(f"{at}: checksum error")
        count, offset, kind, body = b[0], b[1] << 8 | b[2], b[3], b[4:-1]
        sizes = {1: 0, 2: 2, 3: 4, 4: 2, 5: 4}
        if kind > 5:
            raise ImageError(f"{at}: record type {kind} is not an Intel HEX type (0 to 5)")
        if kind in sizes and count != sizes[kind]:
            raise ImageError(f"{at}: a type {kind} record with {count} bytes, not {sizes[kind]}")
        if kind == 0:
            pieces.append((base + offset, body, f"line {number}"))
        elif kind == 1:
            ended = True
        elif kind == 2:
            base = (body[0] << 8 | body[1]) << 4
        elif kind == 4:
            base = (body[0] << 8 | body[1]) << 16
    if not ended:
        raise ImageError(f"{name}: no end-of-file record (the file is cut short)")
    return Image(IHEX, _segments(pieces, name))


def read_srec(data: bytes, name: str = "image") -> Image:
    pieces, records, ended = [], 0, False
    widths = {0: 2, 1: 2, 2: 3, 3: 4, 5: 2, 6: 3, 7: 4, 8: 3, 9: 2}
    for number, line in _lines(data, name):
        at = f"{name}:{number}"
        if ended:
            raise ImageError(f"{at}: a record after the end record")
        if len(line) < 2 or line[0] != "S" or not line[1].isdigit():
            raise ImageError(f"{at}: not an S-record (S0 to S9)")
        kind = int(line[1])
        if kind == 4:
            raise ImageError(f"{at}: S4 is not a record type")
        b = _hex(line[2:])
        if b is None or len(b) < 3:
            raise ImageError(f"{at}: not an S-record")
        if len(b) != 1 + b[0]:
            raise ImageError(f"{at}: the record counts {b[0]} bytes and holds {len(b) - 1}")
        if (~sum(b[:-1])) & 0xFF != b[-1]:
            raise ImageError(f"{at}: checksum error")
        a = widths[kind]
        if len(b) < 2 + a:
            raise ImageError(f"{at}: too short for its {a}-byte address")
        address, body = int.from_bytes(b[1:1 + a], "big"), b[1 + a:-1]
        if kind in (1, 2, 3):
            records += 1
            pieces.append((address, body, f"line {number}"))
        elif kind in (5, 6):
            if body or address != records & (0xFFFF if kind == 5 else 0xFFFFFF):
                raise ImageError(f"{at}: the count record says {address} data records, the file has {records}")
        elif kind in (7, 8, 9):
            if body:
                raise ImageError(f"{at}: an end record carries no data")
            ended = True
    if not ended:
        raise ImageError(f"{name}: no end record S7, S8 or S9 (the file is cut short)")
    return Image(SREC, _segments(pieces, name))


def read_elf(data: bytes, name: str = "image") -> Image:
    if len(data) < 52 or data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise ImageError(f"{name}: an ELF file cut short in its header, or not a readable one")
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    if wide and len(data) < 64:
        raise ImageError(f"{name}: an ELF file cut short in its header")
    if wide:
        phoff, = struct.unpack_from(order + "Q", data, 32)
        entsize, count = struct.unpack_from(order + "HH", data, 54)
        layout, need = order + "IIQQQQQQ", 56
    else:
        phoff, = struct.unpack_from(order + "I", data, 28)
        entsize, count = struct.unpack_from(order + "HH", data, 42)
        layout, need = order + "IIIIIIII", 32
    if count == 0:
        raise ImageError(f"{name}: an ELF file without program headers (an object file, not linked?)")
    if entsize < need or phoff + entsize * count > len(data):
        raise ImageError(f"{name}: the program headers reach past the end of the file (cut short)")
    pieces = []
    for i in range(count):
        f = struct.unpack_from(layout, data, phoff + i * entsize)
        if wide:
            kind, _flags, offset, _vaddr, paddr, filesz, memsz, _align = f
        else:
            kind, offset, _vaddr, paddr, filesz, memsz, _flags, _align = f
        if kind != 1:
            continue
        if memsz and filesz > memsz:
            raise ImageError(f"{name}: segment {i} has more file bytes than memory")
        if offset + filesz > len(data):
            raise ImageError(f"{name}: segment {i} ({filesz} bytes at {offset:#x}) reaches past the end of the "
                             "file (cut short)")
        pieces.append((paddr, data[offset:offset + filesz], f"segment {i} at {paddr:#x}"))
    segments = _segments(pieces, name)
    if not segments:
        raise ImageError(f"{name}: no loadable segment with file bytes")
    return Image(ELF, segments)


def form_of_content(data: bytes) -> str:
    if data[:4] == b"\x7fELF":
        return ELF
    first = next((l for l in data[:600].split(b"\n") if l.strip(b" \t\r")), b"")
    text = first.rstrip(b"\r").decode("ascii", "replace")
    return IHEX if _is_ihex(text) else SREC if _is_srec(text) else RAW


def read_image(path: "Union[str, os.PathLike[str]]", address: "Optional[int]" = None, form: "Optional[str]" = None) -> Image:
    """The image of a file: its form from its content, checked against its name and
    `form`. A raw binary needs `address` (bytes) and no other form takes one."""
    name = os.fspath(path)
    with open(name, "rb") as f:
        data = f.read()
    if not data:
        raise ImageError(f"{name} is empty")
    content = form_of_content(data)
    named = _NAMES.get(os.path.splitext(name)[1].lower())
    if named is not None and named != content:
        raise ImageError(f"{name} holds {'no ' + named + ' data' if content == RAW else 'an ' + content + ' image'}, "
                         f"although its name says {named}")
    if form is not None and form != content:
        raise ImageError(f"{name} is {'not ' + form if content == RAW else 'an ' + content + ' image'}, not {form}")
    if address is not None and content != RAW:
        raise ImageError(f"{name} is an {content} image, which places its own data: give no address")
    if content == ELF:
        return read_elf(data, name)
    if content == IHEX:
        return read_ihex(data, name)
    if content == SREC:
        return read_srec(data, name)
    if address is None:
        raise ImageError(f"{name} is a raw binary, which says nothing of where it goes: give its address")
    return Image(RAW, [(address, data)])


def plan(image: Image, unit: int = 1, region: "Optional[Tuple[int, int]]" = None,
         page_size: "Optional[int]" = None) -> "Tuple[List[Tuple[int, bytes]], List[Tuple[int, int]]]":
    """(segments, erase ranges) in target address units: each segment widened to whole
    units with 0xFF and checked against `region` (start in units, size in bytes); the
    erase ranges are the pages the segments touch, from the region's start."""
    whole: "List[Tuple[int, bytearray]]" = []
    for address, data in image.segments:
        start, end = address // unit * unit, -(-(address + len(data)) // unit) * unit
        if whole and whole[-1][0] + len(whole[-1][1]) >= start:
            last = whole[-1][1]
            last.extend(b"\xff" * (end - whole[-1][0] - len(last)))
            last[address - whole[-1][0]:address - whole[-1][0] + len(data)] = data
            continue
        buf = bytearray(b"\xff" * (end - start))
        buf[address - start:address - start + len(data)] = data
        whole.append((start, buf))
    lo = region[0] * unit if region else 0
    hi = lo + region[1] if region else 1 << 32
    for i, (start, buf) in enumerate(whole, 1):
        if start < lo or start + len(buf) > hi:
            raise ImageError(f"segment {i} of {len(whole)} ({start:#x}-{start + len(buf) - 1:#x}, bytes) lies outside "
                             f"the flash ({lo:#x}-{hi - 1:#x})")
    segments = [(start // unit, bytes(buf)) for start, buf in whole]
    if not page_size:
        return segments, [(a, len(d)) for a, d in segments]
    erase: "List[List[int]]" = []
    for start, buf in whole:
        first = lo + (start - lo) // page_size * page_size
        end = min(lo + -(-(start + len(buf) - lo) // page_size) * page_size, hi)
        if erase and first <= erase[-1][1]:
            erase[-1][1] = max(erase[-1][1], end)
        else:
            erase.append([first, end])
    return segments, [(a // unit, b - a) for a, b in erase]
