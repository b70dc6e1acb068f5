// Motorola S-records: 'S' T CC AAAA... DD... KK lines, CC counting the
// address, data and checksum bytes, KK the ones' complement of the sum of
// CC, the address and the data. S0 header, S1/S2/S3 data with 16/24/32-bit
// addresses, S5/S6 the count of data records so far, S7/S8/S9 the end (and
// the start address). S4 and anything else are refused; nothing may follow
// the end record, and a file without one is truncated.
#include "flash_image.h"
#include "text_records.h"

namespace tlk::images {

FlashImage readSRecord(const std::vector<uint8_t>& file, const std::string& name, uint64_t limit) {
  SegmentBuilder segments(name, limit);
  uint64_t dataRecords = 0;
  bool ended = false;
  std::vector<uint8_t> b;
  for (const Line& line : textLines(file, name)) {
    const std::string at = name + ":" + std::to_string(line.number);
    if (ended) throw ImageError(at + ": a record after the end record");
    const std::string& t = line.text;
    if (t.size() < 2 || t[0] != 'S' || t[1] < '0' || t[1] > '9')
      throw ImageError(at + ": not an S-record (S0 to S9)");
    const int type = t[1] - '0';
    if (type == 4) throw ImageError(at + ": S4 is not a record type");
    if (!hexBytes(t, 2, b) || b.size() < 3) throw ImageError(at + ": not an S-record (hex digit pairs after S" +
                                                              std::string(1, t[1]) + ")");
    if (b.size() != 1u + b[0])
      throw ImageError(at + ": the record counts " + std::to_string(b[0]) + " bytes and holds " +
                       std::to_string(b.size() - 1));
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < b.size(); ++i) sum += b[i];
    if (static_cast<uint8_t>(~sum) != b.back()) throw ImageError(at + ": checksum error");
    static const unsigned kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    const unsigned a = kAddressBytes[type];
    if (b.size() < 2u + a) throw ImageError(at + ": too short for its " + std::to_string(a) + "-byte address");
    uint64_t address = 0;
    for (unsigned i = 0; i < a; ++i) address = address << 8 | b[1 + i];
    const uint8_t* data = b.data() + 1 + a;
    const size_t n = b.size() - 2 - a;
    switch (type) {
      case 1:
      case 2:
      case 3:
        ++dataRecords;
        segments.add(address, data, n, "line " + std::to_string(line.number));
        break;
      case 5:
      case 6:
        if (n != 0) throw ImageError(at + ": a count record carries no data");
        if (address != (dataRecords & (type == 5 ? 0xFFFFu : 0xFFFFFFu)))
          throw ImageError(at + ": the count record says " + std::to_string(address) + " data records, the file has " +
                           std::to_string(dataRecords) + " before it");
        break;
      case 7:
      case 8:
      case 9:
        if (n != 0) throw ImageError(at + ": an end record carries no data");
        ended = true;
        break;
      default:  // S0: the header, whatever it says
        break;
    }
  }
  if (!ended) throw ImageError(name + ": no end record S7, S8 or S9 (the file is cut short)");
  FlashImage image;
  image.form = ImageForm::SRecord;
  image.segments = segments.finish();
  return image;
}

}  // namespace tlk::images
