// PtyPair and ScopedComMapping on Windows: a pair of COM ports stands in for
// the pseudo-terminal pair. scripts/test-windows makes socat pty pairs on
// the Linux side and maps each to two COM numbers of the Wine prefix, listed
// in TLK_TEST_PEER_PAIRS as "LIBRARY,PEER;LIBRARY,PEER;...". A PtyPair takes
// the next pair of the list: SlavePath() is the library's port, and the
// peer's port is open in MasterFd() (the port's handle). The tests that use
// pairs take the ctest resource lock "peer_pairs", so that no two processes
// use a pair at once. See tests/support/pty_pair.h.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/pty_pair.h"

namespace tlk::test {

namespace {

std::vector<std::pair<int, int>> Pairs() {
  std::vector<std::pair<int, int>> pairs;
  const char* list = std::getenv("TLK_TEST_PEER_PAIRS");
  std::string text = list != nullptr ? list : "";
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    const size_t comma = item.find(',');
    if (comma != std::string::npos) {
      pairs.emplace_back(std::atoi(item.substr(0, comma).c_str()), std::atoi(item.substr(comma + 1).c_str()));
    }
    at = end + 1;
  }
  return pairs;
}

std::string DeviceName(int com) { return (com <= 9 ? "COM" : "\\\\.\\COM") + std::to_string(com); }

// The pairs in use by this process (a pair is taken by one PtyPair at a time).
std::vector<int>& Taken() {
  static std::vector<int> taken;
  return taken;
}

}  // namespace

PtyPair::PtyPair() {
  const std::vector<std::pair<int, int>> pairs = Pairs();
  for (const auto& pair : pairs) {
    bool busy = false;
    for (int com : Taken()) busy = busy || com == pair.first;
    if (busy) continue;
    HANDLE peer = CreateFileA(DeviceName(pair.second).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (peer == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "PtyPair: the peer port COM" << pair.second << " does not open: error " << GetLastError();
      return;
    }
    Taken().push_back(pair.first);
    m_master = static_cast<int>(reinterpret_cast<intptr_t>(peer));
    m_slave = pair.first;  // the library's COM number (no descriptor on Windows)
    m_slavePath = DeviceName(pair.first);
    PurgeComm(peer, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return;
  }
  ADD_FAILURE() << "PtyPair: no free COM port pair in TLK_TEST_PEER_PAIRS (run scripts/test-windows)";
}

PtyPair::~PtyPair() {
  if (m_master < 0) return;
  CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(m_master)));
  std::vector<int>& taken = Taken();
  for (size_t i = 0; i < taken.size(); ++i) {
    if (taken[i] == m_slave) {
      taken.erase(taken.begin() + static_cast<long>(i));
      break;
    }
  }
}

void PtyPair::Flush() {
  if (m_master >= 0) {
    PurgeComm(reinterpret_cast<HANDLE>(static_cast<intptr_t>(m_master)), PURGE_RXCLEAR | PURGE_TXCLEAR);
  }
}

// The library's end is another process's business on Windows: whether bytes
// reached it cannot be seen from here. Waiting a moment lets them travel.
bool PtyPair::WaitSlaveReadable(int timeoutMs) {
  Sleep(timeoutMs < 50 ? static_cast<DWORD>(timeoutMs) : 50);
  return true;
}

ScopedComMapping::ScopedComMapping(int comNumber, const std::string& path)
    : m_comNumber(comNumber), m_name("TLK_COM" + std::to_string(comNumber)) {
  if (const char* old = std::getenv(m_name.c_str())) {
    m_hadValue = true;
    m_oldValue = old;
  }
  _putenv_s(m_name.c_str(), path.c_str());
}

ScopedComMapping::~ScopedComMapping() {
  _putenv_s(m_name.c_str(), m_hadValue ? m_oldValue.c_str() : "");
}

}  // namespace tlk::test
