// The module loader on Windows: LoadLibraryExW of an absolute path, its
// dependencies searched beside it (LOAD_WITH_ALTERED_SEARCH_PATH), never
// the working directory for the module itself. Modules stay loaded. See
// module_loader.h.
#include <windows.h>

#include <string>

#include "platform/module_loader.h"
#include "platform/text_code_page.h"

namespace tlk::platform {

namespace {

// "C:\..." or "C:/...", or a UNC or device path "\\server\share\...".
bool IsAbsoluteWindowsPath(const std::wstring& path) {
  if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) {
    return true;
  }
  return path.size() >= 3 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
}

std::string SystemErrorText(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string out;
  if (length > 0 && text != nullptr) {
    std::wstring wide(text, length);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) wide.pop_back();
    out = NarrowText(wide);
  }
  if (text != nullptr) LocalFree(text);
  if (out.empty()) out = "system error " + std::to_string(error);
  return out;
}

}  // namespace

ModuleLoadStatus LoadModule(const std::string& absolutePath, LoadedModule** module, std::string* detail) {
  *module = nullptr;
  const std::wstring path = WidenText(absolutePath);
  if (path.empty() || !IsAbsoluteWindowsPath(path)) {
    if (detail != nullptr) *detail = "not an absolute path";
    return ModuleLoadStatus::kNotAbsolute;
  }
  HMODULE handle = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (handle == nullptr) {
    if (detail != nullptr) *detail = SystemErrorText(GetLastError());
    return ModuleLoadStatus::kLoadFailed;
  }
  *module = reinterpret_cast<LoadedModule*>(handle);
  return ModuleLoadStatus::kOk;
}

void* FindModuleExport(LoadedModule* module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}

}  // namespace tlk::platform
