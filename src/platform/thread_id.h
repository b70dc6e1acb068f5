// The kernel's id of the calling thread: unique among the live threads of the
// system, never 0. Safe from any thread.
#ifndef TLK_PLATFORM_THREAD_ID_H
#define TLK_PLATFORM_THREAD_ID_H

#include <cstdint>

namespace tlk::platform {

uint32_t CurrentThreadId();

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_THREAD_ID_H
