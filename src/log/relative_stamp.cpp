// The relative time stamp. See relative_stamp.h.
#include "log/relative_stamp.h"

#include <charconv>
#include <cstring>

namespace tlk::log {

namespace {

constexpr uint64_t kMillion = 1000000;

// ticks / frequency in picoseconds, rounded down, without overflow for any
// frequency below 1.8e13 and any span below about 200 days.
uint64_t Picoseconds(uint64_t ticks, uint64_t frequency) {
  const uint64_t whole = ticks / frequency;
  const uint64_t rest = ticks % frequency;
  const uint64_t micro = rest * kMillion;
  const uint64_t head = micro / frequency;
  const uint64_t tail = (micro % frequency) * kMillion / frequency;
  return whole * kMillion * kMillion + head * kMillion + tail;
}

struct Unit {
  uint64_t picoseconds;  // one thousandth of the unit
  const char* text;
};

constexpr Unit kUnits[] = {
    {1000000000, " sec] "},
    {1000000, " ms] "},
    {1000, " us] "},
    {1, " ns] "},
};

}  // namespace

size_t FormatRelativeStamp(uint64_t ticks, uint64_t frequency, char* text, size_t size) {
  const uint64_t ps = Picoseconds(ticks, frequency);
  const Unit* unit = &kUnits[3];
  for (const Unit& u : kUnits) {
    // At least 0.5 of the unit: 500 thousandths.
    if (ps >= u.picoseconds * 500) {
      unit = &u;
      break;
    }
  }
  // Thousandths of the unit, rounded to the nearest.
  const uint64_t thousandths = (ps + unit->picoseconds / 2) / unit->picoseconds;
  // to_chars, not snprintf: this runs for every line of the log.
  char* const end = text + size - 1;
  char* out = text;
  *out++ = '[';
  *out++ = '+';
  out = std::to_chars(out, end, thousandths / 1000).ptr;
  const unsigned fraction = static_cast<unsigned>(thousandths % 1000);
  const size_t unitLength = std::strlen(unit->text);
  if (out + 4 + unitLength > end) {
    text[0] = '\0';
    return 0;
  }
  *out++ = '.';
  *out++ = static_cast<char>('0' + fraction / 100);
  *out++ = static_cast<char>('0' + fraction / 10 % 10);
  *out++ = static_cast<char>('0' + fraction % 10);
  std::memcpy(out, unit->text, unitLength);
  out += unitLength;
  *out = '\0';
  return static_cast<size_t>(out - text);
}

}  // namespace tlk::log
