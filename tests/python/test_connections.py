"""Named connections and thread shares through the binding, in a settings
store of the test's own, against tlk-sim."""
import os

import pytest

import tlkcom
from tlkcom import connections


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setenv("TLK_SETTINGS_DIR", str(tmp_path))
    yield tmp_path


def test_save_load_list_delete_and_open_by_name(store):
    from tlkcom.connect import build_rs232_connect_string, com_port_for_device
    from tlkcom.sim import SimProcess
    with SimProcess("legacy32") as sim:
        port = com_port_for_device(sim.device)
        try:
            _names_open_what_they_name(build_rs232_connect_string(port))
        finally:
            os.environ.pop(f"TLK_COM{port}", None)


def _names_open_what_they_name(cs):
    connections.save("bench", cs)
    connections.save("alias", "bench")
    assert connections.load("bench") == cs
    assert connections.names() == ["bench", "alias"]
    assert connections.lookup("bench;extra") == (cs, connections.USER)
    assert connections.lookup("nothing-stored") is None
    # A name opens what it names, also through another name.
    with tlkcom.open("alias") as s:
        assert s.info().protocol_version == 3
    connections.delete("alias")
    assert connections.names() == ["bench"]
    with pytest.raises(tlkcom.TlkError):
        connections.load("alias")
    with pytest.raises(tlkcom.TlkError):
        connections.save("", cs)


def test_thread_shares_on_a_serial_session(store):
    with tlkcom.open_sim(board="v4") as s:
        assert s.attach_thread() == 0
        s.detach_thread()
        assert s.read(0x20000100, "u32") >= 0
