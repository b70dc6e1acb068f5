// ScriptedPeer. See scripted_peer.h.
#include "support/scripted_peer.h"

// The script runs here; the line's own reads, writes and waits are the
// platform's (scripted_peer_line_posix.cpp, and on Windows
// tests/windows/support/scripted_peer_line_win32.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace tlk::test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string Hex(const uint8_t* bytes, size_t count) {
  std::string text;
  char digits[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += digits;
    // Up to 72 bytes are shown in full; a longer run stops after its 64th byte, so 100 bytes print
    // 64 pairs and then " ... (100 bytes)".
    if (i == 63 && count > 72) {
      text += " ... (" + std::to_string(count) + " bytes)";
      break;
    }
  }
  return text.empty() ? "(none)" : text;
}

std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

ScriptedPeer& ScriptedPeer::Expect(Bytes request, std::chrono::milliseconds timeout) {
  m_steps.push_back(Step{Kind::kExpect, std::move(request), 0, 0, timeout, {}});
  return *this;
}

ScriptedPeer& ScriptedPeer::ExpectAny(size_t count, std::chrono::milliseconds timeout) {
  m_steps.push_back(Step{Kind::kExpectAny, {}, count, 0, timeout, {}});
  return *this;
}

ScriptedPeer& ScriptedPeer::ExpectSilence(std::chrono::milliseconds window) {
  m_steps.push_back(Step{Kind::kSilence, {}, 0, 0, window, {}});
  return *this;
}

ScriptedPeer& ScriptedPeer::Reply(Bytes bytes) {
  const size_t size = bytes.size();
  // A piece size equal to the whole length makes the reply loop write once. For an empty reply
  // both are 0 and the loop body does not run.
  m_steps.push_back(Step{Kind::kReply, std::move(bytes), 0, size, {}, {}});
  return *this;
}

ScriptedPeer& ScriptedPeer::ReplyInPieces(Bytes bytes, size_t pieceSize, std::chrono::milliseconds gap) {
  // The reply loop advances by the piece size, so 0 is raised to 1 to let it end.
  m_steps.push_back(Step{Kind::kReply, std::move(bytes), 0, std::max<size_t>(pieceSize, 1), gap, {}});
  return *this;
}

ScriptedPeer& ScriptedPeer::Echo() {
  m_steps.push_back(Step{Kind::kEcho, {}, 0, 0, {}, {}});
  return *this;
}

ScriptedPeer& ScriptedPeer::Flood(size_t count) {
  m_steps.push_back(Step{Kind::kFlood, {}, count, 0, {}, {}});
  return *this;
}

ScriptedPeer& ScriptedPeer::Delay(std::chrono::milliseconds pause) {
  m_steps.push_back(Step{Kind::kDelay, {}, 0, 0, pause, {}});
  return *this;
}

ScriptedPeer& ScriptedPeer::Do(std::function<void()> action) {
  m_steps.push_back(Step{Kind::kDo, {}, 0, 0, {}, std::move(action)});
  return *this;
}

void ScriptedPeer::Start() {
  if (m_started) {
    ADD_FAILURE() << "ScriptedPeer::Start called twice";
    return;
  }
  m_started = true;
  m_thread = std::thread([this] { Run(); });
}

bool ScriptedPeer::Finish() {
  if (!m_started || m_finished) return m_ok.load();
  m_finished = true;
  m_finishing.store(true);
  Wake();
  m_thread.join();

  // Anything still arriving was not in the script.
  Bytes extra;
  ReadUntil(4096, Clock::now(), &extra);
  if (!extra.empty()) {
    ADD_FAILURE() << "ScriptedPeer: unexpected bytes after the script: " << Hex(extra);
    m_ok.store(false);
  }
  return m_ok.load();
}

Bytes ScriptedPeer::Received() const {
  std::lock_guard<std::mutex> guard(m_receivedLock);
  return m_received;
}

void ScriptedPeer::Run() {
  for (size_t i = 0; i < m_steps.size(); ++i) {
    if (!RunStep(i, m_steps[i])) {
      m_ok.store(false);
      return;  // later steps make no sense after a failed one
    }
  }
}

bool ScriptedPeer::RunStep(size_t index, const Step& step) {
  switch (step.kind) {
    case Kind::kExpect:
    case Kind::kExpectAny: {
      const size_t count = step.kind == Kind::kExpect ? step.bytes.size() : step.count;
      Bytes got;
      ReadUntil(count, Clock::now() + step.time, &got);
      // Stored for ExpectAny as well as Expect, so a later Echo sends what really arrived.
      m_lastExpected = got;
      if (step.kind == Kind::kExpect && got != step.bytes) {
        ADD_FAILURE() << "ScriptedPeer step " << index << ": request mismatch\n  expected: " << Hex(step.bytes)
                      << "\n  received: " << Hex(got);
        return false;
      }
      if (got.size() != count) {
        ADD_FAILURE() << "ScriptedPeer step " << index << ": expected " << count << " bytes, received "
                      << got.size() << ": " << Hex(got);
        return false;
      }
      return true;
    }
    case Kind::kSilence: {
      Bytes got;
      ReadUntil(1, Clock::now() + step.time, &got);
      if (!got.empty()) {
        // Collects whatever else is already waiting, so the failure shows more than the first
        // byte.
        Bytes more;
        ReadUntil(4096, Clock::now(), &more);
        got.insert(got.end(), more.begin(), more.end());
        ADD_FAILURE() << "ScriptedPeer step " << index << ": expected silence, received " << Hex(got);
        return false;
      }
      return true;
    }
    case Kind::kReply: {
      for (size_t at = 0; at < step.bytes.size(); at += step.pieceSize) {
        // The gap comes before each piece but the first: 5 bytes in pieces of 2 go out as 2, 2 and
        // 1 with two gaps.
        if (at > 0 && step.time.count() > 0) Pause(Clock::now() + step.time);
        const size_t n = std::min(step.pieceSize, step.bytes.size() - at);
        if (!WriteAll(step.bytes.data() + at, n, false)) {
          ADD_FAILURE() << "ScriptedPeer step " << index << ": write failed";
          return false;
        }
      }
      return true;
    }
    case Kind::kEcho:
      if (!WriteAll(m_lastExpected.data(), m_lastExpected.size(), false)) {
        ADD_FAILURE() << "ScriptedPeer step " << index << ": echo failed";
        return false;
      }
      return true;
    case Kind::kFlood: {
      uint8_t chunk[256];
      size_t written = 0;
      uint8_t value = 0x31;
      while (written < step.count && !m_finishing.load()) {
        const size_t n = std::min(sizeof chunk, step.count - written);
        for (size_t i = 0; i < n; ++i) {
          // The noise is the same on each run: 0x31 * 5 + 3 gives 0xF8, then 0xDB. Only the stored
          // byte is swapped for 0x2C, so the sequence itself goes on from the unswapped value.
          value = static_cast<uint8_t>(value * 5 + 3);
          chunk[i] = value == 0x2B ? 0x2C : value;
        }
        if (!WriteAll(chunk, n, true)) break;
        written += n;
        m_floodWritten.fetch_add(n);
      }
      return true;
    }
    case Kind::kDelay:
      Pause(Clock::now() + step.time);
      return true;
    case Kind::kDo:
      if (step.action) step.action();
      return true;
  }
  return false;
}

}  // namespace tlk::test
