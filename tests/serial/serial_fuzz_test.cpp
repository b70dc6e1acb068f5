// Random inputs for the two parsers of the serial side: connect strings and
// response frames. Each must end with a documented result, never read or
// write outside its buffers (run under the sanitizers), and a parsed connect
// string must build back into one that parses to the same values.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "serial/tlk_rs232.h"
#include "support/scripted_peer.h"
#include "tlkcom.h"

namespace {

std::wstring RandomConnectString(std::mt19937& rng) {
  static const wchar_t* const kTokens[] = {L"RS232", L"rs232", L";", L" ", L"\t", L"port", L"PORT", L"=", L"COM",
                                           L"com", L"speed", L"tmoRI", L"tmoRTM", L"tmoRTC", L"tmoWTM", L"tmoWTC",
                                           L"0x", L"-", L"+", L"0", L"7", L"42", L"99999999999", L"ff", L"\x263A"};
  std::wstring text;
  const int pieces = std::uniform_int_distribution<int>(0, 40)(rng);
  if (rng() % 2 == 0) {
    text = rng() % 2 == 0 ? L"RS232; port = COM" : L" rs232x;COM";
    text += std::to_wstring(static_cast<int>(rng() % 200) - 10);
  }
  for (int i = 0; i < pieces; ++i) {
    if (rng() % 20 == 0) {
      text.append(std::uniform_int_distribution<size_t>(1, 300)(rng), static_cast<wchar_t>(L'a' + rng() % 26));
    } else {
      text += kTokens[rng() % (sizeof kTokens / sizeof kTokens[0])];
    }
  }
  return text;
}

TEST(SerialFuzz, ConnectStringsParseOrFailCleanlyAndRoundTrip) {
  std::mt19937 rng(20240611);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::wstring text = RandomConnectString(rng);
    int com = 0;
    DCB dcb{};
    COMMTIMEOUTS tmo{};
    const TlkResult hr = TlkIsRS232ConnectString(text.c_str(), &com, &dcb, &tmo);
    ASSERT_TRUE(hr == TLK_S_OK || hr == TLK_E_FAIL || hr == TLK_E_INVALIDARG)
        << std::hex << hr << " for " << std::string(text.begin(), text.end());
    if (hr != TLK_S_OK) continue;
    ++parsed;
    int size = 0;
    ASSERT_EQ(TLK_S_OK, TlkBuildRS232ConnectString(com, &dcb, &tmo, nullptr, &size));
    std::wstring built(static_cast<size_t>(size), L'#');
    ASSERT_EQ(TLK_S_OK, TlkBuildRS232ConnectString(com, &dcb, &tmo, &built[0], &size));
    int com2 = 0;
    DCB dcb2{};
    COMMTIMEOUTS tmo2{};
    ASSERT_EQ(TLK_S_OK, TlkIsRS232ConnectString(built.c_str(), &com2, &dcb2, &tmo2));
    EXPECT_EQ(com, com2);
    EXPECT_EQ(dcb.BaudRate, dcb2.BaudRate);
    EXPECT_EQ(0, std::memcmp(&tmo, &tmo2, sizeof tmo));
  }
  EXPECT_GT(parsed, 1000);  // the generator reaches the interesting paths
}

// A transport whose line is a fixed list of bytes; past its end reads come
// up short, as on a line that went quiet.
class ByteLine final : public CTlkRS232 {
 public:
  explicit ByteLine(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
  uint32_t Read(void* buffer, uint32_t count) override {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, m_bytes.size() - m_pos));
    if (n > 0) std::memcpy(buffer, m_bytes.data() + m_pos, n);
    m_pos += n;
    return n;
  }
  size_t Consumed() const { return m_pos; }

 private:
  std::vector<uint8_t> m_bytes;
  size_t m_pos = 0;
};

TEST(SerialFuzz, RandomResponsesEndWithADocumentedResult) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Bytes biased towards the start byte and the status bits.
    std::vector<uint8_t> bytes(std::uniform_int_distribution<size_t>(0, 600)(rng));
    for (auto& b : bytes) {
      const unsigned pick = rng() % 8;
      b = pick < 2 ? 0x2B : pick == 2 ? static_cast<uint8_t>(0x40 | (rng() % 16)) : static_cast<uint8_t>(rng());
    }
    const uint16_t size = static_cast<uint16_t>(rng() % 300);
    const uint8_t generation = rng() % 2 == 0 ? TLK_FRAMING_LEGACY : TLK_FRAMING_V4;
    ByteLine line(bytes);
    std::vector<uint8_t> response(size + 8u, 0xEE);
    uint16_t length = 0xFFFF;
    const TlkResult hr = line.ReceiveFrame(response.data(), size, &length, generation);
    SCOPED_TRACE(tlk::test::Hex(bytes));
    const bool status = (hr >= 0 && hr <= 0x7F) || (hr >= TLK_RESULT(0x80000080) && hr <= TLK_RESULT(0x800000FF));
    ASSERT_TRUE(status || hr == TLK_E_RESPONSE_TIMEOUT || hr == TLK_E_RESPONSE_CHECKSUM ||
                hr == TLK_E_RESPONSE_OVERFLOW)
        << std::hex << hr;
    if (hr == TLK_E_RESPONSE_TIMEOUT || hr == TLK_E_RESPONSE_OVERFLOW) {
      EXPECT_EQ(0xFFFF, length);
    } else {
      EXPECT_LE(length, size);
    }
    for (size_t k = size; k < response.size(); ++k) ASSERT_EQ(0xEE, response[k]) << "written past the size";
  }
}

}  // namespace
