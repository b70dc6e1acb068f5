"""Result codes and the exceptions they raise: the codes match the header, failures of a real
exchange map to the right class, positive statuses are returned."""
from __future__ import annotations

import pickle
import re

import pytest

import tlkcom
from conftest import REPO
from tlkcom.connect import COMMTIMEOUTS

R = tlkcom.Result


def header_codes() -> dict:
    text = (REPO / "include" / "tlkcom.h").read_text()
    return {m.group(1): int(m.group(2), 16)
            for m in re.finditer(r"#define TLK_([SE]_\w+)\s+TLK_RESULT\((0x[0-9A-Fa-f]+)\)", text)}


def test_every_named_code_of_the_binding_is_the_header_code():
    codes = header_codes()
    for member in R:
        assert member.name in codes, member.name
        assert member & 0xFFFFFFFF == codes[member.name], member.name
    for name in R.__members__:  # aliases (S_FALSE and S_RECORDER_RUNNING are both 1) included
        assert R[name] & 0xFFFFFFFF == codes[name]


@pytest.mark.parametrize("code, cls", [
    (R.E_RESPONSE_TIMEOUT, tlkcom.TlkTimeoutError),
    (R.E_RESPONSE_CHECKSUM, tlkcom.CommunicationError),
    (R.E_CANT_DETECT, tlkcom.DetectError),
    (R.E_INVALID_COMMAND, tlkcom.InvalidCommandError),
    (R.E_TARGET_ACCESS_DENIED, tlkcom.AccessDeniedError),
    (R.E_AUTH_NEEDED, tlkcom.AuthenticationError),
    (R.E_PASSWORD_INVALID, tlkcom.AuthenticationError),
    (R.E_INVALIDARG, tlkcom.InvalidArgumentError),
    (R.E_V4_ONLY, tlkcom.NotSupportedError),
    (R.E_CONNECT_STRING, tlkcom.ConnectError),
    (R.E_NOT_OPEN, tlkcom.SessionClosedError),
    (R.E_PIPE_NOT_OPEN, tlkcom.PipeError),
    (R.E_FLASH_ERROR_7, tlkcom.FlashError),
    (R.E_SERVICE_BUSY, tlkcom.BusyError),
    (R.E_FAIL, tlkcom.TlkError),
    (0x800000F0, tlkcom.TlkError),  # a target status the table does not name
])
def test_codes_map_to_exception_classes_with_code_and_text(code, cls):
    e = tlkcom.errors.make_error(code, "doing it")
    assert type(e) is cls
    assert e.code == tlkcom.errors.signed(code) < 0
    assert e.message == tlkcom.error_message(code)
    assert str(e).startswith("doing it: ")
    assert f"0x{code & 0xFFFFFFFF:08X}" in str(e)
    again = pickle.loads(pickle.dumps(e))
    assert (type(again), again.code, again.message) == (cls, e.code, e.message)


def test_builtin_exception_families_catch_the_binding_errors():
    assert issubclass(tlkcom.TlkTimeoutError, TimeoutError)
    assert issubclass(tlkcom.AccessDeniedError, PermissionError)
    assert issubclass(tlkcom.InvalidArgumentError, ValueError)
    assert issubclass(tlkcom.ConnectError, ConnectionError)


def test_messages_come_from_the_library():
    assert tlkcom.error_message(R.E_RESPONSE_TIMEOUT) == "Response timeout."
    assert tlkcom.error_message(0x80000101) == "Response timeout."  # unsigned form too
    assert tlkcom.error_message(R.S_RECORDER_DATA_PREPARED) == "Recorder data prepared."
    assert tlkcom.error_message(0x7FFF1234) == ""
    assert tlkcom.succeeded(1) and tlkcom.succeeded(0) and tlkcom.failed(R.E_FAIL)
    assert not tlkcom.failed(0x40)


def fast_timeouts() -> COMMTIMEOUTS:
    return COMMTIMEOUTS(20, 0, 100, 40, 50)


def test_a_target_that_answers_too_late_raises_a_timeout():
    with tlkcom.open_sim(board="legacy32", args=["--delay", "400"], timeouts=fast_timeouts()) as s:
        with pytest.raises(tlkcom.TlkTimeoutError) as e:
            s.send_packet(0xC0, response_size=35)
        assert e.value.code == R.E_RESPONSE_TIMEOUT
        assert e.value.message == "Response timeout."


def test_a_damaged_answer_raises_a_communication_error():
    with tlkcom.open_sim(board="legacy32", args=["--corrupt-check"]) as s:
        with pytest.raises(tlkcom.CommunicationError) as e:
            s.send_packet(0xC0, response_size=35)
        assert e.value.code == R.E_RESPONSE_CHECKSUM


def test_a_refused_command_raises_invalid_command():
    with tlkcom.open_sim(board="legacy32", args=["--refuse", "0xC0,0xC8"]) as s:
        with pytest.raises(tlkcom.InvalidCommandError) as e:
            s.send_packet(0xC0, response_size=35)
        assert e.value.code == R.E_INVALID_COMMAND
        with pytest.raises(tlkcom.TlkError):  # neither form of board information: no detection
            s.info()


def test_positive_statuses_are_returned_not_raised(v4):
    """V4 answers of variable length carry status 0x40: a success, kept in last_result."""
    assert v4.config_uint("MTU") == 256
    assert v4.last_result == 0x40
    assert v4.recorder_limits(0).buffer_size > 0
    assert v4.last_result == 0x40
    assert v4.write(0x20004000, 1, "u8") == 0 == v4.last_result
