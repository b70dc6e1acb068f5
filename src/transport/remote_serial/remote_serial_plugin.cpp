// The built-in remote-serial plug-in. See remote_serial_plugin.h.
#include "transport/remote_serial/remote_serial_plugin.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>
#include <string>

#include "platform/guid.h"
#include "platform/plugin_objects.h"
#include "plugins/plugin_frame_limit.h"
#include "plugins/plugin_registry.h"
#include "transport/plugin_fields.h"
#include "transport/plugin_tables.h"
#include "transport/remote_serial/telnet_serial_device.h"
#include "serial/tlk_rs232.h"

namespace tlk::plugins {

using platform::GuidEqual;
namespace {

constexpr uint32_t kFirstClassicPort = 2000;
constexpr uint32_t kConnectTimeoutMs = 5000;
constexpr uint8_t kLineSync = 0xBF;

using fields::Ascii;
using fields::Lower;
using fields::Number;
using fields::Trim;

// "host", "host:port", "[v6]:port", "[v6]".
bool SplitServer(const std::wstring& server, std::string* host, uint32_t* port) {
  std::wstring h = server;
  std::wstring p;
  if (!h.empty() && h[0] == L'[') {
    const size_t close = h.find(L']');
    if (close == std::wstring::npos) return false;
    if (close + 1 < h.size()) {
      if (h[close + 1] != L':') return false;
      p = h.substr(close + 2);
    }
    // In "[::1]:3001" the closing bracket is at index 4, so the host is the three characters "::1"
    // and the port text starts at index 6.
    h = h.substr(1, close - 1);
  } else if (h.find(L':') != std::wstring::npos && h.find(L':') == h.rfind(L':')) {
    p = h.substr(h.find(L':') + 1);
    h = h.substr(0, h.find(L':'));
  }
  *host = Ascii(h);
  if (host->empty()) return false;
  // Without a port text *port keeps its value, which may come from an earlier port= field.
  if (!p.empty() && (!Number(p, 65535, port) || *port == 0)) return false;
  return true;
}

}  // namespace

// Reads fields separated by semicolons, in free order; a repeated key replaces the earlier value.
// Work goes on in a local copy, so *settings changes only when the whole string is good.
// "COM3;myserver;speed=115200" gives host myserver, port 2002 and speed 115200.
bool ParseRemoteSerialPart(const std::wstring& part, RemoteSerialSettings* settings) {
  RemoteSerialSettings s;
  uint32_t com = 0;
  bool haveServer = false;
  size_t at = 0;
  // `at` passes the end once the last field is read, which ends the loop. Empty fields are
  // skipped, so doubled or trailing semicolons do no harm.
  while (at <= part.size()) {
    size_t end = part.find(L';', at);
    if (end == std::wstring::npos) end = part.size();
    const std::wstring field = Trim(part.substr(at, end - at));
    at = end + 1;
    if (field.empty()) continue;
    const size_t eq = field.find(L'=');
    if (eq == std::wstring::npos) {
      const std::wstring lower = Lower(field);
      // A bare field that begins with com must go on as a number: "comserver" is refused and has
      // to be written as host=comserver. The three letters alone are taken as a host name.
      if (lower.size() > 3 && lower.compare(0, 3, L"com") == 0) {
        // The largest number is 63536, which maps to port 2000 + 63536 - 1 = 65535.
        if (!Number(lower.substr(3), 65535 - kFirstClassicPort + 1, &com) || com == 0) return false;
      } else if (!haveServer) {
        if (!SplitServer(field, &s.host, &s.port)) return false;
        haveServer = true;
      } else {
        return false;
      }
      continue;
    }
    const std::wstring key = Lower(Trim(field.substr(0, eq)));
    const std::wstring value = Trim(field.substr(eq + 1));
    if (key == L"host") {
      s.host = Ascii(value);
      // Brackets around an IPv6 address are removed, so both ways of naming the server leave the
      // bare address in s.host.
      if (s.host.size() > 2 && s.host.front() == '[' && s.host.back() == ']') {
        s.host = s.host.substr(1, s.host.size() - 2);
      }
      if (s.host.empty()) return false;
      haveServer = true;
    } else if (key == L"port") {
      if (!Number(value, 65535, &s.port) || s.port == 0) return false;
    } else if (key == L"speed") {
      if (!Number(value, 0x7FFFFFFF, &s.speed) || s.speed == 0) return false;
    } else if (key == L"rfc2217") {
      if (value != L"0" && value != L"1") return false;
      s.rfc2217 = value == L"1";
    } else if (key == L"timeout") {
      // Zero is allowed here: it makes Connect pass no timeouts of its own to the port.
      if (!Number(value, 600000, &s.timeoutMs)) return false;
    } else if (key == L"com") {
      if (!Number(value, 65535 - kFirstClassicPort + 1, &com) || com == 0) return false;
    } else if (key == L"exclusive") {
      // The server decides who shares its port.
    } else {
      return false;
    }
  }
  if (!haveServer) return false;
  // An explicit port wins over a COM number wherever the two stand in the string. The COM number
  // is used only when no port was given, and with neither the string is refused.
  if (s.port == 0) {
    if (com == 0) return false;
    s.port = kFirstClassicPort + com - 1;
  }
  *settings = s;
  return true;
}

namespace {

class RemoteSerialPlugin final {
 public:
  RemoteSerialPlugin();

