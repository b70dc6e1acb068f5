// The module service: the handle of the loaded library itself (the shared
// object that contains this code), the source of its message texts.
//
// Threads: stateless; may be called from any thread.
#ifndef TLK_PLATFORM_MODULE_H
#define TLK_PLATFORM_MODULE_H

namespace tlk::platform {

// The handle of the module that contains this function (its load address),
// or NULL when the system cannot tell. Allocates nothing.
void* QueryModuleHandle();

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_MODULE_H
