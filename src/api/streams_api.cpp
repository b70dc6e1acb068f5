// The exported pipe and application command functions. Each checks its
// handle through the call frame and forwards to one method of the session's
// pipe or application command service, which takes the session lock.
#include "api/call_frame.h"
#include "session/tlk_com.h"
#include "tlkcom.h"

// Passes pipe and application command requests to the session's Pipes() and AppCommands()
// services. A pipe is opened, used and closed by its port number, whereas the two query calls find
// it by an index and a selector. Nothing is checked or converted here besides the handle, so null
// pointers, sizes and timeouts reach the service as the caller gave them, and its result comes
// back unchanged.
TLK_API TlkResult TlkPipeOpen(TlkHandle handle, uint16_t port, uint32_t txSize, uint32_t rxSize) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Pipes().PipeOpen(port, txSize, rxSize); });
}

TLK_API TlkResult TlkPipeClose(TlkHandle handle, uint16_t port) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Pipes().PipeClose(port); });
}

TLK_API TlkResult TlkPipeWrite(TlkHandle handle, uint16_t port, const void* data, uint32_t count,
                               uint32_t granularity, uint32_t* written) {
  return tlk::WithSession(
      handle, [&](CTlkCom& s) { return s.Pipes().PipeWrite(port, data, count, granularity, written); });
}

// `timeout` is signed and goes on as it is, negative values included. The amount read comes back
// through `read`, apart from the result code.
TLK_API TlkResult TlkPipeRead(TlkHandle handle, uint16_t port, void* buffer, uint32_t count,
                              uint32_t granularity, int32_t timeout, uint32_t* read) {
  return tlk::WithSession(handle, [&](CTlkCom& s) {
    return s.Pipes().PipeRead(port, buffer, count, granularity, timeout, read);
  });
}

// `pending` is an out value of its own, so a result code and an amount can be reported together.
TLK_API TlkResult TlkPipeFlush(TlkHandle handle, uint16_t port, int32_t timeout, uint32_t* pending) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Pipes().PipeFlush(port, timeout, pending); });
}

TLK_API TlkResult TlkPipeGetBufferSizes(TlkHandle handle, uint16_t port, uint32_t* txCapacity,
                                        uint32_t* rxCapacity) {
  return tlk::WithSession(
      handle, [&](CTlkCom& s) { return s.Pipes().PipeGetBufferSizes(port, txCapacity, rxCapacity); });
}

// `index` and `selector` are not port numbers; a port cannot be passed in their place.
TLK_API TlkResult TlkGetPipeInfo(TlkHandle handle, int index, int selector, TlkPipeInfo* info) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Pipes().GetPipeInfoV4(index, selector, info); });
}

TLK_API TlkResult TlkGetPipeName(TlkHandle handle, int index, int selector, char* name, int size) {
  return tlk::WithSession(
      handle, [&](CTlkCom& s) { return s.Pipes().GetPipeNameV4(index, selector, name, size); });
}

// The argument size has 32 bits here, while TlkGetAppCmdData takes 16-bit sizes.
TLK_API TlkResult TlkSendAppCmd(TlkHandle handle, int code, uint32_t argSize, const void* args) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.AppCommands().SendAppCmd(code, argSize, args); });
}

TLK_API TlkResult TlkGetAppCmdStatus(TlkHandle handle, uint8_t* status) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.AppCommands().GetAppCmdStatus(status); });
}

// `size` and `position` are both 16 bits wide, so one call asks for 65535 at most; a larger value
// is cut at the call itself.
TLK_API TlkResult TlkGetAppCmdData(TlkHandle handle, void* data, uint16_t size, uint16_t position) {
  return tlk::WithSession(handle,
                          [&](CTlkCom& s) { return s.AppCommands().GetAppCmdData(data, size, position); });
}

TLK_API TlkResult TlkCancelAppCmd(TlkHandle handle) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.AppCommands().CancelAppCmd(); });
}
