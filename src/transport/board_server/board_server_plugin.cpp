// The built-in board-server plug-in. See board_server_plugin.h.
#include "transport/board_server/board_server_plugin.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/tcp_socket.h"
#include "platform/guid.h"
#include "plugins/plugin_frame_limit.h"
#include "plugins/plugin_registry.h"
#include "transport/board_server/board_server_link.h"
#include "transport/plugin_fields.h"
#include "transport/plugin_tables.h"
#include "transport/board_server/board_server_wire.h"

namespace tlk::plugins {

using platform::GuidEqual;

namespace {

constexpr uint32_t kConnectTimeoutMs = 5000;
// What the line carries in one frame until the server says otherwise.
constexpr uint16_t kDefaultV4Payload = 255;

using fields::Ascii;
using fields::Lower;
using fields::Number;
using fields::Trim;

// Any text as UTF-8 bytes of its code points below 0x80, else empty (paths
// stay as written).
std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    if (c < 0x20 || c >= 0x7F) return "";
    out.push_back(static_cast<char>(c));
  }
  return out;
}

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
    h = h.substr(1, close - 1);
  } else if (h.find(L':') != std::wstring::npos && h.find(L':') == h.rfind(L':')) {
    p = h.substr(h.find(L':') + 1);
    h = h.substr(0, h.find(L':'));
  }
  *host = Ascii(h);
  if (host->empty()) return false;
  if (!p.empty() && (!Number(p, 65535, port) || *port == 0)) return false;
  return true;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

bool ParseBoardServerPart(const std::wstring& part, BoardServerSettings* settings) {
  BoardServerSettings s;
  bool haveServer = false;
  size_t at = 0;
  while (at <= part.size()) {
    size_t end = part.find(L';', at);
    if (end == std::wstring::npos) end = part.size();
    const std::wstring field = Trim(part.substr(at, end - at));
    at = end + 1;
    if (field.empty()) continue;
    const size_t eq = field.find(L'=');
    if (eq == std::wstring::npos) {
      const std::wstring lower = Lower(field);
      if (lower.size() > 3 && lower.compare(0, 3, L"com") == 0) {
        if (!Number(lower.substr(3), 65535, &s.com) || s.com == 0) return false;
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
      if (s.host.size() > 2 && s.host.front() == '[' && s.host.back() == ']') {
        s.host = s.host.substr(1, s.host.size() - 2);
      }
      if (s.host.empty()) return false;
      haveServer = true;
    } else if (key == L"port") {
      if (!Number(value, 65535, &s.port) || s.port == 0) return false;
    } else if (key == L"com") {
      if (!Number(value, 65535, &s.com) || s.com == 0) return false;
    } else if (key == L"speed") {
      if (!Number(value, 0x7FFFFFFF, &s.speed)) return false;
    } else if (key == L"exclusive") {
      if (value != L"0" && value != L"1") return false;
      s.exclusive = value == L"1";
    } else if (key == L"tokenfile") {
      s.tokenFile = Narrow(value);
      if (s.tokenFile.empty()) return false;
    } else if (key == L"timeout") {
      if (!Number(value, 600000, &s.timeoutMs) || s.timeoutMs == 0) return false;
    } else {
      return false;
    }
  }
  if (!haveServer) return false;
  *settings = s;
  return true;
}

std::string BoardServerTokenPath(uint32_t port) {
  std::string dir;
  if (const char* settings = std::getenv("TLK_SETTINGS_DIR"); settings != nullptr && *settings != '\0') {
    dir = settings;
  } else if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0') {
    dir = std::string(config) + "/tlkcom";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.config/tlkcom";
  } else {
    return "";
  }
  return dir + "/serve-" + std::to_string(port) + ".token";
}

namespace {

class BoardServerPlugin final {
 public:
  BoardServerPlugin();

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
      return TLK_E_NOINTERFACE;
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

