// The line of ScriptedPeer on Windows: the peer's COM port of the pair
// (PtyPair), read with the comm timeouts that return as soon as a byte is
// there or the wait is over, written in short bounded pieces so that Finish
// can stop a flood, with an event for the wake-up. See
// tests/support/scripted_peer.h.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/scripted_peer.h"

namespace tlk::test {

namespace {

using Clock = std::chrono::steady_clock;

HANDLE Line(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

DWORD MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left + 1, 1 << 30));
}

// A read returns what is there; with nothing there, it waits up to `ms` for
// the first byte.
void SetReadWait(HANDLE line, DWORD ms) {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = ms == 0 ? 0 : MAXDWORD;
  t.ReadTotalTimeoutConstant = ms;
  t.WriteTotalTimeoutConstant = 200;
  SetCommTimeouts(line, &t);
}

}  // namespace

ScriptedPeer::ScriptedPeer(const PtyPair& pty) : ScriptedPeer(pty.MasterFd()) {}

ScriptedPeer::ScriptedPeer(int masterFd) : m_fd(masterFd) {
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) ADD_FAILURE() << "ScriptedPeer: CreateEvent failed";
  m_wake[0] = static_cast<int>(reinterpret_cast<intptr_t>(wake));
}

ScriptedPeer::~ScriptedPeer() {
  if (m_started && !m_finished) Finish();
  if (m_wake[0] != -1 && m_wake[0] != 0) CloseHandle(Line(m_wake[0]));
}

void ScriptedPeer::Wake() { SetEvent(Line(m_wake[0])); }

void ScriptedPeer::ReadUntil(size_t count, Clock::time_point deadline, Bytes* out) {
  uint8_t chunk[512];
  while (out->size() < count) {
    const DWORD wait = MsLeft(deadline);
    SetReadWait(Line(m_fd), wait);
    const DWORD want = static_cast<DWORD>(std::min(sizeof chunk, count - out->size()));
    DWORD n = 0;
    if (!ReadFile(Line(m_fd), chunk, want, &n, nullptr)) return;  // the line is gone
    if (n > 0) {
      out->insert(out->end(), chunk, chunk + n);
      std::lock_guard<std::mutex> guard(m_receivedLock);
      m_received.insert(m_received.end(), chunk, chunk + n);
      continue;
    }
    if (wait == 0 || Clock::now() >= deadline) return;
  }
}

bool ScriptedPeer::WriteAll(const uint8_t* bytes, size_t count, bool stoppable) {
  size_t sent = 0;
  const Clock::time_point deadline = Clock::now() + kDefaultTimeout;
  while (sent < count) {
    if (stoppable && m_finishing.load()) return false;
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(count - sent, 256));
    DWORD n = 0;
    if (!WriteFile(Line(m_fd), bytes + sent, piece, &n, nullptr)) return false;
    sent += n;
    // Nothing went: the line is full (the write timed out). A flood waits
    // for Finish; a reply for the default timeout.
    if (n == 0 && !stoppable && Clock::now() >= deadline) return false;
  }
  return true;
}

void ScriptedPeer::Pause(Clock::time_point deadline) {
  while (!m_finishing.load()) {
    const DWORD wait = MsLeft(deadline);
    if (wait == 0) return;
    WaitForSingleObject(Line(m_wake[0]), wait);
  }
}

}  // namespace tlk::test
