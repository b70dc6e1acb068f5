// The copy-out convention for wide strings (see copy_out.h). Stateless.
#include "session/copy_out.h"

#include <climits>

namespace {

size_t TextLength(const wchar_t* text) { return text != nullptr ? wcslen(text) : 0; }

}  // namespace

TlkResult CopyOutString(wchar_t* buffer, const wchar_t* source, int* size) {
  if (size == nullptr) return TLK_S_FALSE;
  const size_t length = TextLength(source);
  if (buffer == nullptr) {
    *size = length >= static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length) + 1;
    return TLK_S_OK;
  }
  if (*size <= 0) return TLK_S_FALSE;
  const size_t capacity = static_cast<size_t>(*size);
  // The index test keeps a null source, whose length is 0, from being read. "abc" in 5 characters
  // becomes a, b, c and two NULs.
  for (size_t i = 0; i < capacity; ++i) buffer[i] = i < length ? source[i] : L'\0';
  // Changes something only when the text was cut: "abcde" in 4 characters ends as "abc" and the
  // NUL.
  buffer[capacity - 1] = L'\0';
  return length >= capacity ? TLK_S_FALSE : TLK_S_OK;
}

TlkResult AppendOutString(wchar_t* buffer, const wchar_t* source, int* size) {
  if (size == nullptr) return TLK_S_FALSE;
  const size_t length = TextLength(source);
  if (buffer == nullptr) {
    // Added in a wider type so the sum cannot overflow int before it is capped. A running size of
    // 8 plus 10 characters gives 18, with the terminator still counted once.
    const long long total = static_cast<long long>(*size) + static_cast<long long>(length);
    *size = total >= INT_MAX ? INT_MAX : static_cast<int>(total);
    return TLK_S_OK;
  }
  if (*size <= 0) return TLK_S_FALSE;
  // Never look past the caller's buffer for the end of the text in it.
  const size_t used = wcsnlen(buffer, static_cast<size_t>(*size));
  if (used >= static_cast<size_t>(*size)) return TLK_S_FALSE;
  // At least 1 here. A local count leaves the caller's full size intact for the next append.
  int rest = *size - static_cast<int>(used);
  return CopyOutString(buffer + used, source, &rest);
}
