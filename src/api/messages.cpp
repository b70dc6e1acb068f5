// The result-message exports: thin C entry points over the message texts of
// src/resources/.
//
// Threads: callable from any thread (see resources/message_text.h).
#include "api/messages.h"

TLK_API uint32_t TlkGetErrorMessage(uint32_t code, char* buffer, uint32_t size) {
  return ErrorMessageText(code, buffer, size);
}

TLK_API uint32_t TlkGetErrorMessage2(TlkHandle handle, uint32_t code, char* buffer,
                                     uint32_t size) {
  return SessionMessageText(handle, code, buffer, size);
}
