// V4 value encoding: the variable-length integers of protocol V4 (unsigned
// and signed LEB128 of 64-bit values), their sizes, the check of V4 element
// sizes and the choice between an absolute and a base-relative address.
//
// Pure functions on caller-owned memory: safe to call from any thread. The
// readers take the end of the received bytes and never look at or past it.
#ifndef TLK_SESSION_V4_ENCODING_H
#define TLK_SESSION_V4_ENCODING_H

#include <cstdint>

namespace tlk {

// The longest encoding of a 64-bit value, and the maximum every caller passes
// to the writers.
constexpr int kV4IntMaxBytes = 10;

// Number of bytes of the unsigned encoding of `value` (1 to 10).
int ULEBSize(uint64_t value);

// Writes the unsigned encoding of `value` at `buffer`, at most `maxBytes`
// bytes (at least one). When `maxBytes` is too small the encoding is cut: the
// last byte carries the next 7 bits without a continuation bit. `buffer` must
// have room for max(maxBytes, 1) bytes. Returns the position after the last
// byte written.
uint8_t* ULEBWrite(uint8_t* buffer, uint64_t value, int maxBytes);

// Reads one unsigned V4 integer starting at *cursor, reading no byte at or
// after `end` and at most 10 bytes; groups above bit 63 are dropped. When
// `advance` is non-zero *cursor is moved past the bytes read. When the input
// ends before the last byte of the encoding (including an empty input), the
// value holds the groups read so far, *cursor (with `advance`) stops at `end`
// and *truncated, when given, is set to true; otherwise *truncated is false.
uint64_t ULEBRead(const uint8_t** cursor, const uint8_t* end, int advance,
                  bool* truncated = nullptr);

// ULEBRead() at `position` without moving anything.
uint64_t ULEBPeek(const uint8_t* position, const uint8_t* end, bool* truncated = nullptr);

// Number of bytes of the signed encoding of `value` (1 to 10).
int SLEBSize(int64_t value);

// Writes the signed encoding of `value`, with the same limit rule as
// ULEBWrite(). Returns the position after the last byte written.
uint8_t* SLEBWrite(uint8_t* buffer, int64_t value, int maxBytes);

// True for the V4 element sizes 1, 2, 4 and 8.
bool IsValidSizeV4(uint32_t size);

// Chooses the address form of a V4 request. With `baseAddress` 0 the target
// offers no base-relative form: returns false and leaves *offset alone.
// Otherwise stores address - baseAddress (two's complement) in *offset when
// `offset` is not null, and returns true when the signed encoding of that
// offset is shorter than the unsigned encoding of `address` (equal lengths
// choose the absolute form).
bool GetRelativeAddressV4(uint64_t baseAddress, int64_t* offset, uint64_t address);

}  // namespace tlk

#endif  // TLK_SESSION_V4_ENCODING_H
