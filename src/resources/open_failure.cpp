// The last-open-failure record. See open_failure.h.
#include "resources/open_failure.h"

#include <cstring>
#include <mutex>

namespace tlk {
namespace {

struct Record {
  std::mutex lock;
  bool set = false;
  TlkOpenFailure failure{};
};

Record& TheRecord() {
  static Record* const record = new Record();  // never destroyed: usable until exit
  return *record;
}

}  // namespace

void StoreLastOpenFailure(const TlkOpenFailure& failure) {
  Record& r = TheRecord();
  std::lock_guard<std::mutex> hold(r.lock);
  r.failure = failure;
  r.set = true;
}

bool LoadLastOpenFailure(TlkOpenFailure* failure) {
  Record& r = TheRecord();
  std::lock_guard<std::mutex> hold(r.lock);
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
