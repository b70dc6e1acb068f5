// Application commands in both protocol generations.
//
// Threads: every method runs in the core's record frame.
#include "streams/app_command_service.h"

#include <cstring>
#include <vector>

#include "session/v4_encoding.h"

namespace tlk {

namespace {

// Start: code, argument bytes; no answer data. Status: no payload; answer:
// the status byte. Data: legacy size and position (one byte each), V4 size
// and position (V4 unsigned integers); answer: size bytes. Cancel (legacy):
// no payload, no answer data.
constexpr uint8_t kCmdSend = 0x10;
constexpr uint8_t kCmdStatus = 0xC6;
constexpr uint8_t kCmdData = 0xD3;
constexpr uint8_t kCmdCancel = 0xC7;
constexpr uint8_t kCmdSendV4 = 0x30;
constexpr uint8_t kCmdStatusV4 = 0x31;
constexpr uint8_t kCmdDataV4 = 0x32;

// A frame's length byte carries at most this much payload where the
// transport does not say.
constexpr uint16_t kDefaultMaxPayload = 255;

}  // namespace

// Both protocol generations end in Send. On a V4 target the call runs through SendAppCmdV4 and so
// opens a second Run frame inside this one, which works only while the session lock can be taken
// again by the thread that holds it.
TlkResult AppCommandService::SendAppCmd(int code, uint32_t argSize, const void* args) {
  return m_core.Run(
      TLK_LOGSVC_APPCMD, TLK_LOGLVL_BASIC, Preamble::kDetected,
      [&]() -> TlkResult {
        if (m_core.IsV4()) return SendAppCmdV4(code, argSize, args);
        return Send(false, code, argSize, args);
      },
      "SendAppCmd(code:0x%02x, argsize:%d)", static_cast<unsigned>(code & 0xFF),
      static_cast<int>(argSize));
}

TlkResult AppCommandService::SendAppCmdV4(int code, uint32_t argSize, const void* args) {
  return m_core.Run(
      TLK_LOGSVC_APPCMD, TLK_LOGLVL_BASIC, Preamble::kV4,
      [&]() -> TlkResult { return Send(true, code, argSize, args); },
      "SendAppCmdV4(code:0x%02x, argsize:%d)", static_cast<unsigned>(code & 0xFF),
      static_cast<int>(argSize));
}

// Builds one packet, the code in byte 0 and the arguments behind it, and picks the command byte by
// generation. Both public forms come here, so one size limit holds for both.
TlkResult AppCommandService::Send(bool v4, int code, uint32_t argSize, const void* args) {
  // The code and the arguments must fit one request of the transport.
  const Transport* transport = m_core.GetTransport();
  const uint32_t maxPayload = transport ? transport->MaxV4Payload() : kDefaultMaxPayload;
  // The code takes one byte of the payload, hence >= and not >. With a limit of 255, 254 argument
  // bytes make a payload of 255 and pass, while 255 are refused. The check stands before the
  // allocation, so argSize + 1 cannot wrap to 0.
  if (argSize >= maxPayload) return TLK_E_COMMAND_TOO_LONG;
  std::vector<uint8_t> payload(argSize + 1u, 0);
  // Only the low byte of the code travels: 0x141 goes out as 0x41, which is also what the log
  // record shows.
  payload[0] = static_cast<uint8_t>(code);
  uint16_t length = 1;
  // A null args with a nonzero argSize is no error: length stays 1 and the code goes out alone.
  if (argSize != 0 && args != nullptr) {
    std::memcpy(payload.data() + 1, args, argSize);
    length = static_cast<uint16_t>(argSize + 1u);
  }
  return v4 ? m_core.SendRecvPacketV4(kCmdSendV4, payload.data(), length, nullptr, 0, nullptr,
                                      TLK_FEATURE_APPCMD)
            : m_core.SendRecvPacket(kCmdSend, payload.data(), length, nullptr, 0,
                                    TLK_FEATURE_APPCMD);
}

TlkResult AppCommandService::GetAppCmdStatus(uint8_t* status) {
  return m_core.Run(
      TLK_LOGSVC_POLL, TLK_LOGLVL_VERBOSE, Preamble::kDetected,
      [&]() -> TlkResult {
        if (status == nullptr) return TLK_E_POINTER;
        if (m_core.IsV4()) return GetAppCmdStatusV4(status);
        // The answer lands in a local byte first, so a failed legacy poll leaves the caller's
        // *status as it was.
        uint8_t value = 0;
        const TlkResult hr =
            m_core.SendRecvPacket(kCmdStatus, nullptr, 0, &value, 1, TLK_FEATURE_APPCMD);
        if (hr >= 0) *status = value;
        return hr;
      },
      "GetAppCmdStatus()");
}

TlkResult AppCommandService::GetAppCmdStatusV4(uint8_t* status) {
  return m_core.Run(
      TLK_LOGSVC_POLL, TLK_LOGLVL_VERBOSE, Preamble::kV4,
      [&]() -> TlkResult {
        // Checked again because callers can reach this method without GetAppCmdStatus.
        if (status == nullptr) return TLK_E_POINTER;
        return m_core.SendRecvPacketV4(kCmdStatusV4, nullptr, 0, status, 1, nullptr,
                                       TLK_FEATURE_APPCMD);
      },
      "GetAppCmdStatusV4()");
}

TlkResult AppCommandService::GetAppCmdData(void* data, uint16_t size, uint16_t position) {
  return m_core.Run(
      TLK_LOGSVC_APPCMD, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        if (data == nullptr && size > 0) return TLK_E_POINTER;
        // The hand-over comes before the one-byte limits below, which belong to the legacy
        // request; a V4 read may use the full 16-bit size and position.
        if (m_core.IsV4()) return GetAppCmdDataV4(data, size, position);
        // Must precede the casts: a size of 0x100 would otherwise be sent as 0 while the caller
        // waits for 256 bytes.
        if (size > 0xFF || position > 0xFF) return TLK_E_INVALID_SIZE;
        const uint8_t request[2] = {static_cast<uint8_t>(size), static_cast<uint8_t>(position)};
        return m_core.SendRecvPacket(kCmdData, request, sizeof request, data, size,
                                     TLK_FEATURE_APPCMD);
      },
      "GetAppCmdData()");
}

