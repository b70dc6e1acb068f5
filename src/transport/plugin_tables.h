// The function tables of a built-in plug-in object (the remote serial port,
// the board server's client), written once for every such class.
//
// Each interface the object hands out is the first member of one face,
// whose table's functions take exactly that interface's type: the legacy
// and the V4 plug-in interface are two faces with two tables, so a caller
// calls every function through the type it was declared with. The
// functions are called as a plug-in's functions are, in the platform's
// standard calling convention, and let no exception out into their caller.
//
// `Plugin` provides:
//   TlkResult QueryInterface(const TlkGuid* iid, void** out);
//   uint32_t AddRef(); uint32_t Release();
//   TlkResult Connect(const wchar_t* part); TlkResult Disconnect();
//   TlkResult Exchange(uint32_t command, const uint8_t* data, uint16_t length, uint8_t* response,
//                      uint16_t size, uint16_t* received, uint8_t framing, int32_t feature);
//   TlkResult Lock(int32_t feature, bool lock);
//   uint32_t ErrorText(TlkResult code, wchar_t** text);   // 0: no text of its own
//   uint16_t MaxV4Payload();
// and holds one PluginFace<Plugin, I> per interface, built from the tables
// below.
#ifndef TLK_TRANSPORT_PLUGIN_TABLES_H
#define TLK_TRANSPORT_PLUGIN_TABLES_H

#include <cstring>
#include <cwchar>
#include <new>

#include "plugins/plugin_frame_limit.h"
#include "tlkcom.h"

namespace tlk::plugins {

template <class Plugin, class I>
struct PluginFace {
  I face;
  Plugin* self;
};

template <class Plugin>
struct PluginTables {
  template <class I>
  static Plugin* Self(I* p) {
    return reinterpret_cast<PluginFace<Plugin, I>*>(p)->self;
  }

  template <typename Body>
  static TlkResult Guarded(Body&& body) {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return TLK_E_OUTOFMEMORY;
    } catch (...) {
      return TLK_E_UNEXPECTED;
    }
  }

  template <class I>
  static TlkResult TLK_STDCALL QueryInterface(I* p, const TlkGuid* iid, void** out) {
    return Guarded([&] { return Self(p)->QueryInterface(iid, out); });
  }
  template <class I>
  static uint32_t TLK_STDCALL AddRef(I* p) {
    return Self(p)->AddRef();
  }
  template <class I>
  static uint32_t TLK_STDCALL Release(I* p) {
    return Self(p)->Release();
  }
  // No dialog of its own: the string stays as it is.
  template <class I>
  static TlkResult TLK_STDCALL Configure(I*, void*, const wchar_t* current, wchar_t** edited) {
    if (edited == nullptr) return TLK_E_POINTER;
    *edited = nullptr;
    const size_t bytes = ((current != nullptr ? std::wcslen(current) : 0) + 1) * sizeof(wchar_t);
    *edited = static_cast<wchar_t*>(TlkTaskMemAlloc(bytes));
    if (*edited == nullptr) return TLK_E_OUTOFMEMORY;
    if (current != nullptr) {
      std::memcpy(*edited, current, bytes);
    } else {
      (*edited)[0] = L'\0';
    }
    return TLK_S_OK;
  }
  template <class I>
  static TlkResult TLK_STDCALL Connect(I* p, const wchar_t* part) {
    return Guarded([&] { return Self(p)->Connect(part); });
  }
  template <class I>
  static TlkResult TLK_STDCALL Disconnect(I* p) {
    return Guarded([&] { return Self(p)->Disconnect(); });
  }
  template <class I>
  static TlkResult TLK_STDCALL SendRecvPacket(I* p, uint32_t command, const uint8_t* data, uint16_t length,
                                              uint8_t* response, uint16_t size, int32_t feature) {
    return Guarded([&] {
      return Self(p)->Exchange(command, data, length, response, size, nullptr, TLK_FRAMING_LEGACY, feature);
    });
  }
  template <class I>
  static TlkResult TLK_STDCALL LockFeature(I* p, int32_t feature) {
    return Guarded([&] { return Self(p)->Lock(feature, true); });
  }
  template <class I>
  static TlkResult TLK_STDCALL UnlockFeature(I* p, int32_t feature) {
    return Guarded([&] { return Self(p)->Lock(feature, false); });
  }
  static TlkResult TLK_STDCALL SendRecvPacketV4(ITlkPluginV4* p, uint32_t command, const uint8_t* data,
                                                uint16_t length, uint8_t* response, uint16_t size,
                                                uint16_t* received, int32_t feature) {
    if (received == nullptr) return TLK_E_POINTER;
    return Guarded([&] {
      return Self(p)->Exchange(command, data, length, response, size, received, TLK_FRAMING_V4, feature);
    });
  }
  static TlkResult TLK_STDCALL GetErrorText(ITlkPluginErrorText* p, TlkResult code, wchar_t** text) {
    if (text == nullptr) return TLK_E_POINTER;
    *text = nullptr;
    return Guarded([&] { return Self(p)->ErrorText(code, text) != 0 ? TLK_S_OK : TLK_E_INVALIDARG; });
  }
  static uint16_t TLK_STDCALL MaxV4Payload(IPluginFrameLimit* p) { return Self(p)->MaxV4Payload(); }

  static const ITlkPluginVtbl kLegacy;
  static const ITlkPluginV4Vtbl kV4;
  static const ITlkPluginErrorTextVtbl kText;
  static const IPluginFrameLimitVtbl kLimit;
};

template <class Plugin>
const ITlkPluginVtbl PluginTables<Plugin>::kLegacy = {
    QueryInterface<ITlkPlugin>, AddRef<ITlkPlugin>,      Release<ITlkPlugin>,
    Configure<ITlkPlugin>,      Connect<ITlkPlugin>,     Disconnect<ITlkPlugin>,
    SendRecvPacket<ITlkPlugin>, LockFeature<ITlkPlugin>, UnlockFeature<ITlkPlugin>,
};

template <class Plugin>
const ITlkPluginV4Vtbl PluginTables<Plugin>::kV4 = {
    QueryInterface<ITlkPluginV4>, AddRef<ITlkPluginV4>,      Release<ITlkPluginV4>,
    Configure<ITlkPluginV4>,      Connect<ITlkPluginV4>,     Disconnect<ITlkPluginV4>,
    SendRecvPacket<ITlkPluginV4>, LockFeature<ITlkPluginV4>, UnlockFeature<ITlkPluginV4>,
    SendRecvPacketV4,
};

template <class Plugin>
const ITlkPluginErrorTextVtbl PluginTables<Plugin>::kText = {
    QueryInterface<ITlkPluginErrorText>, AddRef<ITlkPluginErrorText>, Release<ITlkPluginErrorText>,
    GetErrorText,
};

template <class Plugin>
const IPluginFrameLimitVtbl PluginTables<Plugin>::kLimit = {
    QueryInterface<IPluginFrameLimit>, AddRef<IPluginFrameLimit>, Release<IPluginFrameLimit>, MaxV4Payload,
};

}  // namespace tlk::plugins

#endif  // TLK_TRANSPORT_PLUGIN_TABLES_H
