// What the module entry point (src/platform/) runs: once when the library
// is loaded, before any export can be called, it stores the module handle.
// It starts no thread and allocates nothing; the message table is compiled in and the log object
// lives in static storage. At unload the log gives its ring buffer back.
//
// Threads: the loader runs the entry point before any caller thread can reach
// the library; the stored handle is read-only afterwards.
#include <atomic>

#include "api/messages.h"
#include "log/tlk_log.h"
#include "platform/module.h"
#include "resources/message_text.h"
#include "api/session_table.h"

namespace {

std::atomic<void*> g_moduleHandle{nullptr};

}  // namespace

namespace tlk {

void OnModuleAttach() {
  g_moduleHandle.store(platform::QueryModuleHandle());
  CTlkLog::Instance();
  // A session's own texts (a plug-in's) come from its transport.
  SetSessionMessageFunction(&SessionTransportText);
}

void OnModuleDetach() { CTlkLog::Instance().Shutdown(); }

}  // namespace tlk

void* TlkModuleHandle() { return g_moduleHandle.load(); }
