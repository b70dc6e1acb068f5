// The module service on POSIX: dladdr() of a function in this shared object
// gives the object's load address; an ELF constructor and destructor, run by
// the dynamic loader when the object is loaded and unloaded, are the module
// entry point. Stateless; safe from any thread.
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

namespace {

__attribute__((constructor)) void TlkModuleAttach() { tlk::OnModuleAttach(); }

__attribute__((destructor)) void TlkModuleDetach() { tlk::OnModuleDetach(); }

}  // namespace
