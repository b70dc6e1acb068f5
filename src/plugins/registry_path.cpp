// The registry path walk on the settings store.
#include "plugins/registry_path.h"

#include <string>

namespace tlk::plugins {

// Splits the whole path into a local list before touching the store, and assigns `*key` only at
// the end, so every false return leaves the caller's path as it was.
bool OpenRegistryPath(platform::SettingsStore& store, const char* path,
                      platform::SettingsRoot root, bool create, platform::SettingsPath* key) {
  if (path == nullptr || key == nullptr) return false;
  platform::SettingsPath components;
  const char* p = path;
  while (*p != '\0') {
    const char* end = p;
    while (*end != '\0' && *end != '\n') ++end;
    // Later components are dropped: "A", two line feeds, then "B" yields only A.
    if (end == p) break;  // an empty component ends the walk
    if (end - p > 255) return false;
    components.emplace_back(p, end);
    // Skips a line feed but stays on the NUL, so the loop never reads past the text.
    p = *end == '\n' ? end + 1 : end;
  }
  if (create) {
    const platform::SettingsStatus status =
        store.Write(root, [&](platform::SettingsWriter& w) { return w.CreateKey(components); });
    if (status != platform::SettingsStatus::kOk) return false;
  } else if (!components.empty() &&
             store.KeyExists(root, components) != platform::SettingsStatus::kOk) {
    return false;
  }
  *key = std::move(components);
  return true;
}

}  // namespace tlk::plugins
