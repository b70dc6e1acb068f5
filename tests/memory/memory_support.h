// Shared helpers of the detection and memory tests: a session opened through
// the C API on a virtual target (tlksim::PtyTarget) or on a scripted peer,
// and frame builders (with stuffing) for exact-byte scripts.
//
// Threads: build and tear down on the test's main thread.
#ifndef TLK_TESTS_MEMORY_MEMORY_SUPPORT_H
#define TLK_TESTS_MEMORY_MEMORY_SUPPORT_H

#include <chrono>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/pty_pair.h"
#include "support/scripted_peer.h"
#include "tlkcom.h"
#include "tlksim.h"

namespace tlk::test {

// Small read timeouts, so that a test that waits for a timeout (and the V4
// probe of a legacy target) costs tens of milliseconds.
inline const wchar_t* kFastTimeouts = L";speed=115200;tmoRI=20;tmoRTM=2;tmoRTC=40";
// An answer this late misses the budget of kFastTimeouts (3 x 2 + 40 ms)
// and arrives well before a late answer is given up.
constexpr std::chrono::milliseconds kLate{90};

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A frame: 2B, `head` (command or status) unstuffed, then `rest` and the
// check value over head and rest, each 0x2B doubled. `v4` selects CRC-8.
inline Bytes Frame(bool v4, uint8_t head, const Bytes& rest) {
  uint8_t sum = 0;
  uint8_t crc = 0;
  auto fold = [&](uint8_t b) {
    sum = static_cast<uint8_t>(sum + b);
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  };
  fold(head);
  Bytes frame{0x2B, head};
  auto put = [&](uint8_t b) {
    frame.push_back(b);
    if (b == 0x2B) frame.push_back(b);
  };
  for (uint8_t b : rest) {
    fold(b);
    put(b);
  }
  put(v4 ? crc : static_cast<uint8_t>(-sum));
  return frame;
}

// Legacy request: command below 0xC0 with a length byte, else fixed payload.
inline Bytes LegacyRequest(uint8_t cmd, const Bytes& payload) {
  if (cmd >= 0xC0) return Frame(false, cmd, payload);
  return Frame(false, cmd, Concat({{static_cast<uint8_t>(payload.size())}, payload}));
}
// Legacy reply: status 0 and exactly the expected bytes, or an error status.
inline Bytes LegacyReply(const Bytes& data) { return Frame(false, 0x00, data); }
inline Bytes LegacyError(uint8_t status) { return Frame(false, status, {}); }

inline Bytes V4Request(uint8_t cmd, const Bytes& payload) {
  return Frame(true, cmd, Concat({{static_cast<uint8_t>(payload.size())}, payload}));
}
// V4 reply with a length byte (status 0x40).
inline Bytes V4Reply(const Bytes& data) {
  return Frame(true, 0x40, Concat({{static_cast<uint8_t>(data.size())}, data}));
}
// V4 reply whose size the request fixes (status 0, no length byte).
inline Bytes V4FixedReply(const Bytes& data) { return Frame(true, 0x00, data); }
inline Bytes V4Error(uint8_t status) { return Frame(true, status, {}); }

// The configuration parameter query for `name`, and its answers.
inline Bytes ConfigQuery(const std::string& name) {
  Bytes payload{0x00};
  payload.insert(payload.end(), name.begin(), name.end());
  payload.push_back(0x00);
  return V4Request(0x20, payload);
}
inline Bytes ConfigAnswer(const std::string& name, const Bytes& value) {
  Bytes data(name.begin(), name.end());
  data.push_back(0x00);
  data.insert(data.end(), value.begin(), value.end());
  return V4Reply(data);
}
inline Bytes Uleb(uint64_t v) {
  Bytes out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
  return out;
}

// The 35-byte legacy board information record with the given fields (bytes
// 6-9 as they travel, in target order).
inline Bytes BoardRecord(uint8_t version, uint8_t flags, uint8_t busWidth, uint8_t cbs,
                         Bytes bytes6to9 = {0, 0, 0, 0}, const std::string& name = "") {
  Bytes info(35, 0);
  info[0] = version;
  info[1] = flags;
  info[2] = busWidth;
  info[5] = cbs;
  std::copy(bytes6to9.begin(), bytes6to9.end(), info.begin() + 6);
  std::copy(name.begin(), name.end(), info.begin() + 10);
  return info;
}

// Scripts the detection of a legacy target: the V4 probe refused, then the
// 35-byte record.
inline void ScriptLegacyDetection(ScriptedPeer& peer, const Bytes& record) {
  peer.Expect(ConfigQuery("MTU")).Reply(V4Error(0x81));
  peer.Expect(LegacyRequest(0xC0, {})).Reply(LegacyReply(record));
}

// Scripts the detection of a V4 target with the given MTU, F1 and BA; the
// optional parameters other than BA are refused (no such parameter) and the
// target has no recorders.
inline void ScriptV4Detection(ScriptedPeer& peer, uint64_t mtu, uint8_t f1, uint64_t ba = 0) {
  peer.Expect(ConfigQuery("MTU")).Reply(ConfigAnswer("MTU", Uleb(mtu)));
  peer.Expect(ConfigQuery("F1")).Reply(ConfigAnswer("F1", {f1}));
  for (const char* name : {"VS", "NM", "DS", "BD"}) {
    peer.Expect(ConfigQuery(name)).Reply(V4Error(0x94));
  }
  peer.Expect(ConfigQuery("BA")).Reply(ConfigAnswer("BA", Uleb(ba)));
  for (const char* name : {"RC", "SC", "PC"}) {
    peer.Expect(ConfigQuery(name)).Reply(V4Error(0x94));
  }
}

// A session on a scripted peer at COM43. Open() after building the script's
// first steps and Start().
class ScriptedSession : public ::testing::Test {
 protected:
  static constexpr int kCom = 43;

