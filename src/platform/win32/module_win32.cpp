// The module service on Windows: the DLL's own instance handle, found from
// the address of a function inside it, and DllMain, which the loader calls
// when the DLL is attached to and detached from the process. Linked
// statically into a program (TLK_STATIC), the library has no DllMain of its
// own: a static object attaches it when the program starts and detaches it
// at exit. See module.h.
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

namespace {

// True when this code is part of the program's own module (a static link).
bool LinkedIntoProgram() { return tlk::platform::QueryModuleHandle() == GetModuleHandleW(nullptr); }

struct StaticLinkEntry {
  StaticLinkEntry() {
    if (LinkedIntoProgram()) tlk::OnModuleAttach();
  }
  ~StaticLinkEntry() {
    if (LinkedIntoProgram()) tlk::OnModuleDetach();
  }
};

StaticLinkEntry g_staticLinkEntry;

}  // namespace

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
