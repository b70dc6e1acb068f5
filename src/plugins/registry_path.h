// The registry path walk: an 8-bit key path with components separated by
// line feeds ("Software\nQuorvane\nTarvelo\nNamed Connections"), opened
// below a root of the settings store, read-only or creating what is missing.
// Safe from any thread.
#ifndef TLK_PLUGINS_REGISTRY_PATH_H
#define TLK_PLUGINS_REGISTRY_PATH_H

#include "platform/settings_store.h"

namespace tlk::plugins {

// Splits `path` at line feeds; an empty component or the end of the text
// ends the walk (an empty path is the root itself). Opens the key reached:
// read-only it must exist; in create mode missing keys are created (one
// transaction; not in the classes view). Stores the key's path in `*key` and
// returns true; false for a NULL path, a component over 255 characters, a
// key that does not exist (read-only) or cannot be created.
bool OpenRegistryPath(platform::SettingsStore& store, const char* path,
                      platform::SettingsRoot root, bool create, platform::SettingsPath* key);

}  // namespace tlk::plugins

#endif  // TLK_PLUGINS_REGISTRY_PATH_H
