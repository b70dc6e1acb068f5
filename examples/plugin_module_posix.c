/*
 * plugin_module_posix.c: the module services of a plug-in on Linux, where
 * the library loads the module itself and an interface passes to another
 * thread as it is. See plugin_module.h.
 */
#include <stddef.h>

#include "plugin_module.h"

/* The library never unloads a plug-in module on Linux, so nobody asks
 * whether objects are left. */
void PluginModuleObjectMade(void) {}
void PluginModuleObjectGone(void) {}

TlkResult PluginModuleQueryMarshaler(void* outer, void** marshaler, const TlkGuid* iid, void** out) {
  (void)outer;
  (void)marshaler;
  (void)iid;
  if (out != NULL) *out = NULL;
  return TLK_E_NOINTERFACE;
}

void PluginModuleReleaseMarshaler(void* marshaler) { (void)marshaler; }
