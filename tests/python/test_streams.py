"""Pipes, application commands, target-side symbol tables and SFIO through the binding, on
tlk-sim (pipe port 0 echoes, 1 is a console, 2 counts)."""
from __future__ import annotations

import io

import pytest

import tlkcom
from conftest import LAYOUT


def test_pipe_echo_round_trip(session):
    data = bytes(range(256)) * 8  # more than one exchange carries, on every board
    with session.pipe(0, timeout=2.0) as p:
        assert isinstance(p, io.RawIOBase) and p.readable() and p.writable()
        assert p.write(data) == len(data)
        p.flush()
        assert p.read_exactly(len(data)) == data
        assert p.in_waiting == 0
        assert p.buffer_sizes == (4095, 4095)
    assert p.closed


def test_pipe_reads_time_out_with_what_came(legacy32):
    with legacy32.pipe(0, timeout=0.05) as p:
        assert p.read(10) == b""
        p.write(b"abc")
        assert p.read(10) == b"abc"  # fewer than asked, as a serial port with a timeout gives
        with pytest.raises(tlkcom.TlkTimeoutError):
            p.read_exactly(1)


def test_pipes_as_text_streams(v4):
    with v4.pipe(1, timeout=0.5) as console:
        text = io.TextIOWrapper(io.BufferedRWPair(console, console), newline="\r\n",
                                write_through=True)
        assert text.readline().startswith("tlk-sim console")
        text.write("get frequency\n")
        text.flush()
        answer = console.read(200).decode()
        assert "1" in answer
    with v4.pipe(2, timeout=0.3) as counter:
        assert counter.read(6) == b"1\n2\n3\n"


def test_pipe_errors(legacy32):
    p = legacy32.pipe(0)
    with pytest.raises(tlkcom.PipeError) as e:
        legacy32.pipe(0)
    assert e.value.code == tlkcom.Result.E_PIPE_ALREADY_OPEN
    p.close()
    with pytest.raises(ValueError):
        p.read(1)
    with legacy32.pipe(9, timeout=0.1) as nowhere:  # a port the target does not serve
        with pytest.raises(tlkcom.PipeError) as e:
            nowhere.write(b"x")
        assert e.value.code == tlkcom.Result.E_PIPE_ACCESS
    with pytest.raises(tlkcom.InvalidArgumentError):
        legacy32.pipe(128)


def test_v4_pipe_information_and_names(v4, legacy32):
    assert [v4.pipe_name(i) for i in range(3)] == ["echo", "console", "counter"]
    assert [v4.pipe_info(i)[0] for i in range(3)] == [0, 1, 2]  # the port of each pipe
    with pytest.raises(tlkcom.NotSupportedError):
        legacy32.pipe_name(0)


def test_application_commands(session):
    assert session.run_app_cmd(1, b"abc") == 0          # echo
    assert session.app_cmd_data(3) == b"abc"
    assert session.run_app_cmd(2, bytes([1, 2, 250])) == 0  # byte sum, a u32 of the target
    assert session.mtoh(session.app_cmd_data(4)) == (253).to_bytes(4, "little")
    assert session.run_app_cmd(4) == 2                  # a command that fails
    assert session.run_app_cmd(99) == 3                 # unknown to the application


def test_application_command_cancel_and_busy(legacy32, v4):
    legacy32.send_app_cmd(3, bytes([50]))               # runs 500 ms
    with pytest.raises(tlkcom.BusyError):
        legacy32.send_app_cmd(1, b"x")
    legacy32.cancel_app_cmd()
    assert legacy32.app_cmd_status() == 4
    with pytest.raises(tlkcom.InvalidCommandError):
        v4.cancel_app_cmd()


def test_symbol_table_and_strings(session, layout):
    info = session.symbol_table_info(0)
    assert info.size > 0 and info.address > 0
    addr = layout["scratch"]
    session.write_mem(addr, b"hello, target\0\0")
    assert session.string_length(addr) == 13
    assert session.read_string(addr) == "hello, target"


def test_sfio_frames(session):
    assert session.sfio(b"\x01\x02\x03") == b"\x01\x02\x03"
    assert session.sfio(bytes([0xB0, 3, 7])) == bytes([0xB0, 3, 7])  # busy for three polls
    with pytest.raises(tlkcom.SfioError):
        session.sfio(b"\xe0\x01")
    with pytest.raises(tlkcom.TlkError):
        session.send_sfio_frame(b"")
