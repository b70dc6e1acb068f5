// System message texts on POSIX: there is no system message table, so the
// common system codes carry the texts their usual formatter gives, each
// followed by CR LF. Constant data; safe from any thread.
#include <cstring>

#include "platform/system_messages.h"

namespace tlk::platform {
namespace {

struct SystemText {
  uint32_t code;
  const char* text;
};

constexpr SystemText kSystemTexts[] = {
    {0x80004001u, "Not implemented\r\n"},                 // E_NOTIMPL
    {0x80004002u, "No such interface supported\r\n"},     // E_NOINTERFACE
    {0x80004003u, "Invalid pointer\r\n"},                 // E_POINTER
    {0x80004004u, "Operation aborted\r\n"},               // E_ABORT
    {0x80004005u, "Unspecified error\r\n"},               // E_FAIL
    {0x8000FFFFu, "Catastrophic failure\r\n"},            // E_UNEXPECTED
    {0x80070005u, "Access is denied.\r\n"},               // E_ACCESSDENIED
    {0x80070006u, "The handle is invalid.\r\n"},          // E_HANDLE
    {0x8007000Eu, "Not enough memory resources are available to complete this operation.\r\n"},
    {0x80070057u, "The parameter is incorrect.\r\n"},     // E_INVALIDARG
    // Plug-in creation and the settings store.
    {0x80040111u, "ClassFactory cannot supply requested class\r\n"},  // CLASS_E_CLASSNOTAVAILABLE
    {0x80040154u, "Class not registered\r\n"},                        // REGDB_E_CLASSNOTREG
    {0x800401F3u, "Invalid class string\r\n"},                        // CO_E_CLASSSTRING
    {0x8007007Eu, "The specified module could not be found.\r\n"},
    {0x8007007Fu, "The specified procedure could not be found.\r\n"},
    {0x800703F1u, "The configuration registry database is corrupt.\r\n"},
};

}  // namespace

uint32_t FormatSystemMessage(uint32_t code, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) {
    return 0;
  }
  for (const SystemText& entry : kSystemTexts) {
    if (entry.code == code) {
      size_t length = std::strlen(entry.text);
      if (length > size - 1) {
        length = size - 1;
      }
      std::memcpy(buffer, entry.text, length);
      buffer[length] = '\0';
      return static_cast<uint32_t>(length);
    }
  }
  return 0;
}

}  // namespace tlk::platform
