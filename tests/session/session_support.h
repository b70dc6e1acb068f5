// Shared helpers of the session tests: a session opened through the C API on
// a pseudo-terminal mapped as COM41, the check values of both framings, and
// reading the communication log back as one string.
//
// Threads: build and tear down on the test's main thread.
#ifndef TLK_TESTS_SESSION_SESSION_SUPPORT_H
#define TLK_TESTS_SESSION_SESSION_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "api/session_table.h"
#include "support/pty_pair.h"
#include "support/scripted_peer.h"
#include "tlkcom.h"

namespace tlk::test {

// The two's complement of the byte sum (legacy framing).
inline uint8_t SumCheck(const Bytes& bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(-sum);
}

// CRC-8, polynomial 0x07, initial 0, no reflection (V4 framing).
inline uint8_t Crc8(const Bytes& bytes) {
  uint8_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// A response frame as the target sends it: 2B, the checked bytes and their
// check value, every 0x2B after the start byte doubled.
inline Bytes Stuffed(const Bytes& checked, uint8_t check) {
  Bytes frame{0x2B};
  for (uint8_t b : checked) {
    frame.push_back(b);
    if (b == 0x2B) frame.push_back(b);
  }
  frame.push_back(check);
  if (check == 0x2B) frame.push_back(check);
  return frame;
}
inline Bytes LegacyFrame(const Bytes& checked) { return Stuffed(checked, SumCheck(checked)); }
inline Bytes V4Frame(const Bytes& checked) { return Stuffed(checked, Crc8(checked)); }

// The session behind an open handle, for the tests that look inside it; it
// stays valid while the handle stays open.
inline CTlkCom& Inside(TlkHandle handle) {
  tlk::SessionCall call(handle);
  if (!call) throw std::logic_error("no live session has this handle");
  return call.Session();
}

// Everything readable in the communication log, lines concatenated.
inline std::string ReadWholeLog() {
  std::string all;
  char line[512];
  uint32_t count = 0;
  while (TlkReadLogLine(line, sizeof line, &count) == TLK_S_OK) all.append(line, count);
  return all;
}

// Switches the log on at `verbosity` with an empty buffer.
inline void StartLog(int verbosity) {
  ASSERT_EQ(TlkEnableLogging(0x10000), TLK_S_OK);
  TlkSetLogVerbosity(verbosity);
  TlkSetLogServices(0, 0xFFFF);
  TlkSetLogStatFilter(0, 0xFFFF);
  TlkSetLogTextFilter("");
}

inline void StopLog() {
  TlkEnableLogging(0);
  TlkSetLogVerbosity(0);
}

// A pty mapped as COM41 and a session handle closed at the end.
class SessionOnPty : public ::testing::Test {
 protected:
  static constexpr int kCom = 41;

  void TearDown() override {
    TlkCloseCom(m_handle);
    StopLog();
  }

  // Opens COM41 through a serial connect string with `keys` appended.
  TlkResult Open(const std::wstring& keys = L";speed=115200") {
    const std::wstring cs = L"RS232;port=COM41" + keys;
    return TlkOpenComEx(&m_handle, cs.c_str());
  }

  PtyPair m_pty;
  ScopedComMapping m_com{kCom, m_pty.SlavePath()};
  TlkHandle m_handle = nullptr;
};

// SessionOnPty opened before each test, with timeouts short enough that a
// silent target fails the exchange within tens of milliseconds.
class OpenSessionOnPty : public SessionOnPty {
 protected:
  void SetUp() override { ASSERT_EQ(Open(L";speed=115200;tmoRI=20;tmoRTM=2;tmoRTC=60"), TLK_S_OK); }
};

}  // namespace tlk::test

#endif  // TLK_TESTS_SESSION_SESSION_SUPPORT_H
