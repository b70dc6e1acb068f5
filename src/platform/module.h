// The module service: the handle of the loaded library itself (the shared
// object that contains this code), the source of its message texts, and the
// entry point that the loader runs when the library comes and goes.
//
// Threads: stateless; may be called from any thread.
#ifndef TLK_PLATFORM_MODULE_H
#define TLK_PLATFORM_MODULE_H

namespace tlk::platform {

// The handle of the module that contains this function (its load address),
// or NULL when the system cannot tell. Allocates nothing.
void* QueryModuleHandle();

}  // namespace tlk::platform

namespace tlk {

// The module entry point of each platform calls these, once each: attach
// when the library is loaded, before any export can be called; detach when
// it is unloaded. The library defines them (src/api/module.cpp).
void OnModuleAttach();
void OnModuleDetach();

}  // namespace tlk

#endif  // TLK_PLATFORM_MODULE_H
