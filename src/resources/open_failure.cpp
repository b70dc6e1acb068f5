// The last-open-failure record. See open_failure.h.
#include "resources/open_failure.h"

#include <cstring>

#include "platform/thread_annotations.h"

namespace tlk {
namespace {

struct Record {
  tlk::platform::Mutex lock;
  bool set TLK_GUARDED_BY(lock) = false;
  TlkOpenFailure failure TLK_GUARDED_BY(lock){};
};

Record& TheRecord() {
  static Record* const record = new Record();  // never destroyed: usable until exit
  return *record;
}

}  // namespace

void StoreLastOpenFailure(const TlkOpenFailure& failure) {
  Record& r = TheRecord();
  tlk::platform::ScopedLock<tlk::platform::Mutex> hold(r.lock);
  r.failure = failure;
  r.set = true;
}

bool LoadLastOpenFailure(TlkOpenFailure* failure) {
  Record& r = TheRecord();
  tlk::platform::ScopedLock<tlk::platform::Mutex> hold(r.lock);
  *failure = r.set ? r.failure : TlkOpenFailure{};
  return r.set;
}

void CopyOpenFailureText(char* field, size_t size, const char* text) {
  if (size == 0) return;
  size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n >= size) {
    n = size - 1;
    // Do not leave half a UTF-8 character at the end.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  if (n > 0) std::memcpy(field, text, n);
  std::memset(field + n, 0, size - n);
}

}  // namespace tlk
