// One plug-in interface pointer, legacy or V4, called through the function
// table it really has. A V4 object's functions take ITlkPluginV4*, so the
// slots the two tables share (QueryInterface to UnlockFeature) are called
// through the V4 table on a V4 pointer and through the legacy table on a
// legacy pointer, never one through the other's function types. Holds no
// reference of its own: AddRef and Release are the owner's to call.
#ifndef TLK_PLUGINS_PLUGIN_INTERFACE_H
#define TLK_PLUGINS_PLUGIN_INTERFACE_H

#include <cstdint>

#include "platform/plugin_objects.h"
#include "plugins/interface_ref.h"
#include "tlkcom.h"

namespace tlk::plugins {

class PluginInterface final {
  // `f` with the pointer in its own type (defined first: the members below
  // deduce their types from it); the caller makes sure one is set.
  template <class F>
  auto Call(F&& f) const {
    return m_v4 != nullptr ? f(m_v4) : f(m_legacy);
  }

 public:
  PluginInterface() = default;
  static PluginInterface Legacy(ITlkPlugin* p) { return PluginInterface(p, nullptr); }
  static PluginInterface V4(ITlkPluginV4* p) { return PluginInterface(nullptr, p); }

  // The interface at `pointer`, of the V4 type when `v4` (a pointer that
  // came back from a stream of that interface).
  static PluginInterface FromPointer(bool v4, void* pointer) {
    return v4 ? V4(static_cast<ITlkPluginV4*>(pointer)) : Legacy(static_cast<ITlkPlugin*>(pointer));
  }

  explicit operator bool() const { return m_legacy != nullptr || m_v4 != nullptr; }
  // The pointer as it is handed to a stream.
  void* Pointer() const {
    return m_v4 != nullptr ? static_cast<void*>(m_v4) : static_cast<void*>(m_legacy);
  }
  // AddRef and Release of the pointer's own table, for a stream.
  platform::InterfaceCounter Counter() const {
    if (m_v4 != nullptr) {
      return {[](void* p) { auto* v = static_cast<ITlkPluginV4*>(p); return v->lpVtbl->AddRef(v); },
              [](void* p) { auto* v = static_cast<ITlkPluginV4*>(p); return v->lpVtbl->Release(v); }};
    }
    return {[](void* p) { auto* l = static_cast<ITlkPlugin*>(p); return l->lpVtbl->AddRef(l); },
            [](void* p) { auto* l = static_cast<ITlkPlugin*>(p); return l->lpVtbl->Release(l); }};
  }
  bool IsV4() const { return m_v4 != nullptr; }
  // The V4 interface; NULL for a legacy one.
  ITlkPluginV4* V4Interface() const { return m_v4; }

  uint32_t AddRef() const {
    return Call([](auto* p) { return p->lpVtbl->AddRef(p); });
  }
  uint32_t Release() const {
    return Call([](auto* p) { return p->lpVtbl->Release(p); });
  }
  // QueryInterface for `iid` into `out`, as InterfaceRef::Query.
  template <class U>
  TlkResult Query(const TlkGuid& iid, InterfaceRef<U>* out) const {
    void* raw = nullptr;
    const TlkResult hr = Call([&](auto* p) { return p->lpVtbl->QueryInterface(p, &iid, &raw); });
    return AdoptQueried(hr, raw, out);
  }
  TlkResult Connect(const wchar_t* part) const {
    return Call([&](auto* p) { return p->lpVtbl->Connect(p, part); });
  }
  TlkResult Disconnect() const {
    return Call([](auto* p) { return p->lpVtbl->Disconnect(p); });
  }
  TlkResult SendRecvPacket(uint32_t command, const uint8_t* data, uint16_t length,
                           uint8_t* response, uint16_t size, int32_t feature) const {
    return Call([&](auto* p) {
      return p->lpVtbl->SendRecvPacket(p, command, data, length, response, size, feature);
    });
  }
  TlkResult LockFeature(int32_t feature) const {
    return Call([&](auto* p) { return p->lpVtbl->LockFeature(p, feature); });
  }
  TlkResult UnlockFeature(int32_t feature) const {
    return Call([&](auto* p) { return p->lpVtbl->UnlockFeature(p, feature); });
  }

 private:
  PluginInterface(ITlkPlugin* legacy, ITlkPluginV4* v4) : m_legacy(legacy), m_v4(v4) {}

  ITlkPlugin* m_legacy = nullptr;
  ITlkPluginV4* m_v4 = nullptr;
};

}  // namespace tlk::plugins

#endif  // TLK_PLUGINS_PLUGIN_INTERFACE_H