TlkResult AppCommandService::GetAppCmdDataV4(void* data, uint16_t size, uint16_t position) {
  return m_core.Run(
      TLK_LOGSVC_APPCMD, TLK_LOGLVL_NORMAL, Preamble::kV4,
      [&]() -> TlkResult {
        if (data == nullptr && size > 0) return TLK_E_POINTER;
        // The received length is not handed back, so the buffer is cleared first and bytes that a
        // short answer does not reach read as zero. The old contents are gone even when the
        // request then fails.
        if (size > 0) std::memset(data, 0, size);
        // Room for two integers of up to 10 bytes each. ULEBWrite returns the end of what it
        // wrote, so the position follows the size without a gap and end - request is the payload
        // length.
        uint8_t request[20];
        uint8_t* end = ULEBWrite(request, size, 10);
        end = ULEBWrite(end, position, 10);
        return m_core.SendRecvPacketV4(kCmdDataV4, request, static_cast<uint16_t>(end - request),
                                       data, size, nullptr, TLK_FEATURE_APPCMD);
      },
      "GetAppCmdDataV4()");
}

TlkResult AppCommandService::CancelAppCmd() {
  return m_core.Run(
      TLK_LOGSVC_APPCMD, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        // Cancelling exists for legacy targets only; a V4 target gets this error without any
        // traffic.
        if (m_core.IsV4()) return TLK_E_INVALID_COMMAND;
        return m_core.SendRecvPacket(kCmdCancel, nullptr, 0, nullptr, 0, TLK_FEATURE_APPCMD);
      },
      "CancelAppCmd()");
}

}  // namespace tlk
