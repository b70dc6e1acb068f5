// Sessions through tlkcom.dll's Win32 serial driver: COM names, the open
// failure's cause, exclusive opens, the exact bytes of an exchange against a
// peer on the second port of a socat pair, a read that times out, and every
// tlk-sim board behind a mapped COM port (detection, memory, authentication,
// the scope).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>

#include "tlkcom.h"
#include "windows/com_ports.h"

namespace {

using tlk::wintest::Bytes;

// Short timeouts: a missing answer shows within a second.
std::wstring ConnectString(int com) {
  return L"RS232;port=COM" + std::to_wstring(com) + L";speed=115200;tmoRI=50;tmoRTM=5;tmoRTC=400";
}

TEST(Win32Serial, PortNamesUseTheDeviceNamespaceFromCom10On) {
  struct Case {
    int com;
    const char* device;
  };
  const Case cases[] = {{1, "COM1"}, {9, "COM9"}, {10, "\\\\.\\COM10"}, {255, "\\\\.\\COM255"}};
  for (const Case& c : cases) {
    char device[64] = {};
    uint32_t source = 99;
    EXPECT_EQ(TlkGetComPortDevice(c.com, device, sizeof device, &source), TLK_S_OK) << c.com;
    EXPECT_STREQ(device, c.device);
  }
}

TEST(Win32Serial, MissingPortFailsWithItsCause) {
  TlkHandle h = reinterpret_cast<TlkHandle>(1);
  EXPECT_EQ(TlkOpenCom(&h, 199, 9600, nullptr), TLK_E_FAIL);  // COM200: no such port
  EXPECT_EQ(h, nullptr);
  TlkOpenFailure failure{};
  ASSERT_EQ(TlkGetLastOpenFailure(&failure), TLK_S_OK);
  EXPECT_EQ(failure.comNumber, 200);
  EXPECT_EQ(failure.cause, TLK_OPENFAIL_NOT_FOUND) << failure.text;
  EXPECT_STREQ(failure.path, "\\\\.\\COM200");
  EXPECT_NE(failure.osError, 0);
}

class PeerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    tlk::wintest::PeerComs(&m_libraryCom, &m_peerCom);
    ASSERT_NE(m_libraryCom, 0) << "TLK_TEST_PEER_COMS is not set: run scripts/test-windows";
    ASSERT_EQ(TlkOpenComEx(&m_handle, ConnectString(m_libraryCom).c_str()), TLK_S_OK);
  }
  void TearDown() override {
    if (m_handle != nullptr) TlkCloseCom(m_handle);
  }

  int m_libraryCom = 0;
  int m_peerCom = 0;
  TlkHandle m_handle = nullptr;
};

TEST_F(PeerSession, PortIsOpenedExclusively) {
  TlkHandle second = nullptr;
  const TlkResult r = TlkOpenComEx(&second, ConnectString(m_libraryCom).c_str());
  if (tlk::wintest::RunningOnWine() && r == TLK_S_OK) {
    // Wine opens a COM device that is open already, whatever the sharing
    // mode asked (Windows refuses it with "access denied"): nothing to see
    // here but that both sessions close.
    TlkCloseCom(second);
    return;
  }
  EXPECT_EQ(r, TLK_E_FAIL);
  EXPECT_EQ(second, nullptr);
  TlkOpenFailure failure{};
  ASSERT_EQ(TlkGetLastOpenFailure(&failure), TLK_S_OK);
  EXPECT_EQ(failure.cause, TLK_OPENFAIL_BUSY) << failure.text;
}

TEST_F(PeerSession, ExchangeSendsAndReadsTheExactFrames) {
  tlk::wintest::ComPeer peer(m_peerCom);
  ASSERT_TRUE(peer.Ok());
  // The peer answers from its own thread, as a target does.
  Bytes request;
  std::thread target([&] {
    request = peer.Read(5);
    peer.Write({0x2B, 0x00, 0x34, 0x12, 0xBA});
  });
  const uint8_t address[] = {0x00, 0x10};
  uint8_t value[2] = {};
  const TlkResult r = TlkSendRecvPacket(m_handle, 0xD1, address, 2, value, 2, TLK_FEATURE_MEMORY);
  target.join();
  EXPECT_EQ(request, (Bytes{0x2B, 0xD1, 0x00, 0x10, 0x1F}));
  EXPECT_EQ(r, TLK_S_OK);
  EXPECT_EQ(value[0], 0x34);
  EXPECT_EQ(value[1], 0x12);
}

