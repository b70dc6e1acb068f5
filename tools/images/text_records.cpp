// Lines and records of the text forms.
#include "text_records.h"

#include "flash_image.h"

namespace tlk::images {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t") == std::string::npos; }

}  // namespace

std::vector<Line> textLines(const std::vector<uint8_t>& file, const std::string& name) {
  std::vector<Line> lines;
  size_t number = 0;
  size_t start = 0;
  while (start < file.size()) {
    size_t end = start;
    while (end < file.size() && file[end] != '\n') ++end;
    ++number;
    std::string text(file.begin() + static_cast<std::ptrdiff_t>(start), file.begin() + static_cast<std::ptrdiff_t>(end));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    for (unsigned char c : text)
      if (c < 0x20 && c != '\t')
        throw ImageError(name + ":" + std::to_string(number) + ": a control character inside a record");
    if (!blank(text)) lines.push_back(Line{number, std::move(text)});
    start = end + 1;
  }
  return lines;
}

std::string firstLine(const std::vector<uint8_t>& file) {
  size_t start = 0;
  while (start < file.size()) {
    size_t end = start;
    while (end < file.size() && file[end] != '\n' && end - start < 600) ++end;
    std::string text(file.begin() + static_cast<std::ptrdiff_t>(start), file.begin() + static_cast<std::ptrdiff_t>(end));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!blank(text)) return text;
    start = end + 1;
  }
  return "";
}

bool hexBytes(const std::string& text, size_t from, std::vector<uint8_t>& out) {
  out.clear();
  if (from > text.size() || (text.size() - from) % 2 != 0) return false;
  for (size_t i = from; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

bool isIntelHexRecord(const std::string& line) {
  std::vector<uint8_t> b;
  if (line.empty() || line[0] != ':' || !hexBytes(line, 1, b) || b.size() < 5 || b.size() != 5u + b[0]) return false;
  unsigned sum = 0;
  for (uint8_t x : b) sum += x;
  return (sum & 0xFF) == 0 && b[3] <= 5;
}

bool isSRecord(const std::string& line) {
  std::vector<uint8_t> b;
  if (line.size() < 2 || line[0] != 'S' || line[1] < '0' || line[1] > '9' || line[1] == '4') return false;
  if (!hexBytes(line, 2, b) || b.size() < 3 || b.size() != 1u + b[0]) return false;
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < b.size(); ++i) sum += b[i];
  return static_cast<uint8_t>(~sum) == b.back();
}

}  // namespace tlk::images
