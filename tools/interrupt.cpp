// Stop flag set by SIGINT/SIGTERM. The handler only writes the flag.
#include "interrupt.h"

#include <signal.h>

namespace tlk {
namespace {

volatile sig_atomic_t g_stop = 0;
struct sigaction g_oldInt {};
struct sigaction g_oldTerm {};

void onStopSignal(int) { g_stop = 1; }

}  // namespace

StopSignals::StopSignals(bool secondSignalKills) {
  g_stop = 0;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = secondSignalKills ? SA_RESETHAND : 0;  // no SA_RESTART: a sleep ends at once
  sigaction(SIGINT, &sa, &g_oldInt);
  sigaction(SIGTERM, &sa, &g_oldTerm);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &g_oldInt, nullptr);
  sigaction(SIGTERM, &g_oldTerm, nullptr);
}

bool stopRequested() { return g_stop != 0; }

}  // namespace tlk
