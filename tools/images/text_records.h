// What the two text forms share: lines, hex digits, and whether one line is
// a whole record of either form (checksum included). Plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tlk::images {

struct Line {
  size_t number = 0;  // from 1
  std::string text;   // without its line end (\n or \r\n)
};

// The lines of a file that are not blank. A NUL byte or another control
// character is refused with ImageError naming the line.
std::vector<Line> textLines(const std::vector<uint8_t>& file, const std::string& name);

// The file's first line that is not blank (no checks).
std::string firstLine(const std::vector<uint8_t>& file);

// Hex pairs from `from` to the end into bytes; false on any character that
// is not a hex digit, or an odd count.
bool hexBytes(const std::string& text, size_t from, std::vector<uint8_t>& out);

bool isIntelHexRecord(const std::string& line);
bool isSRecord(const std::string& line);

}  // namespace tlk::images
