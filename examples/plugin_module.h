/*
 * plugin_module.h: what a plug-in's objects ask of the module they live in,
 * whose form differs by platform. On Linux the module is a shared object
 * that the library loads by its registered path and asks with
 * TlkGetClassObject() (plugin_module_posix.c). On Windows it is an
 * in-process COM server (windows/plugin_module_com.c): DllGetClassObject
 * hands out a class factory over TlkGetClassObject(), DllRegisterServer and
 * DllUnregisterServer write and remove the classes that
 * TlkGetPluginRegistration() describes, and DllCanUnloadNow asks for the
 * objects counted here.
 */
#ifndef TLK_EXAMPLES_PLUGIN_MODULE_H
#define TLK_EXAMPLES_PLUGIN_MODULE_H

#include "tlkcom.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An object of the module was made, or is gone. */
void PluginModuleObjectMade(void);
void PluginModuleObjectGone(void);

/* Answers the interfaces an object does not know itself with the module's
 * marshaler: on Windows the free-threaded marshaler, aggregated by the
 * object whose IUnknown is `outer` and kept in `*marshaler` (made on first
 * use), so that the object's pointers pass from one apartment to another as
 * they are; the object must then be safe to call from any thread. On Linux
 * an interface passes to another thread as it is and this gives
 * TLK_E_NOINTERFACE. */
TlkResult PluginModuleQueryMarshaler(void* outer, void** marshaler, const TlkGuid* iid, void** out);
/* Releases what PluginModuleQueryMarshaler() kept (NULL: nothing). */
void PluginModuleReleaseMarshaler(void* marshaler);

#ifdef __cplusplus
}
#endif

#endif /* TLK_EXAMPLES_PLUGIN_MODULE_H */
