// The COM ports of the Windows tests, as scripts/test-windows maps them in
// the Wine prefix: TLK_TEST_PEER_COMS="A,B" names the two ends of a socat
// pair (the library opens A, the test's peer B), TLK_TEST_SIM_COM_<BOARD>
// (LEGACY16, LEGACY32, V4, V4_BE, V4_PROTECTED) the port of a tlk-sim board
// on the Linux side, and TLK_TEST_SIM_PASSWORD the protected board's
// password. A test that finds no mapping fails: run them through
// scripts/test-windows.
#ifndef TLK_TESTS_WINDOWS_COM_PORTS_H
#define TLK_TESTS_WINDOWS_COM_PORTS_H

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tlk::wintest {

using Bytes = std::vector<uint8_t>;

// Wine announces itself through an export of its ntdll that Windows lacks.
inline bool RunningOnWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline int EnvNumber(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : 0;
}

// The two COM numbers of the socat pair, 0 when not mapped.
inline void PeerComs(int* library, int* peer) {
  *library = 0;
  *peer = 0;
  const char* value = std::getenv("TLK_TEST_PEER_COMS");
  if (value == nullptr) return;
  const std::string text = value;
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return;
  *library = std::atoi(text.substr(0, comma).c_str());
  *peer = std::atoi(text.substr(comma + 1).c_str());
}

inline std::wstring ComDeviceName(int com) {
  return (com <= 9 ? L"COM" : L"\\\\.\\COM") + std::to_wstring(com);
}

// The far end of the socat pair, on the Win32 comm API directly (not the
// library's driver): reads what the library sent and answers, byte for byte.
class ComPeer final {
 public:
  explicit ComPeer(int com) {
    m_port = CreateFileW(ComDeviceName(com).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    if (m_port == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "the peer cannot open COM" << com << ": error " << GetLastError();
      return;
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 200;
    timeouts.ReadTotalTimeoutConstant = 5000;
    SetCommTimeouts(m_port, &timeouts);
  }
  ~ComPeer() {
    if (m_port != INVALID_HANDLE_VALUE) CloseHandle(m_port);
  }
  ComPeer(const ComPeer&) = delete;
  ComPeer& operator=(const ComPeer&) = delete;

  bool Ok() const { return m_port != INVALID_HANDLE_VALUE; }

  // Reads `count` bytes (fewer when none come for a while).
  Bytes Read(size_t count) {
    Bytes data(count);
    DWORD got = 0;
    size_t have = 0;
    while (have < count && ReadFile(m_port, data.data() + have, static_cast<DWORD>(count - have), &got, nullptr) &&
           got > 0) {
      have += got;
    }
    data.resize(have);
    return data;
  }

  void Write(const Bytes& data) {
    DWORD written = 0;
    WriteFile(m_port, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    EXPECT_EQ(written, data.size());
  }

 private:
  HANDLE m_port = INVALID_HANDLE_VALUE;
};

}  // namespace tlk::wintest

#endif  // TLK_TESTS_WINDOWS_COM_PORTS_H
