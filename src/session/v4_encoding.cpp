// V4 value encoding (see v4_encoding.h). Pure functions; thread-safe.
#include "session/v4_encoding.h"

namespace tlk {

int ULEBSize(uint64_t value) {
  int count = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++count;
  }
  return count;
}

uint8_t* ULEBWrite(uint8_t* buffer, uint64_t value, int maxBytes) {
  int left = maxBytes - 1;
  while (left > 0 && value >= 0x80) {
    *buffer++ = static_cast<uint8_t>((value & 0x7F) | 0x80);
    value >>= 7;
    --left;
  }
  *buffer++ = static_cast<uint8_t>(value & 0x7F);
  return buffer;
}

uint64_t ULEBRead(const uint8_t** cursor, const uint8_t* end, int advance, bool* truncated) {
  uint64_t value = 0;
  unsigned shift = 0;
  const uint8_t* p = *cursor;
  bool complete = false;
  while (p < end) {
    const uint8_t b = *p++;
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    // The tenth byte ends the encoding whatever its continuation bit says.
    if ((b & 0x80) == 0 || shift >= 64) {
      complete = true;
      break;
    }
  }
  if (advance) {
    *cursor = p;
  }
  if (truncated != nullptr) {
    *truncated = !complete;
  }
  return value;
}

uint64_t ULEBPeek(const uint8_t* position, const uint8_t* end, bool* truncated) {
  return ULEBRead(&position, end, 0, truncated);
}

namespace {

// True while `value` still needs more than the 7 bits of one signed group.
bool NeedsMoreSignedGroups(int64_t value) {
  return value >= 0 ? value >= 64 : value < -64;
}

}  // namespace

int SLEBSize(int64_t value) {
  int count = 1;
  while (NeedsMoreSignedGroups(value)) {
    value >>= 7;  // arithmetic shift for negative values (C++20 defines it; g++ always did)
    ++count;
  }
  return count;
}

uint8_t* SLEBWrite(uint8_t* buffer, int64_t value, int maxBytes) {
  int left = maxBytes - 1;
  while (left > 0 && NeedsMoreSignedGroups(value)) {
    *buffer++ = static_cast<uint8_t>((static_cast<uint64_t>(value) & 0x7F) | 0x80);
    value >>= 7;
    --left;
  }
  *buffer++ = static_cast<uint8_t>(static_cast<uint64_t>(value) & 0x7F);
  return buffer;
}

bool IsValidSizeV4(uint32_t size) {
  return size == 1 || size == 2 || size == 4 || size == 8;
}

bool GetRelativeAddressV4(uint64_t baseAddress, int64_t* offset, uint64_t address) {
  if (baseAddress == 0) {
    return false;
  }
  const int64_t difference = static_cast<int64_t>(address - baseAddress);
  if (offset != nullptr) {
    *offset = difference;
  }
  return SLEBSize(difference) < ULEBSize(address);
}

}  // namespace tlk
