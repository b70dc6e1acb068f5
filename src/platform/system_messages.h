// The system message texts: the operating system's own texts for the common
// system result codes (E_FAIL, E_INVALIDARG, ...), each ending in CR LF, as
// the message formatter of the system hands them out. The library's own
// codes are not here; they come from the compiled-in message table.
//
// Threads: stateless; may be called from any thread.
#ifndef TLK_PLATFORM_SYSTEM_MESSAGES_H
#define TLK_PLATFORM_SYSTEM_MESSAGES_H

#include <cstdint>

namespace tlk::platform {

// Copies the system's text for `code` into `buffer` of `size` bytes, cut to
// fit and NUL-terminated, and returns the number of characters stored (not
// counting the NUL). Returns 0 and writes nothing when the system knows no
// text for the code, when `buffer` is NULL or when `size` is 0.
uint32_t FormatSystemMessage(uint32_t code, char* buffer, uint32_t size);

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_SYSTEM_MESSAGES_H
