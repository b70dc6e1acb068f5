// Fuzz harness: the readers of firmware images (Intel HEX, S-record, ELF
// through libelf) and the choice of a file's form. The first byte picks the
// reader, the rest is the file. Whatever a reader accepts is sorted,
// disjoint segments with data, within the byte limit; anything else is an
// ImageError, never a crash.
//
// Threads: one input at a time.
#include <vector>

#include "fuzz/fuzz_harnesses.h"
#include "images/image_file.h"

int FuzzImages(const uint8_t* data, size_t size) {
  using namespace tlk::images;
  if (size == 0) return 0;
  const std::vector<uint8_t> file(data + 1, data + size);
  constexpr uint64_t kLimit = 1 << 20;
  FlashImage image;
  try {
    switch (data[0] % 4) {
      case 0: image = readIntelHex(file, "f.hex", kLimit); break;
      case 1: image = readSRecord(file, "f.s19", kLimit); break;
      case 2: image = readElf(file, "f.elf", kLimit); break;
      default: {
        ImageRequest request;
        request.shown = "f";
        request.rawAddressGiven = (data[0] & 4) != 0;
        image = loadImage(file, request, kLimit);
      }
    }
  } catch (const ImageError&) {
    return 0;
  }
  uint64_t total = 0;
  for (size_t i = 0; i < image.segments.size(); ++i) {
    const Segment& s = image.segments[i];
    TLK_FUZZ_CHECK(!s.data.empty());
    if (i > 0) TLK_FUZZ_CHECK(image.segments[i - 1].end() < s.address);  // adjacent ones are joined
    total += s.data.size();
  }
  TLK_FUZZ_CHECK(total <= kLimit);
  return 0;
}

#ifdef TLK_FUZZER
TLK_FUZZ_TARGET(FuzzImages)
#endif
