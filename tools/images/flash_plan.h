// Where an image goes in a target's flash: its segments in the target's
// address units (bus-width units on legacy targets; bytes on V4 ones), each
// widened to whole units with erased bytes (0xFF), checked against the
// flash region, and the erase ranges: the pages the segments touch, counted
// from the flash's start, joined where they meet. Plain values.
#pragma once

#include <optional>

#include "flash_image.h"

namespace tlk::images {

struct FlashRegion {
  std::optional<uint64_t> start;     // target units
  std::optional<uint64_t> size;      // bytes
  std::optional<uint64_t> pageSize;  // bytes; none: each segment's own range is erased
};

struct Placed {
  uint64_t address = 0;  // target units
  std::vector<uint8_t> data;
};

struct Range {
  uint64_t address = 0;  // target units
  uint64_t bytes = 0;
};

struct FlashPlan {
  std::vector<Placed> segments;  // in address order
  std::vector<Range> erase;
};

// Throws ImageError naming the first segment outside the region (and how
// many others are), or above 32-bit flash addresses. `unit` is the bytes
// per address unit (1 or more). An unknown region is not checked.
FlashPlan planFlash(const FlashImage& image, unsigned unit, const FlashRegion& region, const std::string& shown);

}  // namespace tlk::images
