// The module loader: loads plug-in shared objects by the absolute path they
// were registered with, and finds their exports. A relative path is refused
// and never searched for (not in the working directory, not in the library
// search path). A module, once loaded, stays loaded until the process ends,
// so that no object or function of it can outlive its code.
//
// Threads: every function may be called from any thread.
#ifndef TLK_PLATFORM_MODULE_LOADER_H
#define TLK_PLATFORM_MODULE_LOADER_H

#include <string>

namespace tlk::platform {

enum class ModuleLoadStatus {
  kOk,
  kNotAbsolute,  // the path is empty or relative: nothing was tried
  kLoadFailed,   // the file is missing, unreadable or no loadable module
};

// An opaque handle of a loaded module.
struct LoadedModule;

// Loads the module at `absolutePath` (or finds it loaded) and stores its
// handle in `*module`; on failure `*module` is NULL and `*detail` (when not
// NULL) holds the system's reason.
ModuleLoadStatus LoadModule(const std::string& absolutePath, LoadedModule** module,
                            std::string* detail);

// The address of the export `name` of `module`, or NULL.
void* FindModuleExport(LoadedModule* module, const char* name);

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_MODULE_LOADER_H