TEST_F(PeerSession, SilentPeerIsAResponseTimeout) {
  // No peer on the other end answers: the read runs out of its budget with
  // no byte at all, which is a timeout and no error of the port.
  const uint8_t address[] = {0x00, 0x10};
  uint8_t value[2] = {};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TlkSendRecvPacket(m_handle, 0xD1, address, 2, value, 2, TLK_FEATURE_MEMORY),
            TLK_E_RESPONSE_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(PeerSession, BadChecksumFromThePeerIsReported) {
  tlk::wintest::ComPeer peer(m_peerCom);
  ASSERT_TRUE(peer.Ok());
  std::thread target([&] {
    peer.Read(5);
    peer.Write({0x2B, 0x00, 0x34, 0x12, 0xBB});
  });
  const uint8_t address[] = {0x00, 0x10};
  uint8_t value[2] = {};
  EXPECT_EQ(TlkSendRecvPacket(m_handle, 0xD1, address, 2, value, 2, TLK_FEATURE_MEMORY),
            TLK_E_RESPONSE_CHECKSUM);
  target.join();
}

struct Board {
  const char* env;          // TLK_TEST_SIM_COM_<...>
  uint8_t protocolVersion;  // as detected
  uint64_t memoryBase;
  bool protectedBoard;
};

const Board kBoards[] = {
    {"TLK_TEST_SIM_COM_LEGACY16", 2, 0x100, false},
    {"TLK_TEST_SIM_COM_LEGACY32", 3, 0x100, false},
    // Above the firmware's variables, which the board updates itself.
    {"TLK_TEST_SIM_COM_V4", 4, 0x20008000, false},
    {"TLK_TEST_SIM_COM_V4_BE", 4, 0x20008000, false},
    {"TLK_TEST_SIM_COM_V4_PROTECTED", 4, 0x20008000, true},
};

class SimBoard : public ::testing::TestWithParam<Board> {
 protected:
  void SetUp() override {
    const int com = tlk::wintest::EnvNumber(GetParam().env);
    ASSERT_NE(com, 0) << GetParam().env << " is not set: run scripts/test-windows";
    ASSERT_EQ(TlkOpenComEx(&m_handle, ConnectString(com).c_str()), TLK_S_OK);
  }
  void TearDown() override {
    if (m_handle != nullptr) TlkCloseCom(m_handle);
  }
  void Authenticate() {
    if (!GetParam().protectedBoard) return;
    const char* password = std::getenv("TLK_TEST_SIM_PASSWORD");
    ASSERT_NE(password, nullptr);
    uint8_t answer = 0xFF;
    ASSERT_EQ(TlkAuthenticate(m_handle, password, 3, &answer), TLK_S_OK);
  }

  TlkHandle m_handle = nullptr;
};

TEST_P(SimBoard, DetectsTheBoard) {
  TlkBoardInfo info{};
  ASSERT_EQ(TlkDetect(m_handle, &info), TLK_S_OK);
  EXPECT_EQ(info.protocolVersion, GetParam().protocolVersion);
  EXPECT_NE(info.busWidth, 0);
}

TEST_P(SimBoard, WritesAndReadsMemory) {
  Authenticate();
  // More than one frame's worth, so that the transfer is chunked.
  std::vector<uint8_t> out(600);
  std::iota(out.begin(), out.end(), static_cast<uint8_t>(7));
  ASSERT_EQ(TlkWriteDataMem(m_handle, out.data(), GetParam().memoryBase, static_cast<uint16_t>(out.size())),
            TLK_S_OK);
  std::vector<uint8_t> in(out.size());
  ASSERT_EQ(TlkReadDataMem(m_handle, in.data(), GetParam().memoryBase, static_cast<uint16_t>(in.size())),
            TLK_S_OK);
  EXPECT_EQ(in, out);
}

TEST_P(SimBoard, AuthenticationThroughTheSystemsSha1) {
  uint8_t answer = 0xFF;
  if (GetParam().protocolVersion < 4) {
    EXPECT_EQ(TlkAuthenticate(m_handle, "secret", 3, &answer), TLK_E_V4_ONLY);
    return;
  }
  if (!GetParam().protectedBoard) {
    // An open board grants every level without a proof.
    EXPECT_TRUE(TLK_SUCCEEDED(TlkAuthenticate(m_handle, "anything", 3, &answer)));
    return;
  }
  EXPECT_EQ(TlkAuthenticate(m_handle, "not the password", 3, &answer), TLK_E_PASSWORD_INVALID);
  const char* password = std::getenv("TLK_TEST_SIM_PASSWORD");
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(TlkAuthenticate(m_handle, password, 3, &answer), TLK_S_OK);
}

INSTANTIATE_TEST_SUITE_P(EveryBoard, SimBoard, ::testing::ValuesIn(kBoards),
                         [](const ::testing::TestParamInfo<Board>& p) {
                           std::string name = p.param.env + std::strlen("TLK_TEST_SIM_COM_");
                           return name;
                         });

}  // namespace
