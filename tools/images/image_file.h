// Which form a file given to `tlk flash program|verify` is read in, and its
// image: the form asked for (--format), else the one its content shows. A
// file whose content, name and the request disagree is refused before
// anything is sent: an ELF file named .hex, a HEX file given as a raw
// binary (with --address), a raw binary without an address.
#pragma once

#include <optional>

#include "flash_image.h"

namespace tlk::images {

struct ImageRequest {
  std::string shown;                 // the file as messages name it
  std::string fileName;              // its name, for the form it says ("" for standard input)
  std::optional<ImageForm> format;   // --format, when given
  bool rawAddressGiven = false;      // --address: the file is a raw binary placed there
};

// The image of `file`. A raw binary is one segment at address 0 (the caller
// places it). Throws ImageError.
FlashImage loadImage(const std::vector<uint8_t>& file, const ImageRequest& request, uint64_t limit);

// "elf", "ihex", "srec", "raw" (and "hex", "s19"...); false for another text.
bool parseFormName(const std::string& text, ImageForm& form);

}  // namespace tlk::images
