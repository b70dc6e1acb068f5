// The exports that report why the last open failed, the version of the
// library and the device a COM number names. Safe from any thread.
#include <cstring>
#include <string>

#include "platform/serial_port.h"
#include "resources/open_failure.h"
#include "tlkcom.h"

TLK_API TlkResult TlkGetLastOpenFailure(TlkOpenFailure* failure) {
  if (failure == nullptr) return TLK_E_POINTER;
  try {
    return tlk::LoadLastOpenFailure(failure) ? TLK_S_OK : TLK_S_FALSE;
  } catch (...) {  // the lock could not be taken
    return TLK_E_UNEXPECTED;
  }
}

TLK_API uint32_t TlkGetVersion(void) { return static_cast<uint32_t>(TLK_LIBRARY_VERSION); }

TLK_API TlkResult TlkGetComPortDevice(int32_t comNumber, char* buffer, uint32_t size, uint32_t* source) {
  if (buffer == nullptr || size == 0) return TLK_E_POINTER;
  if (comNumber < 1) return TLK_E_INVALIDARG;
  try {
    using tlk::platform::ComPortSource;
    ComPortSource from = ComPortSource::None;
    const std::string path = tlk::platform::ComPortDevicePath(comNumber, &from);
    if (source != nullptr) {
      *source = from == ComPortSource::Environment   ? TLK_COMSRC_ENVIRONMENT
                : from == ComPortSource::SettingsStore ? TLK_COMSRC_SETTINGS
                                                       : TLK_COMSRC_DEFAULT;
    }
    tlk::CopyOpenFailureText(buffer, size, path.c_str());
    return path.size() < size ? TLK_S_OK : TLK_S_FALSE;
  } catch (...) {
    return TLK_E_UNEXPECTED;
  }
}
