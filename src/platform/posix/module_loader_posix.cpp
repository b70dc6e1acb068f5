// The module loader on POSIX: dlopen() of an absolute path only (a path with
// a slash is never searched for), RTLD_NOW so that a module with missing
// symbols fails here and not in the middle of a call, RTLD_LOCAL so that
// plug-ins do not see each other's symbols. Handles are never closed: the
// library cannot know when the last object of a module is gone (a plug-in
// may keep objects of its own), and an unloaded module would leave dangling
// function tables behind. dlopen keeps its own table of loaded objects, so a
// second load of the same path returns the same module.
#include <dlfcn.h>

#include <mutex>

#include "platform/module_loader.h"

namespace tlk::platform {

ModuleLoadStatus LoadModule(const std::string& absolutePath, LoadedModule** module,
                            std::string* detail) {
  if (module != nullptr) *module = nullptr;
  if (absolutePath.empty() || absolutePath[0] != '/' ||
      absolutePath.find('\0') != std::string::npos) {
    return ModuleLoadStatus::kNotAbsolute;
  }
  // dlerror() is per thread in glibc, but other code of this thread may
  // call it too: read it at once.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  void* handle = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    if (detail != nullptr) *detail = reason != nullptr ? reason : "";
    return ModuleLoadStatus::kLoadFailed;
  }
  if (module != nullptr) *module = static_cast<LoadedModule*>(handle);
  return ModuleLoadStatus::kOk;
}

void* FindModuleExport(LoadedModule* module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return dlsym(module, name);
}

}  // namespace tlk::platform
