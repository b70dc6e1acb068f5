// Placing an image in the flash.
#include "flash_plan.h"

#include <algorithm>
#include <cstdio>

namespace tlk::images {
namespace {

std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// "0x20010000-0x200100ff": first and last unit.
std::string span(uint64_t firstUnit, uint64_t units) { return hex(firstUnit) + "-" + hex(firstUnit + units - 1); }

}  // namespace

FlashPlan planFlash(const FlashImage& image, unsigned unit, const FlashRegion& region, const std::string& shown) {
  if (unit == 0) unit = 1;
  // Whole units, joined where widening makes two segments meet.
  std::vector<Segment> whole;
  for (const Segment& s : image.segments) {
    const uint64_t start = s.address / unit * unit;
    const uint64_t end = (s.end() + unit - 1) / unit * unit;
    if (!whole.empty() && whole.back().end() >= start) {
      Segment& last = whole.back();
      last.data.resize(static_cast<size_t>(end - last.address), 0xFF);
      std::copy(s.data.begin(), s.data.end(), last.data.begin() + static_cast<std::ptrdiff_t>(s.address - last.address));
      continue;
    }
    Segment w{start, std::vector<uint8_t>(static_cast<size_t>(end - start), 0xFF)};
    std::copy(s.data.begin(), s.data.end(), w.data.begin() + static_cast<std::ptrdiff_t>(s.address - start));
    whole.push_back(std::move(w));
  }
  if (whole.empty()) throw ImageError(shown + " holds no data");

  const bool known = region.start && region.size;
  const uint64_t regionStart = known ? *region.start * unit : 0;
  const uint64_t regionEnd = known ? regionStart + *region.size : 0;
  size_t outside = 0;
  const Segment* firstOutside = nullptr;
  size_t firstIndex = 0;
  for (size_t i = 0; i < whole.size(); ++i) {
    const Segment& w = whole[i];
    const bool out = known ? (w.address < regionStart || w.end() > regionEnd) : w.end() / unit > 0x100000000ull;
    if (!out) continue;
    if (outside++ == 0) firstOutside = &w, firstIndex = i;
  }
  if (firstOutside != nullptr) {
    std::string text = shown + ": segment " + std::to_string(firstIndex + 1) + " of " + std::to_string(whole.size()) +
                       " (" + span(firstOutside->address / unit, firstOutside->data.size() / unit) + ") lies outside ";
    text += known ? "the flash (" + span(*region.start, *region.size / unit) + ")" : "32-bit flash addresses";
    if (outside > 1) text += ", and " + std::to_string(outside - 1) + " more";
    throw ImageError(text);
  }

  FlashPlan plan;
  for (Segment& w : whole) plan.segments.push_back(Placed{w.address / unit, std::move(w.data)});
  if (!region.pageSize || *region.pageSize == 0) {
    for (const Placed& p : plan.segments) plan.erase.push_back(Range{p.address, p.data.size()});
    return plan;
  }
  const uint64_t page = *region.pageSize;
  for (const Placed& p : plan.segments) {
    const uint64_t startByte = p.address * unit - regionStart;
    const uint64_t endByte = startByte + p.data.size();
    uint64_t from = regionStart + startByte / page * page;
    uint64_t to = regionStart + (endByte + page - 1) / page * page;
    if (known) to = std::min(to, regionEnd);
    if (!plan.erase.empty()) {
      Range& last = plan.erase.back();
      const uint64_t lastEnd = last.address * unit + last.bytes;
      if (from <= lastEnd) {
        last.bytes = std::max(lastEnd, to) - last.address * unit;
        continue;
      }
    }
    plan.erase.push_back(Range{from / unit, to - from});
  }
  return plan;
}

}  // namespace tlk::images