  TlkResult QueryInterface(const TlkGuid* iid, void** out) {
    if (out == nullptr) return TLK_E_POINTER;
    *out = nullptr;
    if (iid == nullptr) return TLK_E_POINTER;
    if (GuidEqual(*iid, TLK_IID_UNKNOWN) || GuidEqual(*iid, TLK_IID_PLUGIN)) {
      *out = &m_legacy.face;
    } else if (GuidEqual(*iid, TLK_IID_PLUGIN_V4)) {
      *out = &m_v4.face;
    } else if (GuidEqual(*iid, TLK_IID_PLUGIN_ERROR_TEXT)) {
      *out = &m_text.face;
    } else if (GuidEqual(*iid, kIidPluginFrameLimit)) {
      *out = &m_limit.face;
    } else {
      // The object may be called from any thread: its pointers cross
      // apartments as they are.
      return m_marshaler.Query(&m_legacy.face, *iid, out);
    }
    AddRef();
    return TLK_S_OK;
  }
  uint32_t AddRef() { return ++m_refs; }
  uint32_t Release() {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  // A new connect first closes the old connection, even when the new string turns out to be bad.
  // After a failure there is no port, so Exchange answers TLK_E_PORT_NOT_OPENED; m_detail keeps
  // the reason for ErrorText.
  TlkResult Connect(const wchar_t* part) {
    Disconnect();
    RemoteSerialSettings settings;
    if (part == nullptr || !ParseRemoteSerialPart(part, &settings)) {
      m_detail = "the remote serial connect string is not understood";
      return TLK_E_CONNECT_STRING;
    }
    m_where = settings.host + ":" + std::to_string(settings.port);
    m_system = std::make_unique<RemoteSerialSystem>(settings.host, static_cast<uint16_t>(settings.port),
                                                    settings.rfc2217, kConnectTimeoutMs);
    // The port works on *m_system by reference, so m_system must outlive it.
    m_port = std::make_unique<CTlkRS232>(*m_system);
    // The serial transport's timeouts; timeout= gives an answer's first
    // bytes longer on a slow network.
    COMMTIMEOUTS timeouts{40, 40, settings.timeoutMs, 40, 50};
    const TlkResult hr =
        m_port->OpenAndConfigure(0, settings.speed, settings.timeoutMs > 0 ? &timeouts : nullptr);
    if (TLK_SUCCEEDED(hr)) {
      m_detail.clear();
      return hr;
    }
    TlkResult code = TLK_E_SERVER_CONNECT;
    // Tells three failures apart: no TCP connection, a connection lost during setup, and otherwise
    // a line speed that was not confirmed. This has to happen before the resets below, since the
    // details live in m_system.
    if (m_system->LastError() != platform::TcpConnectError::None) {
      m_detail = "Can not connect to the server " + m_system->LastDetail() + ".";
    } else if (m_system->Link().lost) {
      m_detail = "The server " + m_where + " closed the connection while it was set up.";
      code = TLK_E_REMOTE_LOST;
    } else {
      m_detail = "The server " + m_where + " did not confirm the line speed of " +
                 std::to_string(settings.speed) + " bit/s (RFC 2217).";
      code = TLK_E_SERVER_RESPONSE;
    }
    m_port.reset();
    m_system.reset();
    return code;
  }

  TlkResult Disconnect() {
    // The port goes first because it uses the system object.
    m_port.reset();
    m_system.reset();
    return TLK_S_OK;
  }

  TlkResult Exchange(uint32_t command, const uint8_t* data, uint16_t length, uint8_t* response,
                     uint16_t size, uint16_t* received, uint8_t framing, int32_t /*feature*/) {
    if (received != nullptr) *received = 0;
    if (m_port == nullptr || !m_port->IsOpen()) return TLK_E_PORT_NOT_OPENED;
    if (m_system->Link().lost) return Lost();
    const uint8_t cmd = static_cast<uint8_t>(command);
    TlkResult hr = m_port->SendFrame(cmd, data, length, framing);
    if (TLK_SUCCEEDED(hr) && cmd != kLineSync) {
      uint16_t got = 0;
      hr = m_port->ReceiveFrame(response, size, &got, framing);
      if (received != nullptr) *received = got;
    }
    if (TLK_FAILED(hr) && m_system->Link().lost) return Lost();
    return hr;
  }

  // Nobody shares the port: every feature lock is granted.
  TlkResult Lock(int32_t /*feature*/, bool /*lock*/) { return TLK_S_OK; }

  // One packet is one serial frame, whose length byte allows 255.
  uint16_t MaxV4Payload() { return 255; }

  uint32_t ErrorText(TlkResult code, wchar_t** text) {
    std::string t;
    if (code == TLK_E_REMOTE_LOST) {
      t = "The server " + m_where + " closed the connection to the remote serial port.";
    } else if ((code == TLK_E_SERVER_CONNECT || code == TLK_E_SERVER_RESPONSE ||
                code == TLK_E_CONNECT_STRING) &&
               !m_detail.empty()) {
      t = m_detail;
    } else {
      return 0;
    }
    const std::wstring wide = WidenText(t);
    const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    *text = static_cast<wchar_t*>(platform::TaskMemAlloc(bytes));
    if (*text == nullptr) return 0;
    std::memcpy(*text, wide.c_str(), bytes);
    return 1;
  }

 private:
  // Private, so the object can end only through Release and cannot be made on the stack by other
  // code.
  ~RemoteSerialPlugin() = default;

  TlkResult Lost() {
    m_detail = "The server " + m_where + " closed the connection to the remote serial port.";
    return TLK_E_REMOTE_LOST;
  }

  PluginFace<RemoteSerialPlugin, ITlkPlugin> m_legacy;
  PluginFace<RemoteSerialPlugin, ITlkPluginV4> m_v4;
  PluginFace<RemoteSerialPlugin, ITlkPluginErrorText> m_text;
  PluginFace<RemoteSerialPlugin, IPluginFrameLimit> m_limit;
  std::atomic<uint32_t> m_refs{1};
  platform::ThreadMarshaler m_marshaler;
  // Declared before m_port on purpose of order: members are destroyed in reverse, so the port goes
  // before the system it refers to.
  std::unique_ptr<RemoteSerialSystem> m_system;
  std::unique_ptr<CTlkRS232> m_port;
  std::string m_where;
  std::string m_detail;
};

using Tables = PluginTables<RemoteSerialPlugin>;

RemoteSerialPlugin::RemoteSerialPlugin()
    : m_legacy{{&Tables::kLegacy}, this},
      m_v4{{&Tables::kV4}, this},
      m_text{{&Tables::kText}, this},
      m_limit{{&Tables::kLimit}, this} {}

}  // namespace

TlkResult TLK_STDCALL CreateRemoteSerialPlugin(const TlkGuid* clsid, const TlkGuid* iid, void** out) {
  if (out == nullptr) return TLK_E_POINTER;
  *out = nullptr;
  if (clsid == nullptr || iid == nullptr) return TLK_E_POINTER;
  if (!GuidEqual(*clsid, TLK_CLSID_REMOTE_SERIAL)) return TLK_E_CLASS_NOT_AVAILABLE;
  auto* plugin = new (std::nothrow) RemoteSerialPlugin();
  if (plugin == nullptr) return TLK_E_OUTOFMEMORY;
  // On success the count goes from 1 to 2 and the Release below brings it to 1, the caller's
  // reference. When the interface is unknown it goes from 1 to 0, which deletes the object, and
  // *out stays null.
  const TlkResult hr = plugin->QueryInterface(iid, out);
  plugin->Release();
  return hr;
}

}  // namespace tlk::plugins
