// Ctrl-C for the long-running commands: while a StopSignals object lives,
// SIGINT and SIGTERM only set a flag that the command's loop reads between
// steps (and a sleep ends at once), so the command can stop cleanly, close
// the session and stop the simulator. A second signal during a dump or load
// ends the process at once, should one step take long; before it does, the
// files registered with removeOnAbruptExit() are removed. Used from the
// tool's one thread; the handler only writes a sig_atomic_t (and, ending the
// process, calls unlink). They nest: the tool
// holds one for its whole run, so that Ctrl-C at any moment ends the
// command at its next step (exit status 130), and an inner one keeps a flag
// that is already set.
#pragma once

#include <signal.h>

#include <string>

namespace tlk {

class StopSignals final {
public:
  // `secondSignalKills`: the first signal restores the default action.
  explicit StopSignals(bool secondSignalKills);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

private:
  struct sigaction m_oldInt {};
  struct sigaction m_oldTerm {};
  bool m_oldSecondSignalKills;
};

// True once SIGINT or SIGTERM arrived under the current StopSignals.
bool stopRequested();

// For one library call that has nothing to keep and may run long (the
// detection, several exchanges each up to the reply timeout): while it
// lives, SIGINT and SIGTERM end the process at once with status 130. The
// handler frees the serial device for the next opener (the exclusive flag
// stays on a pseudo-terminal whose other end is still open), writes the
// prepared messages and exits; only async-signal-safe calls.
class ExitOnSignal final {
public:
  // `deviceFd`: the session's descriptor of the device, -1 when unknown.
  // `stderrText` and `stdoutText` are written as they are (may be empty).
  ExitOnSignal(int deviceFd, const std::string& stderrText, const std::string& stdoutText);
  ~ExitOnSignal();
  ExitOnSignal(const ExitOnSignal&) = delete;
  ExitOnSignal& operator=(const ExitOnSignal&) = delete;

private:
  struct sigaction m_oldInt {};
  struct sigaction m_oldTerm {};
};

// The temporaries of outputs not yet in place, removed when a signal ends the
// process at once (the second Ctrl-C of a dump, Ctrl-C during detection);
// nothing can remove them after SIGKILL. removeOnAbruptExit returns a slot
// for forgetOnAbruptExit, or -1 when all slots are taken (the file then stays
// behind on such an exit).
int removeOnAbruptExit(const std::string& path);
void forgetOnAbruptExit(int slot);

// The descriptor of this process that has the character device `path`
// open (the library's session), or -1.
int findOwnDescriptor(const std::string& path);

}  // namespace tlk
