// The exported scope, oscilloscope and recorder functions. Each checks its
// handle through the call frame and forwards to one method of the session's
// scope or recorder service; instance numbers are the low 16 bits of the
// caller's int.
#include "api/call_frame.h"
#include "session/tlk_com.h"
#include "tlkcom.h"

namespace {

// Passes sampling requests to two services of a session: Scope() for the scope and the
// oscilloscopes, Recorder() for the recorders. The oscilloscope and recorder calls name their
// instance by an int that is cut to 16 bits here without a range check, so 65539 reaches instance
// 3 and -1 reaches instance 65535. Buffers, sizes and counts go on as given, and the service's
// result is returned.
uint16_t Instance(int instance) { return static_cast<uint16_t>(instance); }

}  // namespace

// The plain scope has no instance number. `count` stays signed and is not compared with `vars`
// here.
TLK_API TlkResult TlkSetupScope(TlkHandle handle, int count, const TlkScopeVar* vars) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Scope().SetupScope(count, vars); });
}

TLK_API TlkResult TlkReadScope(TlkHandle handle) {
  return tlk::WithSession(handle, [&](CTlkCom& s) { return s.Scope().ReadScope(); });
}

TLK_API TlkResult TlkSetupOscilloscope(TlkHandle handle, int instance, const TlkOscSetup* setup,
                                       const TlkOscVar* vars) {
  return tlk::WithSession(handle, [&](CTlkCom& s) {
    return s.Scope().SetupOscilloscopeV4(Instance(instance), setup, vars);
  });
}

// `bufferSize` and `convert` go on unchanged; only the instance is narrowed.
TLK_API TlkResult TlkReadOscilloscopeData(TlkHandle handle, int instance, void* buffer,
                                          uint32_t bufferSize, int convert) {
  return tlk::WithSession(handle, [&](CTlkCom& s) {
    return s.Scope().ReadOscilloscopeDataV4(Instance(instance), buffer, bufferSize, convert);
  });
}

TLK_API TlkResult TlkSetupRecorder(TlkHandle handle, int instance, const TlkRecorderSetup* setup,
                                   const TlkRecorderVar* vars) {
  return tlk::WithSession(handle, [&](CTlkCom& s) {
    return s.Recorder().SetupRecorderV4(Instance(instance), setup, vars);
  });
}

// `control` keeps its full int width, unlike the instance, so an out-of-range value reaches the
// recorder service as it is.
TLK_API TlkResult TlkControlRecorder(TlkHandle handle, int instance, int control) {
  return tlk::WithSession(handle, [&](CTlkCom& s) {
    return s.Recorder().ControlRecorderV4(Instance(instance), control);
  });
}

TLK_API TlkResult TlkGetRecorderStatus(TlkHandle handle, int instance, uint8_t* state) {
  return tlk::WithSession(handle, [&](CTlkCom& s) {
    return s.Recorder().GetRecorderStatusV4(Instance(instance), state);
  });
}

TLK_API TlkResult TlkGetRecorderInfo(TlkHandle handle, int instance, TlkRecorderInfo* info) {
  return tlk::WithSession(handle, [&](CTlkCom& s) {
    return s.Recorder().GetRecorderInfoV4(Instance(instance), info);
  });
}

// The size is a signed int here, while the data calls take an unsigned one.
TLK_API TlkResult TlkGetRecorderName(TlkHandle handle, int instance, char* buffer, int size) {
  return tlk::WithSession(handle, [&](CTlkCom& s) {
    return s.Recorder().GetRecorderNameV4(Instance(instance), buffer, size);
  });
}

// Hands `info` and the data buffer to one service call, so both are filled under a single pass
// through the call frame.
TLK_API TlkResult TlkReadRecorderData(TlkHandle handle, int instance, TlkRecorderInfo* info,
                                      void* buffer, uint32_t bufferSize, int convert) {
  return tlk::WithSession(handle, [&](CTlkCom& s) {
    return s.Recorder().ReadRecorderDataV4(Instance(instance), info, buffer, bufferSize, convert);
  });
}
