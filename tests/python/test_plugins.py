"""Plug-in registry and plug-in connect strings through the binding, with the example
loopback plug-in, in a settings store of the test's own."""
from __future__ import annotations

import os

import pytest

import tlkcom
from tlkcom import plugins

LOOPBACK = os.environ.get("TLK_TEST_LOOPBACK_PLUGIN")
pytestmark = pytest.mark.skipif(not LOOPBACK, reason="the build has no example plug-in")
LOOP = plugins.Guid.parse("{AB9B0619-1DA2-4775-B334-20D2759DE5E5}")


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setenv("TLK_SETTINGS_DIR", str(tmp_path))
    yield tmp_path


def test_register_list_and_unregister_the_loopback_plugin(store):
    before = plugins.clsids()
    assert plugins.register(LOOPBACK) == 2
    listed = {p.clsid: p for p in plugins.list()}
    assert LOOP in listed and len(listed) == len(set(before)) + 2
    loop = listed[LOOP]
    assert loop.short_id == "LOOP"
    assert "Loopback" in loop.name
    assert loop.standard_strings and loop.standard_strings[0].startswith("name=")
    assert plugins.plugin_string(LOOP, plugins.PLUGSTR_CLSID) == str(LOOP)
    assert plugins.unregister(LOOPBACK) == 2
    assert LOOP not in plugins.clsids()
    with pytest.raises(tlkcom.ConnectError) as e:
        plugins.unregister(LOOPBACK)
    assert e.value.code == tlkcom.Result.E_CLASS_NOT_REGISTERED


def test_plugin_connect_strings_and_short_ids(store):
    assert plugins.short_id_to_clsid("LOOP") == str(LOOP)
    assert plugins.clsid_to_short_id(LOOP) == "LOOP"
    assert plugins.parse_connect_string("LOOP; name=Bench") == (LOOP, "name=Bench")
    assert plugins.parse_connect_string("RS232;port=COM1") is None
    text = plugins.build_connect_string(LOOP, "name=x")
    assert text == f"{LOOP}; name=x"
    assert plugins.parse_connect_string(text) == (LOOP, "name=x")
    with pytest.raises(tlkcom.TlkError) as e:
        plugins.short_id_to_clsid("NOPE")
    assert e.value.code == tlkcom.Result.E_NOINTERFACE
    with pytest.raises(ValueError):
        plugins.Guid.parse("{1234}")


def test_modules_that_are_no_plugins(store, tmp_path):
    with pytest.raises(tlkcom.ConnectError) as e:
        plugins.register(str(tmp_path / "missing.so"))
    assert e.value.code == tlkcom.Result.E_MODULE_NOT_FOUND
    assert plugins.parse_connect_string("NoSuch.ProgId; x") is None  # names no plug-in


def test_configure_lets_the_plugin_edit_its_string(store):
    plugins.register(LOOPBACK)
    assert plugins.configure("LOOP", "") == "name=Loopback"
