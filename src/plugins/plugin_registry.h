// The plug-in registry: which plug-ins there are (built into the library or
// registered in the classes view of the settings store), their names and
// stored connect strings, how a connect string's first field names one, how
// an object of a plug-in class is created, and how modules are registered.
//
// Registrations live under Software\Classes of the user or machine root
// (what the platform's object model reads, platform/plugin_objects.h):
//   CLSID\{clsid}                       default: user type name; Module: the
//                                       module's absolute path; ProgID
//   CLSID\{clsid}\Implemented Categories\{TLK_CATID_PLUGIN}
//   CLSID\{clsid}\PrivateData\StdConnStrings, MRUConnStrings   (kRegSz values)
//   <ProgID>\CLSID                      default: {clsid}
//
// Threads: every member may be called from any thread; the registry keeps no
// state beyond its construction arguments.
#ifndef TLK_PLUGINS_PLUGIN_REGISTRY_H
#define TLK_PLUGINS_PLUGIN_REGISTRY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/settings_store.h"
#include "tlkcom.h"

namespace tlk::plugins {

// A plug-in class compiled into the library: it needs no Module.
struct BuiltinPlugin {
  TlkGuid clsid;
  const wchar_t* userTypeName;
  const wchar_t* progId;        // NULL: none
  TlkGetClassObjectFn create;   // creates an object of the class, as a module's TlkGetClassObject
};

struct BuiltinPluginList {
  const BuiltinPlugin* rows = nullptr;
  size_t count = 0;
};

// The library's built-in plug-ins.
BuiltinPluginList DefaultBuiltinPlugins();

class CPluginRegistry final {
 public:
  CPluginRegistry(platform::SettingsStore& store, BuiltinPluginList builtins);
  CPluginRegistry(const CPluginRegistry&) = delete;
  CPluginRegistry& operator=(const CPluginRegistry&) = delete;

  // The registry of the library: the default store and the built-in list.
  static CPluginRegistry& Default();

  // The class identifiers of all plug-ins: built-ins first, then the classes
  // view's classes filed under the plug-in category (the user's, then the
  // machine's), each once. On failure `*clsids` is unchanged.
  TlkResult ListPlugins(std::vector<TlkGuid>* clsids) const;

  // The class a connect string's first field names: a short ID, a braced
  // class identifier, or a ProgID registered in the classes view.
  // TLK_E_INVALID_CLASS_STRING when it names none.
  TlkResult ResolveName(const std::wstring& field, TlkGuid* clsid) const;

  // The user type name of a class: TLK_S_OK with the name, TLK_S_FALSE when
  // the class has none (or is not registered), or a store failure.
  TlkResult UserTypeName(const TlkGuid& clsid, std::wstring* name) const;

  // Stored connect string number `index` of the class (most recently used
  // or standard ones), in the store's order. TLK_E_FAIL when it does not
  // exist, is no kRegSz of 1 to 65,535 bytes, or on any store failure.
  TlkResult StoredConnectString(const TlkGuid& clsid, bool mostRecentlyUsed, uint32_t index,
                                std::wstring* text) const;

  // Creates an object of class `clsid` and stores its interface `iid`, with
  // one reference, in `*out`. A built-in is created directly; any other
  // class by the platform's object model (platform/plugin_objects.h).
  // Results: the class's own or the platform's; TLK_E_POINTER for a success
  // without an object. `*out` is NULL on every failure.
  TlkResult CreateInstance(const TlkGuid& clsid, const TlkGuid& iid, void** out) const;

  // Registers the classes of the module at `modulePath` (see
  // TlkRegisterPlugin); `*count` gets their number.
  TlkResult Register(const std::wstring& modulePath, bool machine, uint32_t* count) const;

  // Removes registrations by class identifier text or module path (see
  // TlkUnregisterPlugin).
  TlkResult Unregister(const std::wstring& target, bool machine, uint32_t* count) const;

 private:
  const BuiltinPlugin* FindBuiltin(const TlkGuid& clsid) const;

  platform::SettingsStore& m_store;
  BuiltinPluginList m_builtins;
};

// Creates a plug-in object through the library's registry: the entry point
// of the plug-in channel. See CPluginRegistry::CreateInstance.
TlkResult CreatePluginInstance(const TlkGuid& clsid, const TlkGuid& iid, void** out);

// Wide text to the 8-bit text of the current locale, UTF-8 when the locale
// cannot convert it; and back.
std::string NarrowText(const std::wstring& text);
std::wstring WidenText(const std::string& text);

}  // namespace tlk::plugins

#endif  // TLK_PLUGINS_PLUGIN_REGISTRY_H
