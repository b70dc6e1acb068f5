// The result-message texts: the formatter over the compiled-in table and
// the system texts, the name lookup, the last plug-in open error and the
// session message hook. See message_text.h.
//
// Threads: the tables are constant. The last plug-in open error is guarded by
// its own mutex (never held while calling out); the session hook is an atomic
// pointer.
#include "resources/message_text.h"

#include <atomic>
#include <cstring>
#include <new>

#include "platform/system_messages.h"
#include "platform/thread_annotations.h"
#include "resources/message_table.h"

namespace {

constexpr uint32_t kPluginErrorTextSize = 256;

// Copies `text` into `buffer`, cut so that it and the NUL fit; returns the
// count stored. The caller has checked buffer and size.
uint32_t CopyCut(const char* text, char* buffer, uint32_t size) {
  size_t length = std::strlen(text);
  if (length > size - 1) {
    length = size - 1;
  }
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<uint32_t>(length);
}

struct PluginOpenError {
  tlk::platform::Mutex lock;
  TlkResult code TLK_GUARDED_BY(lock) = 0;
  char text[kPluginErrorTextSize] TLK_GUARDED_BY(lock) = {};
};

PluginOpenError& LastPluginOpenError() {
  // Never destroyed: a plug-in open that fails during static destruction
  // still finds the record.
  alignas(PluginOpenError) static unsigned char storage[sizeof(PluginOpenError)];
  static PluginOpenError* const record = new (storage) PluginOpenError();
  return *record;
}

std::atomic<TlkSessionMessageFn> g_sessionMessageFn{nullptr};

struct NamedCode {
  TlkResult code;
  const char* name;
};

// System codes the header names; the library's own codes are named by the
// message table.
#define TLK_NAMED(code) {code, #code}
constexpr NamedCode kSystemNames[] = {
    TLK_NAMED(TLK_E_NOTIMPL),      TLK_NAMED(TLK_E_NOINTERFACE), TLK_NAMED(TLK_E_POINTER),
    TLK_NAMED(TLK_E_ABORT),        TLK_NAMED(TLK_E_FAIL),        TLK_NAMED(TLK_E_ACCESSDENIED),
    TLK_NAMED(TLK_E_HANDLE),       TLK_NAMED(TLK_E_OUTOFMEMORY), TLK_NAMED(TLK_E_INVALIDARG),
};
#undef TLK_NAMED

}  // namespace

uint32_t FormatMessageText(uint32_t code, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) {
    return 0;
  }
  if (const tlk::MessageEntry* entry = tlk::FindMessage(code)) {
    return CopyCut(entry->text, buffer, size);
  }
  uint32_t count = tlk::platform::FormatSystemMessage(code, buffer, size);
  if (count == 0) {
    buffer[0] = '\0';
  }
  return count;
}

const char* TlkResultName(TlkResult code) {
  if (const tlk::MessageEntry* entry = tlk::FindMessage(static_cast<uint32_t>(code))) {
    return entry->name;
  }
  for (const NamedCode& named : kSystemNames) {
    if (named.code == code) {
      return named.name;
    }
  }
  return nullptr;
}

void SetLastPluginOpenError(TlkResult code, const char* text) {
  PluginOpenError& record = LastPluginOpenError();
  tlk::platform::ScopedLock<tlk::platform::Mutex> guard(record.lock);
  record.code = code;
  CopyCut(text != nullptr ? text : "", record.text, kPluginErrorTextSize);
}

TlkResult GetLastPluginOpenError(char* buffer, uint32_t size) {
  PluginOpenError& record = LastPluginOpenError();
  tlk::platform::ScopedLock<tlk::platform::Mutex> guard(record.lock);
  if (buffer != nullptr && size != 0) {
    CopyCut(record.text, buffer, size);
  }
  return record.code;
}

TlkSessionMessageFn SetSessionMessageFunction(TlkSessionMessageFn fn) {
  return g_sessionMessageFn.exchange(fn);
}

uint32_t ErrorMessageText(uint32_t code, char* buffer, uint32_t size) {
  uint32_t count = FormatMessageText(code, buffer, size);
  if (count != 0 || buffer == nullptr || size == 0) {
    return count;
  }
  PluginOpenError& record = LastPluginOpenError();
  tlk::platform::ScopedLock<tlk::platform::Mutex> guard(record.lock);
  if (static_cast<uint32_t>(record.code) != code) {
    return 0;
  }
  return CopyCut(record.text, buffer, size);
}

uint32_t SessionMessageText(TlkHandle session, uint32_t code, char* buffer, uint32_t size) {
  if (session == nullptr) {
    return ErrorMessageText(code, buffer, size);
  }
  uint32_t count = FormatMessageText(code, buffer, size);
  if (count != 0 || buffer == nullptr || size == 0) {
    return count;
  }
  TlkSessionMessageFn fn = g_sessionMessageFn.load();
  if (fn == nullptr) {
    return 0;
  }
  // The count comes from outside the library: never report, or let a caller
  // walk, more than the buffer holds.
  count = fn(session, code, buffer, size);
  if (count > size - 1) {
    count = size - 1;
  }
  buffer[count] = '\0';
  return count;
}
