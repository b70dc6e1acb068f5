// Message texts of result codes for the tool's error reports. Stateless.
#include "errors.h"

#include <cstdio>
#include <cstring>

namespace tlk {

OutputError::OutputError(const std::string& name, int osError)
    : ToolError("cannot write " + name + ": " + std::strerror(osError), osError) {}

std::string messageText(TlkResult code) {
  char buffer[512] = {};
  uint32_t n = TlkGetErrorMessage(static_cast<uint32_t>(code), buffer, sizeof buffer);
  // A returned length of 512 or more is cut to 511, so the string never reaches past the buffer. A
  // length of 0 gives an empty text, which resultJson takes as the sign to leave the message out.
  std::string text(buffer, n < sizeof buffer ? n : sizeof buffer - 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

std::string hexCode(TlkResult code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(code));
  return hex;
}

}  // namespace tlk
