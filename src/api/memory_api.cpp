// The exported memory reads, writes and byte-order functions. Each checks its
// handle through the call frame and forwards to one session method; the
// reads and writes take the session lock, the byte-order functions do not.
#include "api/call_frame.h"
#include "session/tlk_com.h"
#include "tlkcom.h"

// Carries target memory access and byte-order conversion from C callers to the session. Reads and
// writes go to the memory service, while the conversions go to the core. Pointers, addresses and
// sizes pass through unexamined, so bad values are for the called method to judge. The plain, Var
// and masked forms reach separate service methods; none is built from another here.
TLK_API TlkResult TlkReadDataMem(TlkHandle handle, void* dest, uint64_t address, uint16_t size) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Memory().ReadDataMem(dest, address, size); });
}

TLK_API TlkResult TlkReadVar(TlkHandle handle, void* dest, uint64_t address, uint16_t size) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Memory().ReadVar(dest, address, size); });
}

// No size parameter: the method called settles how much is read.
TLK_API TlkResult TlkReadVar8(TlkHandle handle, void* dest, uint64_t address) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Memory().ReadVar8(dest, address); });
}

TLK_API TlkResult TlkReadVar16(TlkHandle handle, void* dest, uint64_t address) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Memory().ReadVar16(dest, address); });
}

TLK_API TlkResult TlkReadVar32(TlkHandle handle, void* dest, uint64_t address) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Memory().ReadVar32(dest, address); });
}

// The 16-bit size limits one call to 65535. A larger value is cut down on the way in, so 70000
// arrives as 4464; split longer transfers before calling.
TLK_API TlkResult TlkWriteDataMem(TlkHandle handle, const void* src, uint64_t address,
                                  uint16_t size) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Memory().WriteDataMem(src, address, size); });
}

// src and mask have the same type, so swapping them still compiles; the order is data first, then
// mask.
TLK_API TlkResult TlkWriteDataMemMask(TlkHandle handle, const void* src, const void* mask,
                                      uint64_t address, uint16_t size) {
  return tlk::WithSession(handle,
                          [&](CTlkCom& s) { return s.Memory().WriteDataMemMask(src, mask, address, size); });
}

TLK_API TlkResult TlkWriteVar(TlkHandle handle, const void* src, uint64_t address, uint16_t size) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Memory().WriteVar(src, address, size); });
}

TLK_API TlkResult TlkWriteVarBits(TlkHandle handle, const void* src, const void* mask,
                                  uint64_t address, uint16_t size) {
  return tlk::WithSession(handle,
                          [&](CTlkCom& s) { return s.Memory().WriteVarBits(src, mask, address, size); });
}

// The one buffer is both input and output, so the caller's original bytes are not kept. The handle
// is needed because the conversion belongs to the session's core.
TLK_API TlkResult TlkMtoH(TlkHandle handle, void* buffer, uint16_t size) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Core().MtoH(buffer, size); });
}

TLK_API TlkResult TlkHtoM(TlkHandle handle, void* buffer, uint16_t size) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Core().HtoM(buffer, size); });
}
