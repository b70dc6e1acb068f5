// The form of an image file, decided from its content, its name and the
// request.
#include "image_file.h"

namespace tlk::images {

bool parseFormName(const std::string& text, ImageForm& form) {
  if (text == "elf") return form = ImageForm::Elf, true;
  if (text == "ihex" || text == "hex") return form = ImageForm::IntelHex, true;
  if (text == "srec" || text == "s19" || text == "s28" || text == "s37") return form = ImageForm::SRecord, true;
  if (text == "raw" || text == "bin") return form = ImageForm::Raw, true;
  return false;
}

FlashImage loadImage(const std::vector<uint8_t>& file, const ImageRequest& request, uint64_t limit) {
  const std::string& shown = request.shown;
  if (file.empty()) throw ImageError(shown + " is empty");
  const ImageForm content = formOfContent(file);
  ImageForm named = ImageForm::Raw;
  const bool hasName = !request.fileName.empty() && formOfName(request.fileName, named);
  if (hasName && named != content)
    throw ImageError(shown + " holds " + (content == ImageForm::Raw ? "no " + std::string(formName(named)) + " data"
                                                                    : std::string("an ") + formName(content) + " image") +
                     ", although its name says " + formName(named));
  if (request.format && *request.format != content)
    throw ImageError(shown + " is " + (content == ImageForm::Raw ? "not " + std::string(formName(*request.format))
                                                                 : std::string("an ") + formName(content) + " image") +
                     ", not the " + formName(*request.format) + " that --format asks for");
  if (request.rawAddressGiven && content != ImageForm::Raw)
    throw ImageError(shown + " is an " + std::string(formName(content)) +
                     " image, which places its own data: leave out --address");
  switch (content) {
    case ImageForm::Elf: return readElf(file, shown, limit);
    case ImageForm::IntelHex: return readIntelHex(file, shown, limit);
    case ImageForm::SRecord: return readSRecord(file, shown, limit);
    case ImageForm::Raw: break;
  }
  if (!request.rawAddressGiven)
    throw ImageError(shown + " is a raw binary, which says nothing of where it goes: give its flash address with "
                             "--address ADDR");
  if (file.size() > limit) throw ImageError(shown + ": more than " + std::to_string(limit) + " bytes");
  FlashImage image;
  image.form = ImageForm::Raw;
  image.segments.push_back(Segment{0, file});
  return image;
}

}  // namespace tlk::images
