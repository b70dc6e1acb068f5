// Ctrl-C for the long-running commands: while a StopSignals object lives,
// SIGINT and SIGTERM only set a flag that the command's loop reads between
// steps (and a sleep ends at once), so the command can stop cleanly, close
// the session and stop the simulator. A second signal during a dump or load
// ends the process at once, should one step take long. Used from the tool's
// one thread; the handler only writes a sig_atomic_t. They nest: the tool
// holds one for its whole run, so that Ctrl-C at any moment ends the
// command at its next step (exit status 130), and an inner one keeps a flag
// that is already set.
#pragma once

#include <signal.h>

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
};

// True once SIGINT or SIGTERM arrived under the current StopSignals.
bool stopRequested();

}  // namespace tlk
