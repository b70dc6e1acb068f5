// Stop flag set by SIGINT/SIGTERM. The handler only writes the flag.
#include "interrupt.h"

#include <signal.h>

namespace tlk {
namespace {

volatile sig_atomic_t g_stop = 0;
int g_depth = 0;  // StopSignals alive; only the outermost clears the flag

void onStopSignal(int) { g_stop = 1; }

}  // namespace

StopSignals::StopSignals(bool secondSignalKills) {
  if (g_depth++ == 0) g_stop = 0;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = secondSignalKills ? SA_RESETHAND : 0;  // no SA_RESTART: a sleep ends at once
  sigaction(SIGINT, &sa, &m_oldInt);
  sigaction(SIGTERM, &sa, &m_oldTerm);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &m_oldInt, nullptr);
  sigaction(SIGTERM, &m_oldTerm, nullptr);
  --g_depth;
}

bool stopRequested() { return g_stop != 0; }

}  // namespace tlk
