// Chunk planning for block transfers in both protocol generations.
//
// A block read or write longer than one request is cut into chunks. These
// functions decide the length of each chunk, the timeout budget of a V4
// transfer and where a 16-bit-addressed legacy transfer would leave the
// 16-bit address space. They are pure arithmetic on their arguments (no
// session state), so they are safe from any thread and are shared by the
// memory services and the benchmarks that count the exchanges a transfer
// needs.
#ifndef TLKCOM_MEMORY_CHUNKING_H
#define TLKCOM_MEMORY_CHUNKING_H

#include <cstdint>

namespace tlk::memory {

// Largest addresses (in bus-width units) of the 16-bit and 32-bit legacy forms.
constexpr uint64_t kLegacyMaxAddr16 = 0xFFFF;
constexpr uint64_t kLegacyMaxAddr32 = 0xFFFFFFFF;
// A serial frame's length byte carries at most this many payload bytes.
constexpr uint16_t kSerialMaxPayload = 255;

// Length of the next legacy chunk for `remainder` bytes under the command's
// chunk limit `limit` (which may be zero or negative): the remainder when it
// fits, else the limit rounded down to whole bus-width units. Returns 0 when
// no chunk of at least one unit fits, which the caller must refuse.
uint32_t LegacyChunkLength(uint32_t remainder, int32_t limit, uint8_t busWidth);

// Chunk limit of a legacy block write: 0x02 / 0x05 (`masked` false) allow
// commandBufferSize - 5 / - 7 data bytes; 0x03 / 0x06 (`masked` true) allow
// (commandBufferSize - 4) / 2 and (commandBufferSize - 6) / 2. The result is
// computed in signed arithmetic and may be zero or negative.
int32_t LegacyWriteLimit(uint8_t commandBufferSize, bool addr32, bool masked);

// Byte offset of the first chunk whose start address (in units) lies above
// `maxAddress` when `size` bytes from unit address `start` are cut by
// `limit`; `size` when every chunk starts at or below it. A plan with a
// zero-length chunk (see LegacyChunkLength) counts as staying in range.
uint32_t LegacyOffsetPast(uint64_t start, uint32_t size, int32_t limit, uint8_t busWidth,
                          uint64_t maxAddress);

// Number of exchanges a legacy transfer of `size` bytes needs under `limit`,
// or 0 when the plan has a zero-length chunk.
uint32_t LegacyChunkCount(uint32_t size, int32_t limit, uint8_t busWidth);

// The MTU a V4 transfer is cut by: the target's MTU, on the serial line at
// most 255 because a frame's length byte cannot carry more.
uint16_t V4EffectiveMtu(uint16_t targetMtu, bool serialLine);

// Length of the next V4 chunk: the remainder when it is at most `limit`, else
// `limit` rounded down to a multiple of 8 (0 when `limit` is below 8).
uint32_t V4ChunkLength(uint32_t remainder, uint32_t limit);

// Number of V4 exchanges for `size` bytes under `limit` (0 when impossible).
uint32_t V4ChunkCount(uint32_t size, uint32_t limit);

// Timeout budget of a V4 transfer: floor((floor(size / unit) + 9) / 10)
// repeated requests after a response timeout; 0 for a unit of 0.
uint32_t V4TimeoutBudget(uint32_t size, uint32_t unit);

// Read chunk unit of a V4 read: the MTU rounded down to a multiple of 8.
inline uint32_t V4ReadUnit(uint16_t mtu) { return mtu & ~7u; }

}  // namespace tlk::memory

#endif  // TLKCOM_MEMORY_CHUNKING_H