  void TearDown() override {
    if (m_handle != nullptr) TlkCloseCom(m_handle);
  }

  void Open(const wchar_t* keys = kFastTimeouts) {
    const std::wstring cs = L"RS232;port=COM43" + std::wstring(keys);
    ASSERT_EQ(TlkOpenComEx(&m_handle, cs.c_str()), TLK_S_OK);
  }

  PtyPair m_pty;
  ScopedComMapping m_com{kCom, m_pty.SlavePath()};
  ScriptedPeer m_peer{m_pty};
  TlkHandle m_handle = nullptr;
};

// A session on a virtual target at COM44.
class SimSession {
 public:
  explicit SimSession(const tlksim::BoardConfig& config, const tlksim::Faults& faults = {},
                      const tlksim::ServeOptions& options = {})
      : m_target(std::make_unique<tlksim::PtyTarget>(config, faults, options)),
        m_com(44, m_target->DevicePath()) {
    const std::wstring cs = L"RS232;port=COM44" + std::wstring(kFastTimeouts);
    m_result = TlkOpenComEx(&m_handle, cs.c_str());
  }
  ~SimSession() {
    if (m_handle != nullptr) TlkCloseCom(m_handle);
  }
  SimSession(const SimSession&) = delete;
  SimSession& operator=(const SimSession&) = delete;

  TlkResult openResult() const { return m_result; }
  TlkHandle handle() const { return m_handle; }
  tlksim::Target& target() { return m_target->target(); }

 private:
  std::unique_ptr<tlksim::PtyTarget> m_target;
  ScopedComMapping m_com;
  TlkHandle m_handle = nullptr;
  TlkResult m_result = TLK_E_FAIL;
};

// Switches the log on at the packet level with an empty buffer; off again
// when the object goes.
class PacketLog {
 public:
  PacketLog() { Restart(); }
  ~PacketLog() {
    TlkEnableLogging(0);
    TlkSetLogVerbosity(0);
  }
  PacketLog(const PacketLog&) = delete;
  PacketLog& operator=(const PacketLog&) = delete;

  void Restart() {
    TlkEnableLogging(0x40000);
    TlkSetLogVerbosity(TLK_LOGLVL_DETAIL);
    TlkSetLogServices(0, 0xFFFF);
    TlkSetLogStatFilter(0, 0xFFFF);
    TlkSetLogTextFilter("");
  }

  // Everything logged since the last call (or Restart), lines concatenated.
  std::string Text() {
    std::string all;
    char line[512];
    uint32_t count = 0;
    while (TlkReadLogLine(line, sizeof line, &count) == TLK_S_OK) all.append(line, count);
    return all;
  }

  // The command bytes of the exchanges logged since the last call, in order.
  std::vector<uint8_t> Commands() {
    const std::string text = Text();
    std::vector<uint8_t> commands;
    const std::string key = "(cmd:0x";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      commands.push_back(
          static_cast<uint8_t>(std::stoul(text.substr(at + key.size(), 2), nullptr, 16)));
    }
    return commands;
  }
};

// Board variants by name: the presets, and legacy or V4 boards changed in
// endianness, bus width, protocol version and base address.
inline tlksim::BoardConfig Board(const std::string& preset) { return tlksim::BoardPreset(preset); }

}  // namespace tlk::test

#endif  // TLK_TESTS_MEMORY_MEMORY_SUPPORT_H
