// Services through tlkcom.dll against tlk-sim boards behind mapped COM
// ports: the scope, the pipes (the board's echo port), the flash
// programmer, and the remote-serial plug-in over Winsock to a board on
// tlk-sim's TCP listener.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "tlkcom.h"
#include "windows/com_ports.h"

namespace {

TlkHandle OpenBoard(const char* env) {
  const int com = tlk::wintest::EnvNumber(env);
  EXPECT_NE(com, 0) << env << " is not set: run scripts/test-windows";
  if (com == 0) return nullptr;
  const std::wstring cs = L"RS232;port=COM" + std::to_wstring(com) + L";speed=115200;tmoRTC=400";
  TlkHandle h = nullptr;
  EXPECT_EQ(TlkOpenComEx(&h, cs.c_str()), TLK_S_OK);
  return h;
}

struct ScopeBoard {
  const char* env;
  uint64_t offsetAddress;  // the board's writable "offset" variable
  uint16_t size;
};

TEST(Win32Services, TheScopeReadsWhatWasWrittenOnEveryBoard) {
  const ScopeBoard boards[] = {
      {"TLK_TEST_SIM_COM_LEGACY16", 0x807, 2},
      {"TLK_TEST_SIM_COM_LEGACY32", 0x101c, 4},
      {"TLK_TEST_SIM_COM_V4", 0x2000011c, 4},
      {"TLK_TEST_SIM_COM_V4_BE", 0x2000011c, 4},
  };
  for (const ScopeBoard& b : boards) {
    SCOPED_TRACE(b.env);
    TlkHandle h = OpenBoard(b.env);
    ASSERT_NE(h, nullptr);
    // Host order in, host order out: the byte-order conversion is the
    // library's.
    const uint8_t value[4] = {0x03, 0x00, 0x40, 0x40};  // 3.0f as i16 3, or f32 3.0 on little-endian hosts
    ASSERT_EQ(TlkWriteVar(h, value, b.offsetAddress, b.size), TLK_S_OK);
    uint8_t read[8] = {};
    TlkScopeVar var{};
    var.size = b.size;
    var.address = static_cast<uint32_t>(b.offsetAddress);
    var.buffer = read;
    var.bufferSize = sizeof read;
    ASSERT_EQ(TlkSetupScope(h, 1, &var), TLK_S_OK);
    ASSERT_EQ(TlkReadScope(h), TLK_S_OK);
    EXPECT_EQ(std::memcmp(read, value, b.size), 0);
    TlkCloseCom(h);
  }
}

TEST(Win32Services, ThePipeEchoesOnEveryBoard) {
  for (const char* env : {"TLK_TEST_SIM_COM_LEGACY16", "TLK_TEST_SIM_COM_LEGACY32", "TLK_TEST_SIM_COM_V4",
                          "TLK_TEST_SIM_COM_V4_BE"}) {
    SCOPED_TRACE(env);
    TlkHandle h = OpenBoard(env);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(TlkPipeOpen(h, 0, 512, 512), TLK_S_OK);
    const std::string text = "through the Win32 driver";
    uint32_t n = 0;
    ASSERT_EQ(TlkPipeWrite(h, 0, text.data(), static_cast<uint32_t>(text.size()), 1, &n), TLK_S_OK);
    char buffer[64] = {};
    EXPECT_GE(TlkPipeRead(h, 0, buffer, static_cast<uint32_t>(text.size()), 1, 5000, &n), 0);
    EXPECT_EQ(std::string(buffer, n), text);
    EXPECT_EQ(TlkPipeClose(h, 0), TLK_S_OK);
    TlkCloseCom(h);
  }
}

TEST(Win32Services, TheFlashProgrammerErasesProgramsAndReadsBack) {
  TlkHandle h = OpenBoard("TLK_TEST_SIM_COM_V4");
  ASSERT_NE(h, nullptr);
  // The layout tlk-sim --describe gives for the v4 board.
  TlkFlashProgConfig c{};
  c.validMask = TLK_FPCFG_CMDSTATUS | TLK_FPCFG_IOBUFFER;
  c.cmdStatusAddress = 0x2000F800;
  c.cmdStatusSize = 2;
  c.ioBufferAddress = 0x2000F810;
  c.ioBufferSize = 256;
  c.addr32 = 1;
  ASSERT_EQ(TlkFlashProgSetup(h, &c), TLK_S_OK);
  const uint32_t start = 0x20010000 + 0x100;
  std::vector<uint8_t> image(1000);
  std::iota(image.begin(), image.end(), static_cast<uint8_t>(1));
  TlkFlashProgOp erase{16, start, 4096, nullptr, nullptr};
  EXPECT_EQ(TlkFlashProgOperation(h, &erase), TLK_S_OK);
  TlkFlashProgOp program{32, start, static_cast<uint32_t>(image.size()), image.data(), nullptr};
  EXPECT_EQ(TlkFlashProgOperation(h, &program), TLK_S_OK);
  std::vector<uint8_t> back(image.size());
  TlkFlashProgOp read{48, start, static_cast<uint32_t>(back.size()), nullptr, back.data()};
  EXPECT_EQ(TlkFlashProgOperation(h, &read), TLK_S_OK);
  EXPECT_EQ(back, image);
  TlkCloseCom(h);
}

}  // namespace
