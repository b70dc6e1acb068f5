// The exports that write, read and remove the COM port mappings of the
// settings store. Safe from any thread.
#include <cstring>
#include <string>

#include "resources/open_failure.h"
#include "serial/com_port_store.h"
#include "tlkcom.h"

TLK_API TlkResult TlkSetComPortMapping(int32_t comNumber, int32_t machine, const char* path) {
  if (path == nullptr) return TLK_E_POINTER;
  try {
    return tlk::ComPortStore::Default().Save(comNumber, machine != 0, path);
  } catch (...) {
    return TLK_E_OUTOFMEMORY;
  }
}

TLK_API TlkResult TlkGetComPortMapping(int32_t comNumber, int32_t machine, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return TLK_E_POINTER;
  buffer[0] = '\0';
  try {
    std::string path;
    const TlkResult hr = tlk::ComPortStore::Default().Load(comNumber, machine != 0, &path);
    if (hr != TLK_S_OK) return hr;
    tlk::CopyOpenFailureText(buffer, size, path.c_str());
    return path.size() < size ? TLK_S_OK : TLK_S_FALSE;
  } catch (...) {
    return TLK_E_OUTOFMEMORY;
  }
}

TLK_API TlkResult TlkDeleteComPortMapping(int32_t comNumber, int32_t machine) {
  try {
    return tlk::ComPortStore::Default().Delete(comNumber, machine != 0);
  } catch (...) {
    return TLK_E_OUTOFMEMORY;
  }
}
