// ELF images through libelf: the file bytes of each PT_LOAD segment at its
// physical address (where the loader puts it in flash; .data's initial
// values sit there too). A segment's memory beyond its file bytes (.bss) is
// not flash content and is left out. A program header or segment that
// reaches past the end of the file means the file is cut short.
#include <gelf.h>
#include <libelf.h>

#include <cstdio>
#include <memory>

#include "flash_image.h"

namespace tlk::images {
namespace {

struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};

std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

FlashImage readElf(const std::vector<uint8_t>& file, const std::string& name, uint64_t limit) {
  if (elf_version(EV_CURRENT) == EV_NONE) throw ImageError("libelf cannot be initialised");
  if (file.size() < EI_NIDENT) throw ImageError(name + ": an ELF file cut short in its header");
  // libelf reads the buffer and writes nothing into it (ELF_C_READ_MMAP is
  // not used for memory images).
  std::unique_ptr<Elf, ElfCloser> elf(
      elf_memory(const_cast<char*>(reinterpret_cast<const char*>(file.data())), file.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw ImageError(name + ": not a readable ELF file");
  GElf_Ehdr header;
  if (gelf_getehdr(elf.get(), &header) == nullptr)
    throw ImageError(name + ": the ELF header is damaged or cut short (" + elf_errmsg(-1) + ")");
  size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) throw ImageError(name + ": the program headers cannot be read");
  if (count == 0) throw ImageError(name + ": an ELF file without program headers (an object file, not linked?)");
  if (header.e_phoff > file.size() || uint64_t{header.e_phentsize} * count > file.size() - header.e_phoff)
    throw ImageError(name + ": the program headers reach past the end of the file (cut short)");
  SegmentBuilder segments(name, limit);
  size_t loads = 0;
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr)
      throw ImageError(name + ": program header " + std::to_string(i) + " cannot be read");
    if (ph.p_type != PT_LOAD) continue;
    ++loads;
    if (ph.p_filesz > ph.p_memsz && ph.p_memsz != 0)
      throw ImageError(name + ": segment " + std::to_string(i) + " has more file bytes than memory");
    if (ph.p_offset > file.size() || ph.p_filesz > file.size() - ph.p_offset)
      throw ImageError(name + ": segment " + std::to_string(i) + " (" + std::to_string(ph.p_filesz) + " bytes at " +
                       hex(ph.p_offset) + ") reaches past the end of the file (cut short)");
    segments.add(ph.p_paddr, file.data() + ph.p_offset, static_cast<size_t>(ph.p_filesz),
                 "segment " + std::to_string(i) + " at " + hex(ph.p_paddr));
  }
  FlashImage image;
  image.form = ImageForm::Elf;
  image.segments = segments.finish();
  if (image.segments.empty())
    throw ImageError(name + (loads == 0 ? ": no loadable segment" : ": its loadable segments hold no file bytes"));
  return image;
}

}  // namespace tlk::images
