// Test support: a pseudo-terminal pair and a scoped COM-port mapping.
//
// PtyPair opens a pty in raw mode. The test (or a ScriptedPeer) plays the
// target on the master side; the library opens SlavePath() as its serial
// device. The pair keeps its own slave descriptor open for its lifetime so
// the line stays up while the library opens and closes the device.
//
// ScopedComMapping sets TLK_COM<n> to a path for its lifetime and restores
// the previous value. Tests always map the COM numbers they use: an unmapped
// COM1 is /dev/ttyS0, which may be the machine's console.
//
// On Windows (tests/windows/support/pty_pair_win32.cpp) a pair of COM ports
// that scripts/test-windows maps to a socat pty pair stands in: SlavePath()
// is the library's port, MasterFd() the handle of the peer's port, and
// SlaveFd() no descriptor.
//
// Threads: create and destroy both on the test's main thread, before any
// thread that opens ports runs (the environment is process-wide).
#ifndef TLK_TESTS_SUPPORT_PTY_PAIR_H
#define TLK_TESTS_SUPPORT_PTY_PAIR_H

#include <string>

namespace tlk::test {

class PtyPair final {
 public:
  // Opens the pair; on failure records a gtest failure and Ok() is false.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ok() const { return m_master >= 0; }

  // The master descriptor (non-blocking). Owned by the pair.
  int MasterFd() const { return m_master; }

  // The device path the library opens, e.g. "/dev/pts/7".
  const std::string& SlavePath() const { return m_slavePath; }

  // The pair's own slave descriptor, e.g. to inspect the line settings the
  // library applied (TCGETS2). Never read from it while the library reads.
  int SlaveFd() const { return m_slave; }

  // Discards everything written to either side that nobody has read yet.
  void Flush();

  // Waits up to `timeoutMs` until bytes written to the master have reached
  // the slave's input queue (where a purge of the device discards them).
  bool WaitSlaveReadable(int timeoutMs);

 private:
  int m_master = -1;
  int m_slave = -1;
  std::string m_slavePath;
};

class ScopedComMapping final {
 public:
  // Maps COM<comNumber> (COM1 is 1) to `path` through TLK_COM<comNumber>.
  ScopedComMapping(int comNumber, const std::string& path);
  ~ScopedComMapping();
  ScopedComMapping(const ScopedComMapping&) = delete;
  ScopedComMapping& operator=(const ScopedComMapping&) = delete;

  int ComNumber() const { return m_comNumber; }
  // The port index the serial driver takes: ComNumber() - 1.
  int PortIndex() const { return m_comNumber - 1; }

 private:
  int m_comNumber;
  std::string m_name;
  bool m_hadValue = false;
  std::string m_oldValue;
};

}  // namespace tlk::test

#endif  // TLK_TESTS_SUPPORT_PTY_PAIR_H
