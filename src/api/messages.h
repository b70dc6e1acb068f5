// The exports' view of the result-code texts (which live below the log, in
// resources/message_text.h) and the handle of the loaded library.
//
// Threads: every function may be called from any thread.
#ifndef TLK_API_MESSAGES_H
#define TLK_API_MESSAGES_H

#include "resources/message_text.h"

// The handle of the loaded library, stored by the module entry point when the
// library is loaded (NULL before that or when the system cannot tell).
void* TlkModuleHandle();

#endif  // TLK_API_MESSAGES_H
