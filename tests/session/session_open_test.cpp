// Opening and closing sessions through the C API on a pseudo-terminal: the
// port and speed taken from the arguments or the connect string, timeouts
// from the connect string, every documented failure (NULL stored in the
// output pointer), the log records of opening, and that opening never talks
// to the target.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "serial/tlk_rs232.h"
#include "session/session_support.h"
#include "session/tlk_com.h"

namespace {

using tlk::test::Inside;
using tlk::test::ReadWholeLog;
using tlk::test::ScriptedPeer;
using tlk::test::SessionOnPty;
using tlk::test::StartLog;

// A non-NULL value that a failed open must overwrite.
TlkHandle Garbage() { return reinterpret_cast<TlkHandle>(uintptr_t{0x1}); }

// SessionOnPty maps COM41 but opens nothing, so each test here makes its own open call. TearDown
// closes m_handle, so a test that closes it earlier must set it back to nullptr.
class SessionOpen : public SessionOnPty {};

TEST_F(SessionOpen, OpenComUsesPortIndexAndSpeedWithoutTalkingToTheTarget) {
  ScriptedPeer peer(m_pty);  // an empty script: any byte sent fails Finish()
  peer.Start();
  ASSERT_EQ(TlkOpenCom(&m_handle, kCom - 1, 115200, nullptr), TLK_S_OK);
  ASSERT_NE(m_handle, nullptr);
  EXPECT_EQ(Inside(m_handle).SerialPort()->GetCommState().BaudRate, 115200u);
  const COMMTIMEOUTS& t = Inside(m_handle).SerialPort()->GetCommTimeouts();
  EXPECT_EQ(t.ReadIntervalTimeout, 40u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 50u);
  EXPECT_EQ(Inside(m_handle).Core().BoardInfo().protocolVersion, 0);
  EXPECT_TRUE(peer.Finish());
}

TEST_F(SessionOpen, EmptyServerStringOpensTheLocalPort) {
  ASSERT_EQ(TlkOpenCom(&m_handle, kCom - 1, 9600, L""), TLK_S_OK);
  EXPECT_EQ(Inside(m_handle).SerialPort()->GetCommState().BaudRate, 9600u);
}

TEST_F(SessionOpen, ConnectStringSetsSpeedAndTimeouts) {
  ASSERT_EQ(Open(L";speed=19200;tmoRI=5;tmoRTM=1;tmoRTC=20;tmoWTM=2;tmoWTC=30"), TLK_S_OK);
  EXPECT_EQ(Inside(m_handle).SerialPort()->GetCommState().BaudRate, 19200u);
  const COMMTIMEOUTS& t = Inside(m_handle).SerialPort()->GetCommTimeouts();
  EXPECT_EQ(t.ReadIntervalTimeout, 5u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 1u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 20u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 2u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 30u);

  // They govern the exchange: a silent target times out within them.
  uint8_t response[4];
  EXPECT_EQ(TlkSendRecvPacket(m_handle, 0xC0, nullptr, 0, response, sizeof response, 0),
            TLK_E_RESPONSE_TIMEOUT);
}

TEST_F(SessionOpen, FailuresStoreNullAndReturnTheirCode) {
  // 400 characters that name a closed port of this machine.
  const std::wstring server400 = std::wstring(400 - 11, L' ') + L"127.0.0.1:1";
  // One character over the longest accepted server name. It is refused as an argument, whereas the
  // 400-character name gets as far as a connection attempt.
  const std::wstring server401(401, L's');
  struct Case {
    const char* name;
    // std::function lets lambdas that capture the server strings share one table with those that
    // capture nothing.
    std::function<TlkResult(TlkHandle*)> open;
    TlkResult expected;
  };
  // Text that cannot be parsed gives TLK_E_CONNECT_STRING, while a local port or speed that cannot
  // be used gives TLK_E_FAIL. INT32_MAX is an edge case because the COM number is the index plus
  // one, which no longer fits in 32 bits; the code then depends on whether a server is named.
  const Case cases[] = {
      {"unknown kind", [](TlkHandle* h) { return TlkOpenComEx(h, L"xyz"); }, TLK_E_CONNECT_STRING},
      {"empty string", [](TlkHandle* h) { return TlkOpenComEx(h, L""); }, TLK_E_CONNECT_STRING},
      {"NULL string", [](TlkHandle* h) { return TlkOpenComEx(h, nullptr); }, TLK_E_CONNECT_STRING},
      {"bad serial syntax", [](TlkHandle* h) { return TlkOpenComEx(h, L"RS232;port=com41"); },
       TLK_E_CONNECT_STRING},
      // Remote servers go through the remote-serial plug-in.
      {"server of 400", [&](TlkHandle* h) { return TlkOpenCom(h, 2, 9600, server400.c_str()); },
       TLK_E_SERVER_CONNECT},
      {"server of 401", [&](TlkHandle* h) { return TlkOpenCom(h, 2, 9600, server401.c_str()); },
       TLK_E_INVALIDARG},
      {"remote, largest index",
       [](TlkHandle* h) { return TlkOpenCom(h, INT32_MAX, 9600, L"host"); },
       TLK_E_CONNECT_STRING},
      {"missing device", [](TlkHandle* h) { return TlkOpenCom(h, 42, 9600, nullptr); }, TLK_E_FAIL},
      {"negative index", [](TlkHandle* h) { return TlkOpenCom(h, -1, 9600, nullptr); }, TLK_E_FAIL},
      {"largest index", [](TlkHandle* h) { return TlkOpenCom(h, INT32_MAX, 9600, nullptr); },
       TLK_E_FAIL},
      {"speed 0", [](TlkHandle* h) { return TlkOpenCom(h, kCom - 1, 0, nullptr); }, TLK_E_FAIL},
      {"negative speed", [](TlkHandle* h) { return TlkOpenCom(h, kCom - 1, -9600, nullptr); },
       TLK_E_FAIL},
      {"negative speed in a connect string",
       [](TlkHandle* h) { return TlkOpenComEx(h, L"RS232;port=COM41;speed=-9600"); }, TLK_E_FAIL},
  };
  // Index 42 is COM43, mapped here to a path that does not exist. The mapping is scoped, so it has
  // to outlive the loop. The speed cases use COM41 instead, whose device does exist, so only the
  // speed can make them fail.
  tlk::test::ScopedComMapping missing(43, "/nonexistent/tty-for-tlkcom-tests");
  for (const Case& c : cases) {
    // Set again for each case, so that a NULL left by the previous one cannot pass for a stored
    // NULL.
    TlkHandle h = Garbage();
    EXPECT_EQ(c.open(&h), c.expected) << c.name;
    EXPECT_EQ(h, nullptr) << c.name;
    // An open that succeeds by mistake would keep COM41 busy and make later cases fail for the
    // wrong reason, so its session is closed. The garbage value is no session and must not reach
    // TlkCloseCom.
    if (h != Garbage()) TlkCloseCom(h);
  }
}

TEST_F(SessionOpen, PortIsExclusiveUntilClosed) {
  ASSERT_EQ(Open(), TLK_S_OK);
  TlkHandle second = Garbage();
  // The first session came from a connect string and this one from an index, so the exclusion
  // covers both ways of opening.
  EXPECT_EQ(TlkOpenCom(&second, kCom - 1, 9600, nullptr), TLK_E_FAIL);
  EXPECT_EQ(second, nullptr);
  TlkCloseCom(m_handle);
  // Without this, TearDown would close the same session a second time.
  m_handle = nullptr;
  EXPECT_EQ(TlkOpenCom(&second, kCom - 1, 9600, nullptr), TLK_S_OK);
  // The fixture knows only m_handle, so the test closes this session itself.
  TlkCloseCom(second);
}

TEST_F(SessionOpen, LogShowsTheConnectStringTexts) {
  StartLog(5);
  ASSERT_EQ(Open(L";speed=57600"), TLK_S_OK);
  // Closing before the log is read puts the ClosePort record into the text checked below.
  TlkCloseCom(m_handle);
  m_handle = nullptr;
  const std::string log = ReadWholeLog();
  EXPECT_NE(log.find("OpenPort"), std::string::npos) << log;
  EXPECT_NE(log.find("RS232 connect string:RS232;port=COM41;speed=57600"), std::string::npos)
      << log;
  EXPECT_NE(log.find("port:COM41"), std::string::npos) << log;
  EXPECT_NE(log.find("speed:57600bps"), std::string::npos) << log;
  EXPECT_NE(log.find("ClosePort done [OK code=0]"), std::string::npos) << log;
}

TEST_F(SessionOpen, LogShowsAnInvalidConnectString) {
  StartLog(2);
  TlkHandle h = Garbage();
  EXPECT_EQ(TlkOpenComEx(&h, L"xyz"), TLK_E_CONNECT_STRING);
  const std::string log = ReadWholeLog();
  EXPECT_NE(log.find("Invalid connect string:xyz"), std::string::npos) << log;
  // Matching the record as one string fixes its order and layout: the heading, the indented
  // message, then the result code.
  EXPECT_NE(log.find("OpenPort \n  Invalid connect string:xyz\n  done [ERROR code=0x848a0001]"),
            std::string::npos)
      << log;
  // The raw serial connect string is a level 5 text.
  EXPECT_EQ(log.find("RS232 connect string"), std::string::npos) << log;
}

TEST_F(SessionOpen, RemoteServerBuildsTheRemoteSerialConnectString) {
  StartLog(2);
  TlkHandle h = Garbage();
  // A closed port of this machine: the plug-in is reached and refused.
  EXPECT_EQ(TlkOpenCom(&h, 2, 38400, L"127.0.0.1:1"), TLK_E_SERVER_CONNECT);
  EXPECT_EQ(h, nullptr);
  const std::string log = ReadWholeLog();
  // The position is kept so that the next search starts inside this record and cannot match
  // earlier text.
  const size_t at = log.find("plugin connect string:{7EB112F4-2456-4418-808F-3F03DCB237CC}");
  ASSERT_NE(at, std::string::npos) << log;
  // Index 2 has become COM3, and the server text follows the plug-in identifier unchanged.
  EXPECT_NE(log.find("};127.0.0.1:1;COM3;speed=38400;exclusive=1", at), std::string::npos)
      << log;
}

}  // namespace
