"""Opening and closing sessions, detection, board information, configuration parameters and
raw packets."""
from __future__ import annotations

import os
import struct

import pytest

import tlkcom

EXPECTED_INFO = {  # board: (protocol version, flags, bus width, command buffer, name)
    "legacy16": (2, tlkcom.CFG_BIGENDIAN, 2, 64, "tlk-sim legacy16"),
    "legacy32": (3, 0, 1, 255, "tlk-sim legacy32"),
    "v4": (4, 0, 1, 254, None),
    "v4-be": (4, tlkcom.CFG_BIGENDIAN, 1, 254, None),
}


def test_info_describes_each_board(session, board):
    version, flags, width, cmdbuf, name = EXPECTED_INFO[board]
    info = session.info()
    assert isinstance(info, tlkcom.BoardInfo)
    assert (info.protocol_version, info.config_flags & 0x09, info.bus_width) == (version, flags, width)
    assert info.command_buffer_size == cmdbuf
    assert info.is_v4 == board.startswith("v4")
    assert info.big_endian == bool(flags & tlkcom.CFG_BIGENDIAN)
    if name:
        assert info.board_name == name
    else:
        assert info.board_name == session.config_string("NM")[:24]
    assert session.detect() == info
    assert session.detect(sync=True) == info


def test_legacy_board_information_matches_the_raw_packet(legacy32):
    """The 35 bytes of command 0xC0, decoded by hand, are what info() reports."""
    packet = legacy32.send_packet(0xC0, response_size=35)
    assert packet.status == 0 and len(packet.data) == 35
    info = legacy32.info()
    fields = struct.unpack("<6BHH25s", packet.data)
    assert fields[:8] == (info.protocol_version, info.config_flags, info.bus_width, info.info_byte3,
                          info.info_byte4, info.command_buffer_size, info.recorder_buffer_size,
                          info.recorder_time_base_code)
    assert fields[8].rstrip(b"\0").decode() == info.board_name
    assert legacy32.send_packet(0xBF).status == 0  # line synchronisation: nothing to read
    assert legacy32.recorder_limits(0).buffer_size == info.recorder_buffer_size
    assert legacy32.recorder_limits(0).base_time_ns == info.recorder_period_ns
    assert info.recorder_time_base == pytest.approx(info.recorder_period_ns * 1e-9)
    assert 0 < info.recorder_time_base < 1  # seconds, not the encoded count


def test_v4_configuration_parameters(v4):
    assert v4.config_uint("MTU") == 256
    assert v4.config_u8("F1") & 1 == 0
    assert v4.config_uint("BA") == 0x20000000
    assert v4.config_u8("RC") == 1
    assert v4.config_string("NM")
    limits = v4.recorder_limits(0)
    assert limits.buffer_size > 0 and limits.base_time_ns > 0
    with pytest.raises(tlkcom.InvalidArgumentError):
        v4.config_string("")           # refused by the library, nothing sent
    with pytest.raises(tlkcom.TlkError) as e:
        v4.config_u8("XX")             # unknown to the target
    assert e.value.code == tlkcom.Result.E_NO_RESOURCE_INSTANCE
    with pytest.raises(tlkcom.InvalidArgumentError):
        v4.recorder_limits(7)


def test_v4_only_services_on_a_legacy_target(legacy32):
    with pytest.raises(tlkcom.NotSupportedError) as e:
        legacy32.config_string("NM")
    assert e.value.code == tlkcom.Result.E_V4_ONLY
    assert "protocol v4" in e.value.message


def test_with_block_closes_the_session_and_stops_the_sim_on_an_exception():
    with pytest.raises(RuntimeError, match="inside"):
        with tlkcom.open_sim(board="v4") as s:
            sim = s.sim
            assert sim.running and s.device == sim.device
            s.read(0x20000100)
            raise RuntimeError("inside the block")
    assert s.closed and s.handle is None
    assert not sim.running
    with pytest.raises(tlkcom.SessionClosedError) as e:
        s.read(0x20000100)
    assert e.value.code == tlkcom.Result.E_NOT_OPEN
    assert e.value.message == "Communication port is not opened."
    s.close()  # a second close does nothing


def test_a_dropped_session_is_closed_by_the_collector():
    import gc
    s = tlkcom.open_sim(board="legacy16")
    sim = s.sim
    del s
    gc.collect()
    assert not sim.running


def test_open_serial_and_open_reach_the_same_device():
    with tlkcom.sim.SimProcess("legacy32") as sim:
        before = {k: v for k, v in os.environ.items() if k.startswith("TLK_COM")}
        with tlkcom.open_serial(sim.device, 115200) as s:
            assert s.device == sim.device
            assert s.connect_string == f"RS232;device={sim.device};speed=115200"
            value = s.read(0x1014, "f32")
        # The device is named by its path: the environment is left alone.
        assert {k: v for k, v in os.environ.items() if k.startswith("TLK_COM")} == before
        with tlkcom.open(sim.device) as s:
            assert s.read(0x1014, "f32") == value
        with tlkcom.open_serial(sim.device, 57600, parity="even", stop_bits="2", flow="xonxoff", dtr=False) as s:
            assert "parity=even;stopbits=2;flow=xonxoff;dtr=off" in s.connect_string
            assert s.read(0x1014, "f32") == value
        port = tlkcom.com_port_for_device(sim.device)
        assert os.environ[f"TLK_COM{port}"] == sim.device
        with tlkcom.open(f"RS232;port=COM{port};speed=115200") as s:
            assert s.read(0x1014, "f32") == value
        with tlkcom.open_port(port - 1, 115200) as s:
            assert s.read(0x1014, "f32") == value


