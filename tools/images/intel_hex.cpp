// Intel HEX: ':' LL AAAA TT DD... CC lines. Record types 00 data, 01 end of
// file, 02 extended segment address, 03 start segment address, 04 extended
// linear address, 05 start linear address; any other is refused. The
// checksum makes the bytes of a record add up to 0 (mod 256). Nothing may
// follow the end-of-file record, and a file without one is truncated.
#include <cstdio>

#include "flash_image.h"
#include "text_records.h"

namespace tlk::images {

FlashImage readIntelHex(const std::vector<uint8_t>& file, const std::string& name, uint64_t limit) {
  SegmentBuilder segments(name, limit);
  uint64_t base = 0;
  bool ended = false;
  std::vector<uint8_t> b;
  for (const Line& line : textLines(file, name)) {
    const std::string at = name + ":" + std::to_string(line.number);
    if (ended) throw ImageError(at + ": a record after the end-of-file record");
    if (line.text[0] != ':') throw ImageError(at + ": not an Intel HEX record (it does not start with ':')");
    if (!hexBytes(line.text, 1, b) || b.size() < 5)
      throw ImageError(at + ": not an Intel HEX record (hex digit pairs after ':')");
    if (b.size() != 5u + b[0])
      throw ImageError(at + ": the record says " + std::to_string(b[0]) + " data bytes and holds " +
                       std::to_string(b.size() - 5));
    unsigned sum = 0;
    for (uint8_t x : b) sum += x;
    if ((sum & 0xFF) != 0) {
      char expected[8];
      std::snprintf(expected, sizeof expected, "%02X", static_cast<unsigned>((b.back() - sum) & 0xFF));
      throw ImageError(at + ": checksum error (the record's sum should end in " + expected + ")");
    }
    const unsigned count = b[0];
    const unsigned offset = unsigned{b[1]} << 8 | b[2];
    const uint8_t type = b[3];
    const uint8_t* data = b.data() + 4;
    auto expectCount = [&](unsigned n, const char* what) {
      if (count != n) throw ImageError(at + ": " + what + " record with " + std::to_string(count) + " bytes, not " +
                                       std::to_string(n));
    };
    switch (type) {
      case 0x00:
        segments.add(base + offset, data, count, "line " + std::to_string(line.number));
        break;
      case 0x01:
        expectCount(0, "an end-of-file");
        ended = true;
        break;
      case 0x02:
        expectCount(2, "an extended segment address");
        base = (uint64_t{data[0]} << 8 | data[1]) << 4;
        break;
      case 0x04:
        expectCount(2, "an extended linear address");
        base = (uint64_t{data[0]} << 8 | data[1]) << 16;
        break;
      case 0x03:
        expectCount(4, "a start segment address");
        break;
      case 0x05:
        expectCount(4, "a start linear address");
        break;
      default:
        throw ImageError(at + ": record type " + std::to_string(type) + " is not an Intel HEX type (0 to 5)");
    }
  }
  if (!ended) throw ImageError(name + ": no end-of-file record (the file is cut short)");
  FlashImage image;
  image.form = ImageForm::IntelHex;
  image.segments = segments.finish();
  return image;
}

}  // namespace tlk::images
