// The plug-in channel. See plugin_channel.h.
#include "plugins/plugin_channel.h"

#include <cstring>
#include <cwchar>
#include <string>
#include <utility>

#include "platform/plugin_objects.h"
#include "platform/thread_id.h"
#include "platform/guid.h"
#include "plugins/interface_ref.h"
#include "plugins/plugin_frame_limit.h"
#include "plugins/plugin_registry.h"
#include "resources/message_text.h"
#include "resources/open_failure.h"

namespace tlk::plugins {

using platform::GuidEqual;
namespace {

using Lock = platform::ScopedLock<platform::Mutex>;

// The last plug-in open error keeps at most this many bytes of text.
constexpr uint32_t kOpenErrorTextSize = 256;

void ReleaseOf(const PluginInterface& p) {
  if (p) p.Release();
}

// The text of `code`: the message tables first, then the plug-in.
uint32_t OpenErrorText(PluginChannel& channel, TlkResult code, char* buffer, uint32_t size) {
  const uint32_t count = FormatMessageText(static_cast<uint32_t>(code), buffer, size);
  if (count != 0) return count;
  return channel.ErrorText(code, buffer, size);
}

}  // namespace

PluginChannel::PluginChannel(PluginInterface plugin)
    : m_pluginIsV4(plugin.IsV4() ? 1u : 0u),
      m_pluginIid(plugin.IsV4() ? TLK_IID_PLUGIN_V4 : TLK_IID_PLUGIN) {
  Lock hold(m_slotLock);
  m_threadSlots[0].pInterface = plugin;
  m_threadSlots[0].threadId = platform::CurrentThreadId();
}

TlkResult PluginChannel::Open(const TlkGuid& clsid, const wchar_t* part,
                              std::unique_ptr<PluginChannel>* channel) {
  channel->reset();
  // Every thread that uses a plug-in has entered an apartment of its own
  // (on Windows); the library enters none for it.
  TlkResult hr = platform::CheckThreadApartment();
  if (TLK_FAILED(hr)) return hr;
  void* raw = nullptr;
  hr = CreatePluginInstance(clsid, TLK_IID_PLUGIN, &raw);
  if (TLK_FAILED(hr)) return hr;
  if (raw == nullptr) return TLK_E_POINTER;  // a success without an object
  InterfaceRef<ITlkPlugin> legacy(static_cast<ITlkPlugin*>(raw));
  InterfaceRef<ITlkPluginV4> v4;
  const bool isV4 = TLK_SUCCEEDED(legacy.Query(TLK_IID_PLUGIN_V4, &v4)) && v4;
  // With a V4 interface every call goes through it, and the legacy pointer
  // is released.
  const PluginInterface plugin =
      isV4 ? PluginInterface::V4(v4.Detach()) : PluginInterface::Legacy(legacy.Detach());
  legacy.Reset(nullptr);
  std::unique_ptr<PluginChannel> made(new PluginChannel(plugin));

  InterfaceRef<IPluginFrameLimit> limit;
  if (TLK_SUCCEEDED(plugin.Query(kIidPluginFrameLimit, &limit))) {
    const uint16_t max = limit->lpVtbl->MaxV4Payload(limit.get());
    if (max > 0 && max < made->m_maxV4Payload) made->m_maxV4Payload = max;
  }

  hr = plugin.Connect(part != nullptr ? part : L"");
  if (TLK_FAILED(hr)) {
    char text[kOpenErrorTextSize] = {};
    OpenErrorText(*made, hr, text, sizeof text);
    SetLastPluginOpenError(hr, text);
    TlkOpenFailure failure{};
    failure.result = hr;
    failure.cause = TLK_OPENFAIL_OTHER;
    CopyOpenFailureText(failure.path, sizeof failure.path, NarrowText(part != nullptr ? part : L"").c_str());
    // The record prefers the plug-in's own words, which name the cause.
    char own[kOpenErrorTextSize] = {};
    std::string reason = made->ErrorText(hr, own, sizeof own) > 0 ? own : text;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    if (reason.empty()) reason = "the plug-in refused the connection";
    CopyOpenFailureText(failure.text, sizeof failure.text, reason.c_str());
    StoreLastOpenFailure(failure);
    {
      Lock hold(made->m_slotLock);
      for (TlkThreadSlot& slot : made->m_threadSlots) slot = TlkThreadSlot{};
    }
    ReleaseOf(plugin);  // the channel holds nothing now: its destructor does no Disconnect
    return hr;
  }

  Lock hold(made->m_slotLock);
  for (int i = 1; i < kSlotCount; ++i) made->MarshalInto(made->m_threadSlots[i], plugin);
  *channel = std::move(made);
  return TLK_S_OK;
}

void PluginChannel::MarshalInto(TlkThreadSlot& slot, const PluginInterface& plugin) {
  platform::InterfaceStream* stream = nullptr;
  if (TLK_SUCCEEDED(platform::MarshalInterface(m_pluginIid, plugin.Pointer(), plugin.Counter(), &stream))) {
    slot.pStream = stream;
  }
}

TlkResult PluginChannel::UnmarshalSlot(TlkThreadSlot& slot) {
  void* pointer = nullptr;
  const TlkResult hr =
      platform::UnmarshalInterface(std::exchange(slot.pStream, nullptr), m_pluginIid, &pointer);
  if (TLK_FAILED(hr) || pointer == nullptr) {
    slot.pInterface = PluginInterface();
    slot.threadId = 0;
    return TLK_FAILED(hr) ? hr : TLK_E_UNEXPECTED;
  }
  slot.pInterface = PluginInterface::FromPointer(m_pluginIsV4 != 0, pointer);
  slot.threadId = platform::CurrentThreadId();
  return hr;
}

PluginChannel::~PluginChannel() { Close(); }

void PluginChannel::Close() {
  PluginInterface mine;
  if (TLK_FAILED(GetThreadPlugin(&mine)) || !mine) {
    // A thread that never used the session closes it: any attached slot's
    // interface reaches the same object.
    Lock hold(m_slotLock);
    for (const TlkThreadSlot& slot : m_threadSlots) {
      if (slot.pInterface) {
        mine = slot.pInterface;
        break;
      }
    }
  }
  if (mine) mine.Disconnect();
  Lock hold(m_slotLock);
  // Each stream is taken out here, which releases it, and its interface
  // released with the others.
  for (TlkThreadSlot& slot : m_threadSlots) {
    if (slot.pStream != nullptr && !slot.pInterface) UnmarshalSlot(slot);
    ReleaseOf(slot.pInterface);
    slot = TlkThreadSlot{};
  }
}

TlkResult PluginChannel::GetThreadPlugin(PluginInterface* out) {
  if (out == nullptr) return TLK_E_POINTER;
  *out = PluginInterface();
  const uint32_t me = platform::CurrentThreadId();
  Lock hold(m_slotLock);
  for (const TlkThreadSlot& slot : m_threadSlots) {
    if (slot.pInterface && slot.threadId == me) {
      *out = slot.pInterface;
      return TLK_S_OK;
    }
  }
  for (TlkThreadSlot& slot : m_threadSlots) {
    if (!slot.pInterface && slot.threadId == 0 && slot.pStream != nullptr) {
      // A thread that cannot take a stream out (on Windows: one without an
      // apartment) leaves it waiting for another.
      const TlkResult ready = platform::CheckThreadApartment();
      if (TLK_FAILED(ready)) return ready;
      const TlkResult hr = UnmarshalSlot(slot);
      if (TLK_FAILED(hr)) return hr;
      *out = slot.pInterface;
      return hr;
    }
  }
  return TLK_E_TOO_MANY_THREADS;
}

TlkResult PluginChannel::GetThreadPluginV4(ITlkPluginV4** out) {
  if (out == nullptr) return TLK_E_POINTER;
  *out = nullptr;
  if (m_pluginIsV4 == 0) return TLK_E_PLUGIN_NO_V4;
  PluginInterface plugin;
  const TlkResult hr = GetThreadPlugin(&plugin);
  *out = plugin.V4Interface();
  return hr;
}

TlkResult PluginChannel::Transfer(const Packet& packet, uint16_t* received) {
  *received = 0;
  // The plug-in never receives NULL: a 4-byte dummy stands in for an empty
  // request or response. A missing request of some length is the caller's
  // fault and goes nowhere.
  if (packet.data == nullptr && packet.length > 0) return TLK_E_POINTER;
  if (packet.response == nullptr && packet.responseSize > 0) return TLK_E_POINTER;
  uint8_t dummyData[4] = {};
  uint8_t dummyResponse[4] = {};
  const uint8_t* data = packet.length > 0 ? packet.data : dummyData;
  uint8_t* response = packet.responseSize > 0 ? packet.response : dummyResponse;

  if (packet.framing == TLK_FRAMING_V4) {
    ITlkPluginV4* plugin = nullptr;
    TlkResult hr = GetThreadPluginV4(&plugin);
    if (TLK_FAILED(hr)) return hr;
    if (plugin == nullptr) return TLK_E_UNEXPECTED;
    uint16_t got = 0;
    hr = plugin->lpVtbl->SendRecvPacketV4(plugin, packet.command, data, packet.length, response,
                                          packet.responseSize, &got, packet.feature);
    if (got > packet.responseSize) {
      // More than the buffer holds cannot have been received into it.
      *received = packet.responseSize;
      return TLK_E_RESPONSE_OVERFLOW;
    }
    *received = got;
    return hr;
  }

  PluginInterface plugin;
  TlkResult hr = GetThreadPlugin(&plugin);
  if (TLK_FAILED(hr)) return hr;
  if (!plugin) return TLK_E_UNEXPECTED;
  hr = plugin.SendRecvPacket(packet.command, data, packet.length, response, packet.responseSize,
                             packet.feature);
  *received = packet.responseSize;
  // A variable-length answer (status bit 6) is led by its length byte, which
  // must fit the buffer as on the serial line.
  if (hr >= 0 && hr <= 0xFF && (hr & 0x40) != 0) {
    if (packet.responseSize == 0 || response[0] + 1u > packet.responseSize) {
      return TLK_E_RESPONSE_OVERFLOW;
    }
  }
  return hr;
}

TlkResult PluginChannel::LockFeature(int feature, bool lock) {
  PluginInterface plugin;
  const TlkResult hr = GetThreadPlugin(&plugin);
  if (TLK_FAILED(hr)) return hr;
  if (!plugin) return TLK_E_UNEXPECTED;
  return lock ? plugin.LockFeature(feature) : plugin.UnlockFeature(feature);
}

uint32_t PluginChannel::ErrorText(TlkResult code, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  PluginInterface plugin;
  if (TLK_FAILED(GetThreadPlugin(&plugin)) || !plugin) return 0;
  InterfaceRef<ITlkPluginErrorText> texts;
  if (TLK_FAILED(plugin.Query(TLK_IID_PLUGIN_ERROR_TEXT, &texts))) return 0;
  wchar_t* wide = nullptr;
  const TlkResult hr = texts->lpVtbl->GetErrorText(texts.get(), code, &wide);
  if (TLK_FAILED(hr) || wide == nullptr) {
    platform::TaskMemFree(wide);
    return 0;
  }
  const std::string text = NarrowText(wide);
  platform::TaskMemFree(wide);
  // The whole text with its terminator, or nothing.
  if (text.empty() || text.size() + 1 > size) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<uint32_t>(text.size());
}

TlkResult PluginChannel::AttachThread() {
  PluginInterface plugin;
  return GetThreadPlugin(&plugin);
}

void PluginChannel::DetachThread() {
  const uint32_t me = platform::CurrentThreadId();
  Lock hold(m_slotLock);
  for (TlkThreadSlot& slot : m_threadSlots) {
    if (!slot.pInterface || slot.threadId != me) continue;
    if (slot.pStream == nullptr) MarshalInto(slot, slot.pInterface);  // for the next thread
    ReleaseOf(slot.pInterface);
    slot.pInterface = PluginInterface();
    slot.threadId = 0;
  }
}

}  // namespace tlk::plugins