  TlkResult Connect(const wchar_t* part) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_link.reset();
    BoardServerSettings settings;
    if (part == nullptr || !ParseBoardServerPart(part, &settings)) {
      return Fail(TLK_E_CONNECT_STRING, "the board server connect string is not understood");
    }
    m_timeoutMs = settings.timeoutMs;
    m_where = settings.host + ":" + std::to_string(settings.port);
    std::string token = TokenFor(settings);
    if (token.empty() || token.size() > wire::kMaxToken) {
      return Fail(TLK_E_SERVER_CONNECT, "No token for the server " + m_where + " (tokenfile=PATH, "
                                        "TLK_SERVE_TOKEN or " + BoardServerTokenPath(settings.port) + ").");
    }
    platform::TcpConnectError error = platform::TcpConnectError::None;
    std::string detail;
    auto connection = platform::TcpConnection::Connect(
        settings.host, static_cast<uint16_t>(settings.port), kConnectTimeoutMs, &error, &detail);
    if (connection == nullptr) return Fail(TLK_E_SERVER_CONNECT, "Can not connect to the server " + detail + ".");
    m_link = std::make_unique<BoardServerLink>(std::move(connection));

    std::vector<uint8_t> rest;
    std::vector<uint8_t> hello(token.begin(), token.end());
    std::fill(token.begin(), token.end(), '\0');
    TlkResult hr = m_link->Call(wire::kHello, hello, m_timeoutMs, &rest);
    std::fill(hello.begin(), hello.end(), 0);
    if (TLK_SUCCEEDED(hr)) {
      std::vector<uint8_t> open;
      wire::PutU16(open, settings.com);
      wire::PutU32(open, settings.speed);
      open.push_back(settings.exclusive ? 1 : 0);
      hr = m_link->Call(wire::kOpen, open, m_timeoutMs, &rest);
      if (TLK_SUCCEEDED(hr) && rest.size() >= 2) {
        m_maxV4Payload = wire::GetU16(rest.data());
        m_detail.clear();
        return hr;
      }
      if (TLK_SUCCEEDED(hr)) hr = TLK_E_SERVER_RESPONSE;
    }
    Remember(hr, rest);
    // A refused hello and a server that went away before it answered are
    // the same to the caller: nothing is served.
    if (hr == TLK_E_REMOTE_LOST || hr == TLK_E_RESPONSE_TIMEOUT) hr = TLK_E_SERVER_CONNECT;
    m_link.reset();
    return hr;
  }

