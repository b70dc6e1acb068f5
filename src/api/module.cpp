// The module entry point: runs once when the library is loaded, before any
// export can be called, and stores the module handle. It starts no thread and
// allocates nothing; the message table is compiled in and the log object
// lives in static storage. At unload the log gives its ring buffer back.
//
// Threads: the loader runs the entry point before any caller thread can reach
// the library; the stored handle is read-only afterwards.
#include <atomic>

#include "api/messages.h"
#include "log/tlk_log.h"
#include "platform/module.h"

namespace {

std::atomic<void*> g_moduleHandle{nullptr};

__attribute__((constructor)) void TlkModuleAttach() {
  g_moduleHandle.store(tlk::platform::QueryModuleHandle());
  CTlkLog::Instance();
}

__attribute__((destructor)) void TlkModuleDetach() { CTlkLog::Instance().Shutdown(); }

}  // namespace

void* TlkModuleHandle() { return g_moduleHandle.load(); }
