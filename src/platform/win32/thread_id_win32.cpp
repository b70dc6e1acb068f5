// The calling thread's id on Windows. See thread_id.h.
#include <windows.h>

#include "platform/thread_id.h"

namespace tlk::platform {

uint32_t CurrentThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

}  // namespace tlk::platform
