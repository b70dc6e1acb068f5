// SetupPacker: packs the items of a V4 oscilloscope or recorder setup into
// as few packets as the packet limit allows. Each packet is the instance
// byte followed by whole items; an item that would make the packet longer
// than the limit goes into the next one. Items are sent in the order given.
//
// Threads: used inside one session method (session lock held).
#ifndef TLKCOM_SAMPLING_SETUP_PACKER_H
#define TLKCOM_SAMPLING_SETUP_PACKER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "session/session_core.h"

namespace tlk::sampling {

// The packet limit of a V4 setup: the effective MTU (at most what one frame
// of the transport carries), capped at 486. A limit below 26 cannot carry
// the instance byte and the longest item.
constexpr uint16_t kSetupPacketCap = 486;
constexpr uint16_t kSetupPacketMin = 26;
inline uint16_t SetupPacketLimit(const SessionCore& core) {
  const uint16_t mtu = core.EffectiveMtuV4();
  return mtu < kSetupPacketCap ? mtu : kSetupPacketCap;
}

class SetupPacker {
 public:
  SetupPacker(SessionCore& core, uint8_t command, uint8_t instance, uint16_t limit, int feature)
      : m_core(core), m_command(command), m_instance(instance), m_limit(limit), m_feature(feature) {
    m_packet.reserve(limit);
    m_packet.push_back(instance);
  }

  // Appends one item (tag, length, value), sending the packet first when
  // the item would not fit. Returns the result of that send, or 0.
  TlkResult Add(const uint8_t* item, size_t n) {
    TlkResult hr = TLK_S_OK;
    if (m_packet.size() > 1 && m_packet.size() + n > m_limit) {
      hr = Send();
      if (hr < 0) return hr;
    }
    m_packet.insert(m_packet.end(), item, item + n);
    return hr;
  }

  // Sends the last packet when it holds an item. Returns the result of the
  // last send (0 when nothing was sent).
  TlkResult Finish() { return m_packet.size() > 1 ? Send() : m_last; }

 private:
  TlkResult Send() {
    const TlkResult hr = m_core.SendRecvPacketV4(m_command, m_packet.data(),
                                                 static_cast<uint16_t>(m_packet.size()), nullptr, 0,
                                                 nullptr, m_feature);
    m_packet.resize(1);
    m_packet[0] = m_instance;
    m_last = hr;
    return hr;
  }

  SessionCore& m_core;
  const uint8_t m_command;
  const uint8_t m_instance;
  const uint16_t m_limit;
  const int m_feature;
  std::vector<uint8_t> m_packet;
  TlkResult m_last = TLK_S_OK;
};

}  // namespace tlk::sampling

#endif  // TLKCOM_SAMPLING_SETUP_PACKER_H