def test_open_failures_raise_connect_errors(tmp_path):
    with pytest.raises(tlkcom.ConnectError) as e:
        tlkcom.open("no such kind of connection")
    assert e.value.code == tlkcom.Result.E_CONNECT_STRING
    with pytest.raises(FileNotFoundError):
        tlkcom.open_serial(str(tmp_path / "ttyNothing"))
    with pytest.raises(ValueError):
        tlkcom.open_serial(str(tmp_path))  # a directory is no serial device
    with pytest.raises(ValueError):
        tlkcom.open("RS232;port=COM1\0")
    with pytest.raises(tlkcom.SimError, match="did not start"):
        tlkcom.open_sim(board="no-such-board")


def test_open_failures_carry_the_library_reason(tmp_path, monkeypatch):
    missing, plain = tmp_path / "ttyNothing", tmp_path / "file"
    plain.write_text("")
    for path, cause in ((missing, "not found"), (plain, "not a terminal")):
        monkeypatch.setenv("TLK_COM250", str(path))
        with pytest.raises(tlkcom.TlkError) as e:
            tlkcom.open("RS232;port=COM250;speed=115200")
        failure = e.value.failure
        assert failure is not None and failure.cause == cause
        assert failure.path == str(path) and failure.com_number == 250
        assert failure.text in str(e.value)
        assert tlkcom.last_open_failure().cause == cause
    assert tlkcom.library_version() == tlkcom.__version__


def test_a_sim_given_extra_options(tmp_path):
    link = tmp_path / "board"
    with tlkcom.open_sim(board="v4", args=["--link", str(link)]) as s:
        assert os.path.realpath(link) == s.device
        assert s.read(0x20000118, "f32") == 1.0  # frequency
    assert not link.exists()


def test_close_while_another_thread_reads():
    """close() waits for the call in flight; the reader's next call finds the session closed."""
    import threading
    import time
    s = tlkcom.open_sim(board="legacy16")
    done, errors = [], []

    def reader():
        while True:
            try:
                s.read(0x800, "u16")
                done.append(1)
            except tlkcom.SessionClosedError:
                return
            except Exception as e:  # anything else is a fault
                errors.append(e)
                return

    t = threading.Thread(target=reader)
    t.start()
    while len(done) < 5 and t.is_alive():
        time.sleep(0.001)
    s.close()
    t.join()
    assert errors == [] and len(done) >= 5


@pytest.mark.parametrize("code, seconds", [
    (0xC000 | 250, 250e-9), (0x8000 | 5, 5e-6), (0x4000 | 2, 2e-3), (3, 3.0), (0, 0.0),
    (0x8000 | 0x3FFF, 0x3FFF * 1e-6),
])
def test_the_recorder_base_time_is_decoded_into_seconds(code, seconds):
    c = tlkcom._records.TlkBoardInfo()
    c.recorderTimeBase = code
    info = tlkcom.BoardInfo._from_c(c)
    assert info.recorder_time_base == pytest.approx(seconds) and info.recorder_time_base_code == code


def test_packets_of_changing_sizes_keep_their_own_bytes(legacy32):
    """The session reuses its response buffer: a packet already returned keeps its bytes, and
    each answer has the size asked for."""
    full = legacy32.send_packet(0xC0, response_size=35)
    kept = full.data
    assert legacy32.send_packet(0xBF).data == b""  # no response buffer at all
    legacy32.write(0x1014, 3.0, "f32")
    again = legacy32.send_packet(0xC0, response_size=35)
    assert again == full and full.data is kept and len(kept) == 35
    assert legacy32.last_result == 0


@pytest.mark.parametrize("kwargs, error", [
    ({"command": 0x100}, ValueError),
    ({"command": 0xC0, "response_size": -1}, ValueError),
    ({"command": 0xC0, "feature": 1 << 31}, ValueError),
    ({"command": 0xC0, "feature": "scope"}, TypeError),
    ({"command": 0xC0, "data": 4}, TypeError),  # not four zero bytes
    ({"command": 0xC0, "data": bytes(0x10000)}, ValueError),
])
def test_bad_packet_arguments_send_nothing(legacy32, kwargs, error):
    with pytest.raises(error):
        legacy32.send_packet(**kwargs)
    assert legacy32.send_packet(0xC0, response_size=35).status == 0  # the line is still in step


@pytest.mark.parametrize("bad", [dict(parity="maybe"), dict(data_bits=9), dict(stop_bits="3"), dict(flow="dsr")])
def test_line_settings_the_library_would_refuse_are_refused_first(bad):
    with pytest.raises(ValueError):
        tlkcom.connect.device_connect_string("/dev/ttyUSB0", 115200, **bad)
    with pytest.raises(ValueError):
        tlkcom.connect.device_connect_string("dev/ttyUSB0")


@pytest.mark.parametrize("scheme,rfc", [("rfc2217", 1), ("socket", 0)])
def test_serial_urls_reach_a_board_over_tcp(scheme, rfc):
    assert tlkcom.connect.url_connect_string(f"{scheme}://[::1]:2000") == \
        f"TCP;host=::1;port=2000;rfc2217={rfc};speed=115200"
    with pytest.raises(ValueError):
        tlkcom.connect.url_connect_string(f"{scheme}://host-without-port")
    import subprocess
    exe = tlkcom.sim.find_sim_executable()
    sim = subprocess.Popen([exe, "--board", "v4", "--tcp", "0"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
    try:
        assert sim.stdout is not None
        port = int(sim.stdout.readline().strip().rsplit(":", 1)[1])
        with tlkcom.open(f"{scheme}://127.0.0.1:{port}") as s:
            assert s.info().protocol_version == 4
            assert f"rfc2217={rfc}" in s.connect_string
    finally:
        sim.terminate()
        sim.wait(10)
