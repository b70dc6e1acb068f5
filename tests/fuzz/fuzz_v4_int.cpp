// Fuzz harness: the V4 integer readers over the input, copied into a heap
// buffer of exactly its size so that any read past the end is caught. The
// input is read as a sequence of integers; each read must advance by 1 to
// 10 bytes (nothing on an empty rest), agree with the peek, say truncated
// exactly when it stopped at the end, and a complete value must survive
// encoding and reading back.
//
// Threads: pure functions; one input at a time.
#include <cstring>
#include <memory>

#include "fuzz/fuzz_harnesses.h"
#include "session/v4_encoding.h"

int FuzzV4Int(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  const uint8_t* const end = bytes.get() + size;

  const uint8_t* cursor = bytes.get();
  do {
    const uint8_t* const at = cursor;
    bool peekTruncated = false;
    const uint64_t peeked = tlk::ULEBPeek(at, end, &peekTruncated);
    bool truncated = false;
    const uint64_t value = tlk::ULEBRead(&cursor, end, 1, &truncated);
    TLK_FUZZ_CHECK(value == peeked && truncated == peekTruncated);
    TLK_FUZZ_CHECK(cursor >= at && cursor <= end && cursor - at <= tlk::kV4IntMaxBytes);
    TLK_FUZZ_CHECK(cursor > at || at == end);
    if (truncated) {
      TLK_FUZZ_CHECK(cursor == end);
      break;
    }
    // Stopped by a byte without continuation bit, or after the tenth byte.
    TLK_FUZZ_CHECK((cursor[-1] & 0x80) == 0 || cursor - at == tlk::kV4IntMaxBytes);

    uint8_t encoded[tlk::kV4IntMaxBytes];
    const uint8_t* const encodedEnd = tlk::ULEBWrite(encoded, value, tlk::kV4IntMaxBytes);
    TLK_FUZZ_CHECK(encodedEnd - encoded == tlk::ULEBSize(value));
    TLK_FUZZ_CHECK(tlk::ULEBSize(value) <= cursor - at);
    const uint8_t* again = encoded;
    TLK_FUZZ_CHECK(tlk::ULEBRead(&again, encodedEnd, 1, &truncated) == value);
    TLK_FUZZ_CHECK(!truncated && again == encodedEnd);

    // Without `advance` the cursor stays.
    const uint8_t* still = at;
    TLK_FUZZ_CHECK(tlk::ULEBRead(&still, end, 0, nullptr) == value && still == at);
  } while (cursor < end);
  return 0;
}

#ifdef TLK_FUZZER
TLK_FUZZ_TARGET(FuzzV4Int)
#endif
