// The plug-in channel: a session's transport through a communication
// plug-in object. It creates the object, prefers its V4 interface, connects
// it, and hands each calling thread an interface pointer of its own from
// four thread slots.
//
// Thread slots. Slot 0 is attached to the opening thread; slots 1 to 3 wait
// with the interface passed on in a stream (one reference each; on Windows
// marshalled by COM for the apartment of the thread that takes it out) for
// the next threads, which take one on their first use (or AttachThread). A
// thread gives its slot back with DetachThread; a fifth thread gets
// TLK_E_TOO_MANY_THREADS until one does. Closing disconnects the plug-in
// through the closing thread's interface, or through the first slot that
// holds one when the closing thread has none, then releases every interface
// and stream.
//
// Threads: the slots are guarded by the channel's own lock, never held while
// the plug-in runs; a thread only ever calls the plug-in through the
// interface of its own slot. Transfer runs under the session lock (one
// exchange at a time); ErrorText, AttachThread and DetachThread may run
// beside it from other threads.
#ifndef TLK_PLUGINS_PLUGIN_CHANNEL_H
#define TLK_PLUGINS_PLUGIN_CHANNEL_H

#include <cstdint>
#include <memory>

#include "platform/thread_annotations.h"
#include "plugins/plugin_interface.h"
#include "tlkcom.h"
#include "transport/transport.h"

namespace tlk::plugins {

class PluginChannel final : public Transport {
 public:
  // The largest V4 payload of a plug-in exchange unless the plug-in says
  // less (plugin_frame_limit.h).
  static constexpr uint16_t kDefaultMaxV4Payload = 486;
  static constexpr int kSlotCount = 4;

  // Creates an object of class `clsid`, connects it with `part` (the
  // plug-in's part of the connect string) and stores the channel in
  // *channel. On failure *channel is empty and the result is the creation's,
  // the interface query's or Connect's code; a Connect failure is kept, with
  // its text, as the last plug-in open error and the last open failure.
  static TlkResult Open(const TlkGuid& clsid, const wchar_t* part,
                        std::unique_ptr<PluginChannel>* channel);

  ~PluginChannel() override;
  PluginChannel(const PluginChannel&) = delete;
  PluginChannel& operator=(const PluginChannel&) = delete;

  TlkResult Transfer(const Packet& packet, uint16_t* received) override;
  uint16_t MaxV4Payload() const override { return m_maxV4Payload; }
  TlkResult LockFeature(int feature, bool lock) override;
  uint32_t ErrorText(TlkResult code, char* buffer, uint32_t size) override;
  TlkResult AttachThread() override;
  void DetachThread() override;

  bool IsV4() const { return m_pluginIsV4 != 0; }

 private:
  struct TlkThreadSlot {
    PluginInterface pInterface;  // the V4 interface when m_pluginIsV4
    uint32_t threadId = 0;
    platform::InterfaceStream* pStream = nullptr;
  };

  explicit PluginChannel(PluginInterface plugin);

  // Puts `plugin` into a new stream for the slot (which must have none);
  // the slot stays without one when that fails.
  void MarshalInto(TlkThreadSlot& slot, const PluginInterface& plugin) TLK_REQUIRES(m_slotLock);
  // Takes the slot's stream out in the calling thread into its interface.
  TlkResult UnmarshalSlot(TlkThreadSlot& slot) TLK_REQUIRES(m_slotLock);

  // The calling thread's interface (no reference added): its slot, else the
  // first waiting slot taken over. TLK_E_TOO_MANY_THREADS when none is left.
  TlkResult GetThreadPlugin(PluginInterface* out) TLK_EXCLUDES(m_slotLock);
  // The same, but TLK_E_PLUGIN_NO_V4 for a plug-in without the V4 interface.
  TlkResult GetThreadPluginV4(ITlkPluginV4** out) TLK_EXCLUDES(m_slotLock);
  // Disconnects (once) and releases every slot.
  void Close() TLK_EXCLUDES(m_slotLock);

  platform::Mutex m_slotLock;
  TlkThreadSlot m_threadSlots[kSlotCount] TLK_GUARDED_BY(m_slotLock);
  const uint32_t m_pluginIsV4;
  const TlkGuid m_pluginIid;
  uint16_t m_maxV4Payload = kDefaultMaxV4Payload;
};

}  // namespace tlk::plugins

#endif  // TLK_PLUGINS_PLUGIN_CHANNEL_H
