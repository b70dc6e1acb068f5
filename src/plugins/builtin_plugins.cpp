// The plug-ins compiled into the library. They are enumerated before any
// registered plug-in and created without a Module. Each row names its class
// factory; the remote-serial plug-in (TLK_CLSID_REMOTE_SERIAL) joins here
// with its channel.
#include "plugins/plugin_registry.h"

namespace tlk::plugins {

BuiltinPluginList DefaultBuiltinPlugins() { return BuiltinPluginList{nullptr, 0}; }

}  // namespace tlk::plugins
