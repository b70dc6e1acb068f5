// Target detection: finds out which protocol generation the target speaks
// and caches its board information, reads the V4 configuration parameters,
// and runs the preambles (EnsureDetected, EnsureV4) of every service.
//
// A V4 target is asked for named configuration parameters (command 0x20); a
// legacy target for its board-information record (0xC0, or the brief 0xC8).
// Either way the session ends up with one TlkBoardInfo in host byte order and
// the byte-order converters chosen from the target's big-endian flag.
//
// Threads: every method runs under the session lock (Detect and the checked
// getters take it; the others are called with it held). The converters are
// atomics and are stored here only, so lock-free readers (TlkMtoH/TlkHtoM)
// always see one of the two valid functions.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "log/tlk_log.h"
#include "session/byte_order.h"
#include "session/tlk_com.h"
#include "session/v4_encoding.h"

namespace tlk {

namespace {

// Legacy commands of detection.
constexpr uint8_t kCmdBoardInfo = 0xC0;       // 35-byte board information
constexpr uint8_t kCmdBriefBoardInfo = 0xC8;  // its first 6 bytes
constexpr uint16_t kBoardInfoSize = sizeof(TlkBoardInfo);
constexpr uint16_t kBriefBoardInfoSize = 6;

// V4 configuration parameter query. Request: 0x00, the name, 0x00.
// Response: the name, one separator byte, the value (text up to its 0x00,
// one byte, or a V4 unsigned integer).
constexpr uint8_t kCmdConfigParameter = 0x20;
constexpr size_t kMaxParameterName = 126;
constexpr size_t kStringResponseSize = 512;
constexpr size_t kScalarResponseSize = 64;

// "MTU" values a V4 target may report.
constexpr uint64_t kMinMtu = 32;
constexpr uint64_t kMaxMtu = 65535;
// commandBufferSize of a V4 target's board information is the MTU capped here.
constexpr uint16_t kV4CommandBufferCap = 254;
// Characters of "NM" that fit in boardName before its terminating 0.
constexpr size_t kBoardNameChars = 24;

// V4 recorder query. Request: instance (u8), sub-code (u8). The limits
// answer is bufferSize, baseTimeNs, overheadBytes, overheadItems, each a V4
// unsigned integer.
constexpr uint8_t kCmdRecorderQuery = 0x25;
constexpr uint8_t kSubCodeRecorderLimits = 0x82;
constexpr uint16_t kRecorderResponseSize = 253;

// recorderTimeBase from a period in nanoseconds: bits 15-14 the unit
// (3 ns, 2 us, 1 ms, 0 s), bits 13-0 the count; the finest unit that holds
// the count wins, 0x3FFF (seconds) when nothing holds it.
uint16_t EncodeTimeBase(uint64_t ns) {
  constexpr uint64_t kMaxCount = 0x3FFF;
  if (ns <= kMaxCount) return static_cast<uint16_t>(0xC000 | ns);
  if (ns / 1000 <= kMaxCount) return static_cast<uint16_t>(0x8000 | (ns / 1000));
  if (ns / 1000000 <= kMaxCount) return static_cast<uint16_t>(0x4000 | (ns / 1000000));
  if (ns / 1000000000 <= kMaxCount) return static_cast<uint16_t>(ns / 1000000000);
  return static_cast<uint16_t>(kMaxCount);
}

// The value bytes of a parameter answer: [begin, end).
struct ParameterValue {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};

// Queries `name` into `response` after checking that the name with `extra`
// more bytes fits the response (else TLK_E_INVALIDARG, nothing sent); then
// checks that the answer begins with the name and holds a separator and at
// least one value byte (else TLK_E_RESPONSE) and frames the value.
TlkResult QueryParameterValue(SessionCore& session, const char* name, size_t extra, uint8_t* response,
                              uint16_t responseSize, ParameterValue* value) {
  if (name == nullptr) return TLK_E_POINTER;
  const size_t n = std::strlen(name);
  if (n + extra > responseSize) return TLK_E_INVALIDARG;
  uint16_t received = 0;
  const TlkResult hr = session.QueryConfigParameter(name, response, responseSize, &received);
  if (hr < 0) return hr;
  if (received < n + 2 || std::memcmp(response, name, n) != 0) return TLK_E_RESPONSE;
  value->begin = response + n + 1;
  value->end = response + received;
  return hr;
}

}  // namespace

void SessionCore::SetByteOrder(bool bigEndian) {
  const TlkByteConverter converter = TlkSelectConverter(bigEndian);
  m_pfnMtoH.store(converter);
  m_pfnHtoM.store(converter);
}

TlkResult SessionCore::Detect(TlkBoardInfo* out, int lineSync) {
  LockScope guard(*this);
  m_byteOrderKnown.store(false);
  m_boardInfo = TlkBoardInfo{};
  for (DetectionObserver* observer : m_observers) observer->OnDetectionStarted();
  return Run(
      TLK_LOGSVC_SESSION, TLK_LOGLVL_BASIC, Preamble::kNone,
      [&]() TLK_REQUIRES(m_lock) -> TlkResult { return DetectTarget(out, lineSync != 0); }, "Detect");
}

TlkResult SessionCore::DetectTarget(TlkBoardInfo* out, bool lineSync) {
  if (lineSync) {
    // Its outcome does not matter: the queries below tell whether the line works.
    (void)SendRecvPacket(TLK_CMD_LINE_SYNC, nullptr, 0, nullptr, 0, TLK_FEATURE_MEMORY);
  }

  TlkResult hr = ReadConfigurationV4();
  if (hr >= 0) {
    m_targetIsV4 = 1;
    if (out != nullptr) *out = m_boardInfo;
    m_byteOrderKnown.store(true);
    return hr;
  }
  // A target that spoke V4 once is not taken for a legacy one now.
  if (m_targetIsV4) return TLK_E_CANT_DETECT;

  uint8_t info[kBoardInfoSize] = {};
  hr = SendRecvPacket(kCmdBoardInfo, nullptr, 0, info, kBoardInfoSize, TLK_FEATURE_MEMORY);
  if (hr == TLK_E_INVALID_COMMAND) {
    std::memset(info, 0, sizeof info);
    hr = SendRecvPacket(kCmdBriefBoardInfo, nullptr, 0, info, kBriefBoardInfoSize,
                        TLK_FEATURE_MEMORY);
  }
  if (hr < 0) return hr;

  const bool bigEndian = (info[1] & TLK_CFG_BIGENDIAN) != 0;
  SetByteOrder(bigEndian);
  const TlkByteConverter toHost = m_pfnMtoH.load();
  toHost(info + 6, 2);
  toHost(info + 8, 2);
  TlkBoardInfo detected{};
  std::memcpy(&detected, info, sizeof detected);
  if (out != nullptr) *out = detected;
  m_boardInfo = detected;
  m_byteOrderKnown.store(detected.commandBufferSize != 0 && detected.busWidth != 0);
  return hr;
}

TlkResult SessionCore::LinSyncAndDetect(TlkBoardInfo* out) { return Detect(out, 1); }

TlkResult SessionCore::ReadConfigurationV4() {
  m_config = V4Config{};

  uint64_t mtu = 0;
  TlkResult hr = GetConfigParameterULEB("MTU", &mtu);
  if (hr < 0) return hr;
  if (mtu < kMinMtu || mtu > kMaxMtu) return TLK_E_RESPONSE;
  m_config.m_cfgMTU = static_cast<uint16_t>(mtu);

  hr = GetConfigParameterU8("F1", &m_config.m_cfgF1);
  if (hr < 0) {
    m_config.m_cfgMTU = 0;
    m_config.m_cfgF1 = 0;
    return hr;
  }
  m_targetIsV4 = 1;

  // The remaining parameters are optional: a target that lacks one leaves
  // the member 0.
  struct TextParameter {
    const char* name;
    char* member;
  };
  const TextParameter texts[] = {
      {"VS", m_config.m_cfgVS}, {"NM", m_config.m_cfgNM}, {"DS", m_config.m_cfgDS}, {"BD", m_config.m_cfgBD}};
  for (const TextParameter& p : texts) {
    if (GetConfigParameterString(p.name, p.member, sizeof m_config.m_cfgVS) < 0) {
      std::memset(p.member, 0, sizeof m_config.m_cfgVS);
    }
  }
  if (GetConfigParameterULEB("BA", &m_config.m_cfgBA) < 0) m_config.m_cfgBA = 0;
  struct ByteParameter {
    const char* name;
    uint8_t* member;
  };
  const ByteParameter bytes[] = {{"RC", &m_config.m_cfgRC}, {"SC", &m_config.m_cfgSC}, {"PC", &m_config.m_cfgPC}};
  for (const ByteParameter& p : bytes) {
    if (GetConfigParameterU8(p.name, p.member) < 0) *p.member = 0;
  }

  const bool bigEndian = (m_config.m_cfgF1 & 0x01) != 0;
  TlkBoardInfo info{};
  info.protocolVersion = 4;
  info.commandBufferSize = static_cast<uint8_t>(std::min(m_config.m_cfgMTU, kV4CommandBufferCap));
  info.busWidth = 1;
  info.configFlags = bigEndian ? TLK_CFG_BIGENDIAN : 0;
  std::memcpy(info.boardName, m_config.m_cfgNM, std::min(kBoardNameChars, std::strlen(m_config.m_cfgNM)));
  m_boardInfo = info;
  SetByteOrder(bigEndian);

  if (m_config.m_cfgRC != 0) {
    TlkRecorderLimits limits{};
    // The same record as the exported limits query, without its detection
    // preamble: detection is what is running.
    long limitsResult = TLK_E_FAIL;
    CTlkLogger limitsRecord(m_handle, TLK_LOGSVC_RECORDER, TLK_LOGLVL_NORMAL, &limitsResult,
                            "GetRecorderLimitsV4(%u)", 0u);
    limitsResult = QueryRecorderLimitsV4(0, &limits);
    if (limitsResult >= 0) {
      const uint32_t usable = limits.bufferSize - 8u * limits.overheadItems - limits.overheadBytes;
      m_boardInfo.recorderBufferSize = static_cast<uint16_t>(std::min<uint32_t>(usable, 0xFFFF));
      m_boardInfo.recorderTimeBase = EncodeTimeBase(limits.baseTimeNs);
    }
  }
  return TLK_S_OK;
}

TlkResult SessionCore::EnsureDetected() {
  if (m_boardInfo.protocolVersion == 0 && Detect(nullptr, 0) < 0) return TLK_E_CANT_DETECT;
  if (m_boardInfo.commandBufferSize == 0) return TLK_E_BUFFER_TOO_SMALL;
  if (m_boardInfo.busWidth == 0) return TLK_E_SIZE_BUS_WIDTH;
  return TLK_S_OK;
}

TlkResult SessionCore::EnsureV4() {
  if (!m_targetIsV4) return TLK_E_V4_ONLY;
  if (m_config.m_cfgMTU <= 3) return TLK_E_COMMAND_TOO_LONG;
  return TLK_S_OK;
}

TlkResult SessionCore::QueryConfigParameter(const char* name, void* response, uint16_t responseSize,
                                        uint16_t* received) {
  if (received != nullptr) *received = 0;
  if (name == nullptr) return TLK_E_POINTER;
  const size_t n = std::strlen(name);
  if (n == 0 || n > kMaxParameterName) return TLK_E_INVALIDARG;
  uint8_t request[kMaxParameterName + 2] = {};
  std::memcpy(request + 1, name, n);
  if (response != nullptr) std::memset(response, 0, responseSize);
  return SendRecvPacketV4(kCmdConfigParameter, request, static_cast<uint16_t>(n + 2), response,
                          responseSize, received, TLK_FEATURE_MEMORY);
}

TlkResult SessionCore::GetConfigParameterString(const char* name, char* buffer, uint16_t size,
                                            bool* cut) {
  if (cut != nullptr) *cut = false;
  if (name == nullptr) return TLK_E_POINTER;
  if (buffer == nullptr || size == 0) return TLK_E_BUFFER_TOO_SMALL;
  uint8_t response[kStringResponseSize];
  ParameterValue value;
  const TlkResult hr =
      QueryParameterValue(*this, name, size + 1u, response, sizeof response, &value);
  if (hr < 0) return hr;

  // The text ends at its terminator or at the end of what was received.
  const size_t length = strnlen(reinterpret_cast<const char*>(value.begin),
                                static_cast<size_t>(value.end - value.begin));
  const size_t copied = std::min<size_t>(length, size - 1u);
  std::memcpy(buffer, value.begin, copied);
  buffer[copied] = '\0';
  if (cut != nullptr) *cut = copied < length;
  return hr;
}

TlkResult SessionCore::GetConfigParameterU8(const char* name, uint8_t* value) {
  uint8_t response[kScalarResponseSize];
  ParameterValue answer;
  const TlkResult hr = QueryParameterValue(*this, name, 2, response, sizeof response, &answer);
  if (hr < 0) return hr;
  if (value != nullptr) *value = *answer.begin;
  return hr;
}

TlkResult SessionCore::GetConfigParameterULEB(const char* name, uint64_t* value) {
  uint8_t response[kScalarResponseSize];
  ParameterValue answer;
  const TlkResult hr = QueryParameterValue(*this, name, 11, response, sizeof response, &answer);
  if (hr < 0) return hr;
  bool truncated = false;
  const uint64_t v = ULEBPeek(answer.begin, answer.end, &truncated);
  if (truncated) return TLK_E_RESPONSE;
  if (value != nullptr) *value = v;
  return hr;
}

TlkResult SessionCore::CheckConfigParameterAccess() {
  TlkResult hr = EnsureDetected();
  if (hr < 0) return hr;
  return EnsureV4();
}

TlkResult SessionCore::GetConfigParameterStringChecked(const char* name, char* buffer, int size) {
  LockScope guard(*this);
  if (guard.Refused()) return TLK_E_NOT_OPEN;
  const TlkResult hr = CheckConfigParameterAccess();
  if (hr < 0) return hr;
  if (buffer == nullptr || size <= 1) return TLK_E_BUFFER_TOO_SMALL;
  if (size > static_cast<int>(kStringResponseSize)) return TLK_E_INVALIDARG;
  bool cut = false;
  const TlkResult got = GetConfigParameterString(name, buffer, static_cast<uint16_t>(size), &cut);
  return got >= 0 && cut ? TLK_E_BUFFER_TOO_SMALL : got;
}

TlkResult SessionCore::GetConfigParameterU8Checked(const char* name, uint8_t* value) {
  LockScope guard(*this);
  if (guard.Refused()) return TLK_E_NOT_OPEN;
  const TlkResult hr = CheckConfigParameterAccess();
  if (hr < 0) return hr;
  return GetConfigParameterU8(name, value);
}

TlkResult SessionCore::GetConfigParameterULEBChecked(const char* name, uint64_t* value) {
  LockScope guard(*this);
  if (guard.Refused()) return TLK_E_NOT_OPEN;
  const TlkResult hr = CheckConfigParameterAccess();
  if (hr < 0) return hr;
  return GetConfigParameterULEB(name, value);
}

TlkResult SessionCore::GetInfo(TlkBoardInfo* out) {
  LockScope guard(*this);
  if (guard.Refused()) return TLK_E_NOT_OPEN;
  const TlkResult hr = EnsureDetected();
  if (hr < 0) return hr;
  if (out != nullptr) *out = m_boardInfo;
  return TLK_S_OK;
}

TlkResult SessionCore::QueryRecorderLimitsV4(uint8_t instance, TlkRecorderLimits* limits) {
  const uint8_t request[2] = {instance, kSubCodeRecorderLimits};
  uint8_t response[kRecorderResponseSize] = {};
  uint16_t received = 0;
  const TlkResult hr = SendRecvPacketV4(kCmdRecorderQuery, request, sizeof request, response,
                                        sizeof response, &received, TLK_FEATURE_MEMORY);
  if (hr < 0) return hr;

  *limits = TlkRecorderLimits{};
  const uint8_t* cursor = response;
  const uint8_t* end = response + received;
  bool truncated = false;
  limits->bufferSize = static_cast<uint32_t>(ULEBRead(&cursor, end, 1, &truncated));
  if (!truncated) limits->baseTimeNs = ULEBRead(&cursor, end, 1, &truncated);
  if (!truncated) limits->overheadBytes = static_cast<uint32_t>(ULEBRead(&cursor, end, 1, &truncated));
  if (!truncated) limits->overheadItems = static_cast<uint32_t>(ULEBRead(&cursor, end, 1, &truncated));
  return truncated ? TLK_E_RESPONSE : hr;
}

}  // namespace tlk
