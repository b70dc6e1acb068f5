// Test support: ScriptedPeer, the far end of a serial line that follows a
// script and checks the exact bytes the library sends.
//
// A script is a list of steps run in order on a thread of its own:
//   Expect(bytes)        read exactly these bytes (within a timeout); on a
//                        mismatch or a short read, record a gtest failure
//                        showing expected and received bytes as hex
//   ExpectAny(n)         read n bytes whatever they are
//   ExpectSilence(ms)    nothing may arrive for `ms`
//   Reply(bytes)         write these bytes in one go
//   ReplyInPieces(b,n,g) write them n bytes at a time with a gap g between
//   Echo()               write back the bytes of the previous Expect
//   Flood(n)             write n bytes of noise (never 0x2B) as fast as the
//                        line takes them
//   Delay(ms)            pause (keep it to a few milliseconds)
//   Do(fn)               run fn on the peer thread
// Example (a legacy 16-bit read of 0x1000 answered with 0x1234):
//
//   tlk::test::PtyPair pty;
//   tlk::test::ScopedComMapping com(41, pty.SlavePath());
//   tlk::test::ScriptedPeer peer(pty);
//   peer.Expect({0x2B, 0xD1, 0x00, 0x10, 0x1F}).Reply({0x2B, 0x00, 0x34, 0x12, 0xBA});
//   peer.Start();
//   ... open COM41 (port index 40) and run the request ...
//   EXPECT_TRUE(peer.Finish());
//
// Finish() waits until the script has run, cutting short a Delay or a Flood
// that is still running (an Expect still waits for its own timeout), joins
// the thread and records a failure for every byte that arrived after the
// last step (the library sent more than the script expected). The destructor
// calls Finish() when the test did not.
//
// Threads: build the script and call Start/Finish from one thread; the
// steps run on the peer thread. gtest failures from the peer thread are
// attributed to the running test.
#ifndef TLK_TESTS_SUPPORT_SCRIPTED_PEER_H
#define TLK_TESTS_SUPPORT_SCRIPTED_PEER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

namespace tlk::test {

using Bytes = std::vector<uint8_t>;

// "2B D1 00 10 1F"
std::string Hex(const uint8_t* bytes, size_t count);
std::string Hex(const Bytes& bytes);

class ScriptedPeer final {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{2000};

  explicit ScriptedPeer(const PtyPair& pty);
  explicit ScriptedPeer(int masterFd);  // the fd stays owned by the caller
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  ScriptedPeer& Expect(Bytes request, std::chrono::milliseconds timeout = kDefaultTimeout);
  ScriptedPeer& ExpectAny(size_t count, std::chrono::milliseconds timeout = kDefaultTimeout);
  ScriptedPeer& ExpectSilence(std::chrono::milliseconds window);
  ScriptedPeer& Reply(Bytes bytes);
  ScriptedPeer& ReplyInPieces(Bytes bytes, size_t pieceSize, std::chrono::milliseconds gap);
  ScriptedPeer& Echo();
  ScriptedPeer& Flood(size_t count);
  ScriptedPeer& Delay(std::chrono::milliseconds pause);
  ScriptedPeer& Do(std::function<void()> action);

  // Starts running the script. Call once.
  void Start();

  // See the file comment. True when every step ran and matched and nothing
  // unexpected arrived.
  bool Finish();

  // Every byte read from the line so far, in order (safe after Finish).
  Bytes Received() const;

  // Bytes of noise actually written by Flood steps.
  size_t FloodWritten() const { return m_floodWritten.load(); }

 private:
  enum class Kind { kExpect, kExpectAny, kSilence, kReply, kEcho, kFlood, kDelay, kDo };
  struct Step {
    Kind kind;
    Bytes bytes;
    size_t count = 0;
    size_t pieceSize = 0;
    std::chrono::milliseconds time{0};
    std::function<void()> action;
  };

  void Run();
  bool RunStep(size_t index, const Step& step);
  // Reads up to `count` bytes until `deadline`; appends to `out`.
  void ReadUntil(size_t count, std::chrono::steady_clock::time_point deadline, Bytes* out);
  // Writes all bytes; false when stopped by Finish or the line failed.
  bool WriteAll(const uint8_t* bytes, size_t count, bool stoppable);
  // Waits until `deadline` or until Finish is called.
  void Pause(std::chrono::steady_clock::time_point deadline);
  // Ends a Pause or a stoppable WriteAll at once.
  void Wake();

  // The line and the wake-up: descriptors on Linux, handles on Windows.
  int m_fd;
  int m_wake[2] = {-1, -1};
  std::vector<Step> m_steps;
  std::thread m_thread;
  std::atomic<bool> m_finishing{false};
  std::atomic<bool> m_ok{true};
  std::atomic<size_t> m_floodWritten{0};
  bool m_started = false;
  bool m_finished = false;
  mutable std::mutex m_receivedLock;
  Bytes m_received;
  Bytes m_lastExpected;
};

}  // namespace tlk::test

#endif  // TLK_TESTS_SUPPORT_SCRIPTED_PEER_H
