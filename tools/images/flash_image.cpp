// Segments, form names and the choice of a file's form.
#include "flash_image.h"

#include <algorithm>
#include <cctype>

#include "text_records.h"

namespace tlk::images {

const char* formName(ImageForm form) {
  switch (form) {
    case ImageForm::Elf: return "ELF";
    case ImageForm::IntelHex: return "Intel HEX";
    case ImageForm::SRecord: return "S-record";
    case ImageForm::Raw: break;
  }
  return "raw binary";
}

uint64_t FlashImage::bytes() const {
  uint64_t n = 0;
  for (const Segment& s : segments) n += s.data.size();
  return n;
}

void SegmentBuilder::add(uint64_t address, const uint8_t* data, size_t n, const std::string& where) {
  if (n == 0) return;
  if (address > UINT64_MAX - n) throw ImageError(m_name + ": " + where + " runs past the end of the address space");
  m_total += n;
  if (m_total > m_limit)
    throw ImageError(m_name + ": more than " + std::to_string(m_limit) + " bytes of data");
  if (!m_pieces.empty() && m_pieces.back().end() == address) {
    m_pieces.back().data.insert(m_pieces.back().data.end(), data, data + n);
    return;
  }
  m_pieces.push_back(Segment{address, std::vector<uint8_t>(data, data + n)});
  m_where.push_back(where);
}

std::vector<Segment> SegmentBuilder::finish() {
  std::vector<size_t> order(m_pieces.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return m_pieces[a].address < m_pieces[b].address; });
  std::vector<Segment> out;
  const std::string* lastWhere = nullptr;
  for (size_t i : order) {
    Segment& piece = m_pieces[i];
    if (!out.empty() && piece.address < out.back().end())
      throw ImageError(m_name + ": " + m_where[i] + " overlaps the data of " + *lastWhere);
    if (!out.empty() && piece.address == out.back().end())
      out.back().data.insert(out.back().data.end(), piece.data.begin(), piece.data.end());
    else
      out.push_back(std::move(piece));
    lastWhere = &m_where[i];
  }
  m_pieces.clear();
  m_where.clear();
  return out;
}

ImageForm formOfContent(const std::vector<uint8_t>& file) {
  if (file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F') return ImageForm::Elf;
  const std::string first = firstLine(file);
  if (isIntelHexRecord(first)) return ImageForm::IntelHex;
  if (isSRecord(first)) return ImageForm::SRecord;
  return ImageForm::Raw;
}

bool formOfName(const std::string& name, ImageForm& form) {
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* e : {"elf", "axf", "out"})
    if (ext == e) return form = ImageForm::Elf, true;
  for (const char* e : {"hex", "ihex", "ihx", "h86"})
    if (ext == e) return form = ImageForm::IntelHex, true;
  for (const char* e : {"srec", "s19", "s28", "s37", "mot", "sx", "mhx"})
    if (ext == e) return form = ImageForm::SRecord, true;
  if (ext == "bin") return form = ImageForm::Raw, true;
  return false;
}

}  // namespace tlk::images
