// A firmware image as the flash receives it: segments of bytes at byte
// addresses, sorted, none overlapping another, the gaps between them left
// out. Readers of the three file forms a firmware build produces (ELF,
// Intel HEX, Motorola S-record) and the choice between them and a raw
// binary by what a file holds. Plain values; no shared state.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tlk::images {

enum class ImageForm { Raw, Elf, IntelHex, SRecord };

// "raw binary", "ELF", "Intel HEX", "S-record".
const char* formName(ImageForm form);

struct Segment {
  uint64_t address = 0;  // bytes
  std::vector<uint8_t> data;
  uint64_t end() const { return address + data.size(); }
};

struct FlashImage {
  ImageForm form = ImageForm::Raw;
  std::vector<Segment> segments;  // sorted by address, disjoint, none empty
  uint64_t bytes() const;
};

// A file that is not what it claims or says to be: malformed, truncated, a
// bad checksum, a record type the form does not have, overlapping data.
class ImageError final : public std::runtime_error {
public:
  explicit ImageError(const std::string& what) : std::runtime_error(what) {}
};

// Each reader takes the whole file; `name` is used in messages. They throw
// ImageError. `limit` bounds the bytes an image may place.
FlashImage readElf(const std::vector<uint8_t>& file, const std::string& name, uint64_t limit);
FlashImage readIntelHex(const std::vector<uint8_t>& file, const std::string& name, uint64_t limit);
FlashImage readSRecord(const std::vector<uint8_t>& file, const std::string& name, uint64_t limit);

// What a file's bytes are: ELF by its magic number, Intel HEX or S-record
// when its first line is a whole record of that form, else raw.
ImageForm formOfContent(const std::vector<uint8_t>& file);

// What a file's name says it is (by its extension); false when it says
// nothing (.bin says raw).
bool formOfName(const std::string& name, ImageForm& form);

// Collects placed bytes into sorted, disjoint segments: adjacent pieces join,
// overlapping ones are refused. Used by the readers.
class SegmentBuilder final {
public:
  SegmentBuilder(std::string name, uint64_t limit) : m_name(std::move(name)), m_limit(limit) {}
  // `where` names the record or segment in the overlap message.
  void add(uint64_t address, const uint8_t* data, size_t n, const std::string& where);
  std::vector<Segment> finish();

private:
  std::string m_name;
  uint64_t m_limit;
  uint64_t m_total = 0;
  std::vector<Segment> m_pieces;
  std::vector<std::string> m_where;
};

}  // namespace tlk::images
