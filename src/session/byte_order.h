// Byte-order converters between target memory order and host order.
//
// A converter works in place on a buffer of `size` bytes. The session keeps
// one converter for each direction, chosen at detection from the target's
// big-endian flag; byte reversal is its own inverse, so one function serves
// both directions. The functions are pure and safe to call from any thread.
#ifndef TLKCOM_SESSION_BYTE_ORDER_H
#define TLKCOM_SESSION_BYTE_ORDER_H

#include <cstdint>

// Signature shared by both converters: converts `size` bytes at `data` in
// place. `data` may be null only when `size` is 0.
using TlkByteConverter = void (*)(void* data, uint16_t size);

// Leaves the bytes as they are (little-endian target on a little-endian host).
void TlkKeepBytes(void* data, uint16_t size);

// Reverses the order of all `size` bytes; sizes 0 and 1 change nothing.
void TlkSwapBytes(void* data, uint16_t size);

// The converter for a target whose configuration flags say big-endian or not.
inline TlkByteConverter TlkSelectConverter(bool bigEndian) {
  return bigEndian ? &TlkSwapBytes : &TlkKeepBytes;
}

#endif  // TLKCOM_SESSION_BYTE_ORDER_H
