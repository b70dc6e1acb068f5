// System message texts on Windows: FormatMessage over the library's own
// message table (the DLL's resource) and the system's, as wide text turned
// into the system code page, cut to the caller's buffer. See
// system_messages.h.
#include <windows.h>

#include <cstring>

#include "platform/module.h"
#include "platform/system_messages.h"

namespace tlk::platform {

uint32_t FormatSystemMessage(uint32_t code, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  wchar_t* wide = nullptr;
  HMODULE module = static_cast<HMODULE>(QueryModuleHandle());
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS | (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  const DWORD length = FormatMessageW(flags, module, code, 0, reinterpret_cast<LPWSTR>(&wide), 0, nullptr);
  uint32_t stored = 0;
  if (length > 0 && wide != nullptr) {
    const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      char* narrow = static_cast<char*>(LocalAlloc(LMEM_FIXED, static_cast<SIZE_T>(bytes)));
      if (narrow != nullptr) {
        WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(length), narrow, bytes, nullptr, nullptr);
        stored = static_cast<uint32_t>(bytes) < size - 1 ? static_cast<uint32_t>(bytes) : size - 1;
        std::memcpy(buffer, narrow, stored);
        LocalFree(narrow);
      }
    }
  }
  if (wide != nullptr) LocalFree(wide);
  buffer[stored] = '\0';
  return stored;
}

}  // namespace tlk::platform
