// The module handle on POSIX: dladdr() of a function in this shared object
// gives the object's load address. Stateless; safe from any thread.
#include <dlfcn.h>

#include "platform/module.h"

namespace tlk::platform {

void* QueryModuleHandle() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&QueryModuleHandle), &info) == 0) {
    return nullptr;
  }
  return info.dli_fbase;
}

}  // namespace tlk::platform
