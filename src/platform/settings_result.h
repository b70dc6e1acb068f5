// The result code of a settings-store status, as the registry's callers
// report it: `notFound` for a missing key or value, the store's own codes
// for the rest.
#ifndef TLK_PLATFORM_SETTINGS_RESULT_H
#define TLK_PLATFORM_SETTINGS_RESULT_H

#include "platform/settings_store.h"
#include "tlkcom.h"

namespace tlk::platform {

inline TlkResult StoreResult(SettingsStatus status, TlkResult notFound) {
  switch (status) {
    case SettingsStatus::kOk:
      return TLK_S_OK;
    case SettingsStatus::kNotFound:
      return notFound;
    case SettingsStatus::kInvalidArgument:
      return TLK_E_INVALIDARG;
    case SettingsStatus::kDamaged:
      return TLK_E_SETTINGS_DAMAGED;
    case SettingsStatus::kAccessDenied:
      return TLK_E_ACCESSDENIED;
    case SettingsStatus::kFailed:
      break;
  }
  return TLK_E_FAIL;
}

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_SETTINGS_RESULT_H
