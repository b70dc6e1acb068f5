// The module service on Windows: the DLL's own instance handle, found from
// the address of a function inside it, and DllMain, which the loader calls
// when the DLL is attached to and detached from the process. See module.h.
#include <windows.h>

#include "platform/module.h"

namespace tlk::platform {

void* QueryModuleHandle() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&QueryModuleHandle), &module)) {
    return nullptr;
  }
  return module;
}

}  // namespace tlk::platform

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // No thread notifications: the library keeps no per-thread state that
      // the loader would have to announce.
      DisableThreadLibraryCalls(instance);
      tlk::OnModuleAttach();
      break;
    case DLL_PROCESS_DETACH:
      tlk::OnModuleDetach();
      break;
    default:
      break;
  }
  return TRUE;
}