  TlkResult Disconnect() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_link.reset();
    return TLK_S_OK;
  }

  TlkResult Exchange(uint32_t command, const uint8_t* data, uint16_t length, uint8_t* response,
                     uint16_t size, uint16_t* received, uint8_t framing, int32_t feature) {
    if (received != nullptr) *received = 0;
    if (length > wire::kMaxBody - 10) return TLK_E_COMMAND_TOO_LONG;
    std::vector<uint8_t> body;
    body.reserve(10u + length);
    body.push_back(framing);
    body.push_back(static_cast<uint8_t>(command));
    body.push_back(static_cast<uint8_t>(command) != 0xBF ? 1 : 0);
    body.push_back(0);
    wire::PutU32(body, static_cast<uint32_t>(feature));
    wire::PutU16(body, size);
    body.insert(body.end(), data, data + length);

    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_link == nullptr) return TLK_E_PORT_NOT_OPENED;
    std::vector<uint8_t> rest;
    const TlkResult hr = m_link->Call(wire::kExchange, body, m_timeoutMs, &rest);
    if (rest.size() >= 2) {
      const uint16_t got = wire::GetU16(rest.data());
      const size_t n = std::min<size_t>({got, size, rest.size() - 2});
      if (n > 0) std::memcpy(response, rest.data() + 2, n);
      if (received != nullptr) *received = static_cast<uint16_t>(n);
      rest.erase(rest.begin(), rest.begin() + static_cast<long>(std::min<size_t>(rest.size(), 2u + got)));
    }
    Remember(hr, rest);
    return hr;
  }

  TlkResult Lock(int32_t feature, bool lock) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_link == nullptr) return TLK_E_PORT_NOT_OPENED;
    std::vector<uint8_t> body;
    wire::PutU32(body, static_cast<uint32_t>(feature));
    body.push_back(lock ? 1 : 0);
    std::vector<uint8_t> rest;
    const TlkResult hr = m_link->Call(wire::kLock, body, m_timeoutMs, &rest);
    Remember(hr, rest);
    return hr;
  }

  uint16_t MaxV4Payload() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_maxV4Payload;
  }

  uint32_t ErrorText(TlkResult code, wchar_t** text) {
    std::string t;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (code == TLK_E_REMOTE_LOST) {
        t = "The connection to the server " + m_where + " was lost.";
      } else if (code == m_detailCode || code == TLK_E_CONNECT_STRING) {
        t = m_detail;
      }
    }
    if (t.empty()) return 0;
    const std::wstring wide = WidenText(t);
    const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    *text = static_cast<wchar_t*>(TlkTaskMemAlloc(bytes));
    if (*text == nullptr) return 0;
    std::memcpy(*text, wide.c_str(), bytes);
    return 1;
  }

 private:
  ~BoardServerPlugin() = default;

  static std::string TokenFor(const BoardServerSettings& settings) {
    if (!settings.tokenFile.empty()) return FirstLine(settings.tokenFile);
    if (const char* env = std::getenv("TLK_SERVE_TOKEN"); env != nullptr && *env != '\0') return env;
    const std::string path = BoardServerTokenPath(settings.port);
    return path.empty() ? "" : FirstLine(path);
  }

  // A failure of Connect with its reason, for the error-text interface.
  TlkResult Fail(TlkResult code, std::string why) {
    m_detailCode = code;
    m_detail = std::move(why);
    return code;
  }

  // Keeps the server's reason for a failure, for the error-text interface.
  void Remember(TlkResult hr, const std::vector<uint8_t>& rest) {
    if (hr >= 0) return;
    m_detailCode = hr;
    m_detail.clear();
    for (uint8_t c : rest) m_detail.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    if (!m_detail.empty()) m_detail = "The server " + m_where + ": " + m_detail;
  }

  PluginFace<BoardServerPlugin, ITlkPlugin> m_legacy;
  PluginFace<BoardServerPlugin, ITlkPluginV4> m_v4;
  PluginFace<BoardServerPlugin, ITlkPluginErrorText> m_text;
  PluginFace<BoardServerPlugin, IPluginFrameLimit> m_limit;
  std::atomic<uint32_t> m_refs{1};
  std::mutex m_mutex;  // one request on the connection at a time
  std::unique_ptr<BoardServerLink> m_link;
  uint32_t m_timeoutMs = 5000;
  uint16_t m_maxV4Payload = kDefaultV4Payload;
  std::string m_where;
  std::string m_detail;
  TlkResult m_detailCode = TLK_S_OK;
};

using Tables = PluginTables<BoardServerPlugin>;

BoardServerPlugin::BoardServerPlugin()
    : m_legacy{{&Tables::kLegacy}, this},
      m_v4{{&Tables::kV4}, this},
      m_text{{&Tables::kText}, this},
      m_limit{{&Tables::kLimit}, this} {}

}  // namespace

TlkResult TLK_STDCALL CreateBoardServerPlugin(const TlkGuid* clsid, const TlkGuid* iid, void** out) {
  if (out == nullptr) return TLK_E_POINTER;
  *out = nullptr;
  if (clsid == nullptr || iid == nullptr) return TLK_E_POINTER;
  if (!GuidEqual(*clsid, TLK_CLSID_BOARD_SERVER)) return TLK_E_CLASS_NOT_AVAILABLE;
  auto* plugin = new (std::nothrow) BoardServerPlugin();
  if (plugin == nullptr) return TLK_E_OUTOFMEMORY;
  const TlkResult hr = plugin->QueryInterface(iid, out);
  plugin->Release();
  return hr;
}

}  // namespace tlk::plugins
