// SessionCore: the lock, the transport, the record preamble, the V4 address
// form and the byte-order functions. Detection lives in detection.cpp, the
// exchange in packet_exchange.cpp.
#include "session/session_core.h"

#include <algorithm>
#include <utility>

#include "session/v4_encoding.h"

namespace tlk {

thread_local const SessionCore* SessionCore::t_held = nullptr;
thread_local bool SessionCore::t_heldClosed = false;

SessionCore::SessionCore(TlkHandle handle) : m_handle(handle) {}

SessionCore::~SessionCore() = default;

void SessionCore::AttachTransport(std::unique_ptr<Transport> transport) {
  m_transport = std::move(transport);
}

void SessionCore::CloseTransport() { m_transport.reset(); }

void SessionCore::AddDetectionObserver(DetectionObserver* observer) {
  LockScope guard(*this);
  m_observers.push_back(observer);
}

TlkResult SessionCore::RunPreamble(Preamble preamble) {
  if (preamble == Preamble::kNone) return TLK_S_OK;
  const TlkResult hr = EnsureDetected();
  // A non-negative code lets kV4 go on to EnsureV4, whose result then replaces this one.
  if (hr < 0 || preamble == Preamble::kDetected) return hr;
  return EnsureV4();
}

uint16_t SessionCore::EffectiveMtuV4() const {
  if (m_transport == nullptr) return m_config.m_cfgMTU;
  // A target MTU of 1024 over a transport carrying 256 gives 256.
  return std::min(m_config.m_cfgMTU, m_transport->MaxV4Payload());
}

bool SessionCore::GetRelativeAddressV4(int64_t* offset, uint64_t address) const {
  // With base 0x20000000, address 0x20000010 gives offset 16: one signed byte against five
  // unsigned, so true.
  return tlk::GetRelativeAddressV4(m_config.m_cfgBA, offset, address);
}

TlkResult SessionCore::ApplyConverter(const std::atomic<TlkByteConverter>& converter,
                                      void* buffer, uint16_t size) {
  if (buffer == nullptr && size > 0) return TLK_E_BUFFER_POINTER;
  if (!m_byteOrderKnown.load()) {
    LockScope guard(*this);
    if (guard.Refused()) return TLK_E_NOT_OPEN;
    const TlkResult hr = EnsureDetected();
    if (hr < 0) return hr;
  }
  converter.load()(buffer, size);
  return TLK_S_OK;
}

TlkResult SessionCore::MtoH(void* buffer, uint16_t size) {
  return ApplyConverter(m_pfnMtoH, buffer, size);
}

TlkResult SessionCore::HtoM(void* buffer, uint16_t size) {
  return ApplyConverter(m_pfnHtoM, buffer, size);
}

}  // namespace tlk
