"""Serial connect strings, and the communication log read back through the binding."""
from __future__ import annotations

import pytest

import tlkcom
from tlkcom import log


def test_defaults_parse_and_build_round_trip():
    dcb, tmo = tlkcom.rs232_defaults()
    assert (dcb.BaudRate, dcb.ByteSize, dcb.Parity, dcb.StopBits) == (9600, 8, 0, 0)
    assert [getattr(tmo, n) for n, _ in tmo._fields_] == [40, 40, 50, 40, 50]

    parsed = tlkcom.parse_rs232_connect_string("RS232;port=COM7;speed=57600;tmoRI=5;tmoWTC=0x10")
    assert parsed.port == 7 and parsed.baud == 57600
    assert (parsed.timeouts.ReadIntervalTimeout, parsed.timeouts.WriteTotalTimeoutConstant) == (5, 16)

    text = tlkcom.build_rs232_connect_string(parsed.port, parsed.dcb, parsed.timeouts)
    assert text == "RS232; port=COM7;speed=57600;tmoRI=5;tmoWTC=16;"
    again = tlkcom.parse_rs232_connect_string(text)
    assert (again.port, again.baud, again.timeouts.ReadIntervalTimeout) == (7, 57600, 5)
    assert tlkcom.build_rs232_connect_string(3) == "RS232; port=COM3;"
    assert tlkcom.build_rs232_connect_string(3, baud=115200) == "RS232; port=COM3;speed=115200;"

    assert tlkcom.parse_rs232_connect_string("TCP;host=x") is None
    with pytest.raises(tlkcom.InvalidArgumentError):
        tlkcom.parse_rs232_connect_string("RS232" + "x" * 300 + ";port=COM1")


def test_com_port_devices_as_an_open_finds_them(monkeypatch):
    monkeypatch.setenv("TLK_COM77", "/dev/pts/77")
    assert tlkcom.com_port_device(77) == ("/dev/pts/77", "environment")
    monkeypatch.delenv("TLK_COM78", raising=False)
    path, source = tlkcom.com_port_device(78)
    assert (path, source) == ("/dev/ttyS77", "default") or source == "settings"
    with pytest.raises(tlkcom.InvalidArgumentError):
        tlkcom.com_port_device(0)


@pytest.fixture
def fresh_log():
    log.enable(64 * 1024)
    log.set_services(0, 0xFFFF)
    log.set_stat_filter(0, 0xFFFF)
    log.set_text_filter(None)
    yield log
    log.set_verbosity(0)
    log.disable()


def test_exchanges_are_traced_with_packet_dumps(fresh_log, legacy32):
    log.set_verbosity(log.DUMP)
    legacy32.read(0x1000, "u16")
    lines = list(log.lines())
    text = "\n".join(lines)
    assert "ReadVar16" in text
    assert "Tx:" in text and "Rx:" in text
    assert "\n" not in "".join(lines)
    assert log.read_line() is None  # everything was consumed


def test_records_and_free_text_written_from_python(fresh_log):
    log.set_verbosity(log.DETAIL)
    with log.record("python step"):
        log.write("100% done, %s stays as it is", log.BASIC)
    with pytest.raises(tlkcom.TlkTimeoutError):
        with log.record("python failing step"):
            raise tlkcom.TlkTimeoutError(tlkcom.Result.E_RESPONSE_TIMEOUT)
    log.begin_record("by hand")
    log.end_record(text="finished by hand", stat=log.Stat.OK)
    text = "\n".join(log.lines())
    assert "python step" in text
    assert "100% done, %s stays as it is" in text
    assert "python failing step" in text and "Response timeout." in text
    assert "finished by hand" in text


def test_filters_and_verbosity_choose_what_is_kept(fresh_log, legacy32):
    log.set_verbosity(0)
    legacy32.read(0x1000)
    assert list(log.lines()) == []
    log.set_verbosity(log.DETAIL)
    log.set_text_filter(["nothing-matches-this"])
    legacy32.read(0x1000)
    assert list(log.lines()) == []
    log.set_text_filter("ReadVar32")
    legacy32.read(0x1000)
    assert any("ReadVar32" in line for line in log.lines())


def test_long_lines_handed_out_in_pieces_are_joined(fresh_log, monkeypatch):
    log.set_verbosity(log.BASIC)
    monkeypatch.setattr(log, "_PIECE", 10)
    with log.record("long"):
        log.write("x" * 200)
    lines = list(log.lines())
    assert len(lines) == 1 and "x" * 200 in lines[0], lines


def test_log_arguments_are_checked(fresh_log):
    with pytest.raises(ValueError):
        log.enable(0)
    with pytest.raises(ValueError):
        log.end_record(0, text="both")
