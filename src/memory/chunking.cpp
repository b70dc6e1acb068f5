// Chunk planning; see chunking.h. Pure functions, thread-safe.
#include "memory/chunking.h"

namespace tlk::memory {

uint32_t LegacyChunkLength(uint32_t remainder, int32_t limit, uint8_t busWidth) {
  if (remainder == 0 || limit <= 0 || busWidth == 0) return 0;
  const auto max = static_cast<uint32_t>(limit);
  if (remainder <= max) return remainder;
  // With limit 250 and width 4 this gives 248; with limit 3 it gives 0, which the loops below must
  // catch.
  return max - max % busWidth;
}

int32_t LegacyWriteLimit(uint8_t commandBufferSize, bool addr32, bool masked) {
  // Widening to signed lets a small buffer go negative: size 4 with addr32 gives -3, which
  // LegacyChunkLength turns into 0.
  const int32_t cbs = commandBufferSize;
  if (masked) return addr32 ? (cbs - 6) / 2 : (cbs - 4) / 2;
  return addr32 ? cbs - 7 : cbs - 5;
}

uint32_t LegacyOffsetPast(uint64_t start, uint32_t size, int32_t limit, uint8_t busWidth,
                          uint64_t maxAddress) {
  if (busWidth == 0) return size;
  uint32_t offset = 0;
  // offset counts bytes but start counts units: from 0xFFF0 with limit 16 and width 2, the chunk
  // at offset 32 starts at 0x10000, so 32 is returned.
  while (offset < size) {
    // start and offset are far below 2^63, so the sum cannot wrap.
    if (start + offset / busWidth > maxAddress) return offset;
    const uint32_t n = LegacyChunkLength(size - offset, limit, busWidth);
    if (n == 0) return size;
    offset += n;
  }
  return size;
}

uint32_t LegacyChunkCount(uint32_t size, int32_t limit, uint8_t busWidth) {
  uint32_t count = 0;
  for (uint32_t offset = 0; offset < size; ++count) {
    const uint32_t n = LegacyChunkLength(size - offset, limit, busWidth);
    // A zero-length chunk would leave offset unchanged and the loop endless. Size 0 also returns
    // 0.
    if (n == 0) return 0;
    offset += n;
  }
  return count;
}

uint16_t V4EffectiveMtu(uint16_t targetMtu, bool serialLine) {
  if (serialLine && targetMtu > kSerialMaxPayload) return kSerialMaxPayload;
  return targetMtu;
}

uint32_t V4ChunkLength(uint32_t remainder, uint32_t limit) {
  // Only the last chunk may be unaligned: 300 bytes under 255 go as 248, then 52.
  if (remainder <= limit) return remainder;
  return limit & ~7u;
}

uint32_t V4ChunkCount(uint32_t size, uint32_t limit) {
  uint32_t count = 0;
  for (uint32_t offset = 0; offset < size; ++count) {
    const uint32_t n = V4ChunkLength(size - offset, limit);
    if (n == 0) return 0;
    offset += n;
  }
  return count;
}

uint32_t V4TimeoutBudget(uint32_t size, uint32_t unit) {
  if (unit == 0) return 0;
  // Rounds up whole units only: 11 units give 2, while a size below one unit gives 0.
  return (size / unit + 9) / 10;
}

}  // namespace tlk::memory
