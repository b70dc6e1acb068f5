// TelnetSerialDevice and RemoteSerialSystem. See telnet_serial_device.h.
#include "transport/remote_serial/telnet_serial_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tlk::plugins {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kBinary = 0, kEcho = 1, kSuppressGoAhead = 3, kComPort = 44;
// COM port control commands (client to server; the server answers + 100).
constexpr uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4, kSetControl = 5;
constexpr uint8_t kControlBreakOn = 5, kControlBreakOff = 6, kControlDtrOn = 8, kControlDtrOff = 9;
// Without any read timeout a read still ends after this long.
constexpr uint32_t kLongestWaitMs = 10000;

// m_state starts at 0, so kData has to stay the first value. The state outlives a call to Parse,
// so a telnet sequence split between two received chunks continues where it stopped.
enum State { kData, kCommand, kOption, kSub, kSubIac };

// Steady clock, so setting the system time does not stretch or shorten a timeout. Fractions of a
// millisecond are cut off.
uint32_t MsSince(Clock::time_point start) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

TelnetSerialDevice::TelnetSerialDevice(std::unique_ptr<platform::TcpConnection> connection,
                                       bool rfc2217, std::shared_ptr<RemoteLinkState> state)
    : m_connection(std::move(connection)), m_rfc2217(rfc2217), m_link(std::move(state)) {
  if (!m_rfc2217) return;
  // Binary both ways (no CR handling), no go-ahead, and the COM port option.
  const uint8_t hello[] = {kIac, kWill, kBinary, kIac, kDo, kBinary, kIac, kWill, kSuppressGoAhead,
                           kIac, kDo, kSuppressGoAhead, kIac, kWill, kComPort};
  // Recorded as already offered, so that Option takes the server's DO or WILL for these as an
  // answer and does not reply again.
  m_willSent[kBinary] = m_willSent[kSuppressGoAhead] = m_willSent[kComPort] = true;
  m_doSent[kBinary] = m_doSent[kSuppressGoAhead] = true;
  m_connection->Send(hello, sizeof hello, kNegotiationMs);
}

// Sticky: once the link state says lost it stays lost, and the opener sees it through the shared
// state even after the device is gone.
bool TelnetSerialDevice::Lost() {
  if (m_connection->Lost()) m_link->lost = true;
  return m_link->lost;
}

// Appends to m_in without returning bytes to the caller. A call may receive only telnet commands
// and add no data, so callers check m_in or Take afterwards and loop if they still need bytes.
void TelnetSerialDevice::Fill(uint32_t ms) {
  uint8_t chunk[4096];
  const size_t n = m_connection->Receive(chunk, sizeof chunk, ms);
  if (n == 0) {
    Lost();
    return;
  }
  // The buffer is reset only when everything in it was read; otherwise new bytes go behind the
  // unread ones and m_inPos stays valid.
  if (m_inPos == m_in.size()) {
    m_in.clear();
    m_inPos = 0;
  }
  if (m_rfc2217) {
    Parse(chunk, n);
  } else {
    m_in.insert(m_in.end(), chunk, chunk + n);
  }
}

void TelnetSerialDevice::Parse(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    switch (m_state) {
      case kData:
        if (b == kIac) m_state = kCommand;
        else m_in.push_back(b);
        break;
      case kCommand:
        if (b == kIac) {
          m_in.push_back(kIac);
          m_state = kData;
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          m_verb = b;
          m_state = kOption;
        } else if (b == kSb) {
          m_sub.clear();
          m_state = kSub;
        } else {
          m_state = kData;  // NOP, data mark, go-ahead: nothing for the data
        }
        break;
      case kOption:
        Option(m_verb, b);
        m_state = kData;
        break;
      case kSub:
        if (b == kIac) m_state = kSubIac;
        else if (m_sub.size() < 256) m_sub.push_back(b);
        break;
      case kSubIac:
        if (b == kSe) {
          SubNegotiation();
          m_state = kData;
        } else {
          if (m_sub.size() < 256) m_sub.push_back(b);  // IAC IAC: one 0xFF
          m_state = kSub;
        }
        break;
    }
  }
}

// Replies only when the request changes what was agreed or must be refused; answering an
// acknowledgement could make both ends reply to each other forever. Example: after our WILL
// BINARY, the server's DO BINARY gets no reply, while DO ECHO gets WONT ECHO.
void TelnetSerialDevice::Option(uint8_t verb, uint8_t option) {
  uint8_t reply[3] = {kIac, 0, option};
  if (verb == kDo || verb == kDont) {
    const bool mine = option == kBinary || option == kSuppressGoAhead || option == kComPort;
    const bool want = verb == kDo && mine;
    if (verb == kDo && want && m_willSent[option]) return;  // the answer to ours
    if (verb == kDont && !m_willSent[option]) return;
    m_willSent[option] = want;
    reply[1] = want ? kWill : kWont;
  } else {
    const bool theirs = option == kBinary || option == kSuppressGoAhead || option == kEcho ||
                        option == kComPort;
    const bool want = verb == kWill && theirs;
    if (verb == kWill && want && m_doSent[option]) return;
    // The option is already off on our side, so a refusal needs no answer.
    if (verb == kWont && !m_doSent[option]) return;
    m_doSent[option] = want;
    reply[1] = want ? kDo : kDont;
  }
  m_connection->Send(reply, sizeof reply, kNegotiationMs);
}

void TelnetSerialDevice::SubNegotiation() {
  if (m_sub.size() < 2 || m_sub[0] != kComPort) return;
  // m_sub holds the option, the command and then the value, so a speed needs 2 + 4 bytes, high
  // byte first: 00 01 C2 00 gives 65536 + 49664 = 115200.
  if (m_sub[1] == kSetBaudRate + 100 && m_sub.size() >= 6) {
    m_confirmedSpeed = static_cast<uint32_t>(m_sub[2]) << 24 | static_cast<uint32_t>(m_sub[3]) << 16 |
                       static_cast<uint32_t>(m_sub[4]) << 8 | m_sub[5];
    m_speedConfirmed = true;
  }
  // Line and modem state notifications and the other confirmations carry
  // nothing the serial transport needs.
}

// Only the value bytes are checked for 0xFF and doubled; the command codes are all small. A speed
// of 65280 (00 00 FF 00) goes out as 00 00 FF FF 00.
bool TelnetSerialDevice::SendCommand(uint8_t command, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out = {kIac, kSb, kComPort, command};
  for (uint8_t b : value) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
  }
  out.push_back(kIac);
  out.push_back(kSe);
  return m_connection->Send(out.data(), out.size(), kNegotiationMs);
}

bool TelnetSerialDevice::SetLineSettings(const platform::SerialLineSettings& settings) {
  if (settings.baudRate == 0 || settings.dataBits < 5 || settings.dataBits > 8 || settings.parity > 4) {
    return false;
  }
  // Raw mode has no way to send the settings; they are checked for range and otherwise left to the
  // server.
  if (!m_rfc2217) return !Lost();
  static constexpr uint8_t kStop[] = {1, 3, 2};  // one, one and a half, two
  const uint32_t baud = settings.baudRate;
  m_link->speedAsked = baud;
  // Cleared before sending, so a confirmation left from an earlier call cannot count for this one.
  m_speedConfirmed = false;
  if (!SendCommand(kSetBaudRate, {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                                  static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)}) ||
      !SendCommand(kSetDataSize, {settings.dataBits}) ||
      !SendCommand(kSetParity, {static_cast<uint8_t>(settings.parity + 1)}) ||
      !SendCommand(kSetStopSize, {kStop[settings.stopBits < 3 ? settings.stopBits : 0]})) {
    Lost();
    return false;
  }
  const auto start = Clock::now();
  // Fill runs the parser, which sets m_speedConfirmed through SubNegotiation. Serial data arriving
  // meanwhile stays in m_in for later reads.
  while (!m_speedConfirmed && !Lost() && MsSince(start) < kNegotiationMs) {
    Fill(kNegotiationMs - MsSince(start));
  }
  // A confirmation of another speed fails too, such as 9600 when 115200 was asked.
  // negotiationFailed is set only while the connection is up, so the opener can tell a server that
  // disagrees from one that went away.
  if (!m_speedConfirmed || m_confirmedSpeed != baud) {
    m_link->negotiationFailed = !Lost();
    return false;
  }
  m_link->negotiationFailed = false;
  return true;
}

bool TelnetSerialDevice::SetDtr(bool on) {
  if (!m_rfc2217) return true;
  return SendCommand(kSetControl, {on ? kControlDtrOn : kControlDtrOff}) || !Lost();
}

bool TelnetSerialDevice::SetBreak(bool on) {
  if (!m_rfc2217) return true;  // a raw connection cannot carry a break
  return SendCommand(kSetControl, {on ? kControlBreakOn : kControlBreakOff});
}

bool TelnetSerialDevice::Purge(bool input, bool /*output*/) {
  if (input) {
    // What has arrived so far goes (and the commands in it are answered).
    do {
      m_in.clear();
      m_inPos = 0;
      Fill(0);
    } while (m_in.size() > m_inPos);
  }
  return !Lost();
}

uint32_t TelnetSerialDevice::Write(const void* data, uint32_t count) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Computed in 64 bits because multiplier times count can exceed 32. A budget of 0 means no
  // timeout was set and becomes the 10-second limit, which also caps larger budgets.
  const uint64_t budget = static_cast<uint64_t>(m_timeouts.writeTotalMultiplier) * count +
                          m_timeouts.writeTotalConstant;
  const uint32_t ms = budget == 0 || budget > kLongestWaitMs ? kLongestWaitMs : static_cast<uint32_t>(budget);
  if (!m_rfc2217) return m_connection->Send(p, count, ms) ? count : 0;
  std::vector<uint8_t> out;
  out.reserve(count + 16);
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back(p[i]);
    if (p[i] == kIac) out.push_back(kIac);
  }
  // All or nothing: the result counts the caller's bytes, not the doubled 0xFF ones.
  return m_connection->Send(out.data(), out.size(), ms) ? count : 0;
}

uint32_t TelnetSerialDevice::Take(uint8_t* out, uint32_t max) {
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(max, m_in.size() - m_inPos));
  if (n > 0) std::memcpy(out, m_in.data() + m_inPos, n);
  m_inPos += n;
  return n;
}

uint32_t TelnetSerialDevice::Read(void* buffer, uint32_t count) {
  return ReadAtLeast(buffer, count, count);
}

// Waits for `count` bytes under the comm timeouts. With a multiplier of 40 and a constant of 50,
// 10 bytes get 40 * 10 + 50 = 450 ms in total, counted from the call.
uint32_t TelnetSerialDevice::ReadAtLeast(void* buffer, uint32_t count, uint32_t capacity) {
  auto* out = static_cast<uint8_t*>(buffer);
  capacity = std::max(capacity, count);
  const platform::SerialTimeouts& t = m_timeouts;
  // This combination asks for whatever is there without waiting: the loop is skipped and the
  // connection is polled once below.
  const bool returnAtOnce = t.readInterval == platform::kSerialTimeoutMax &&
                            t.readTotalMultiplier == 0 && t.readTotalConstant == 0;
  const uint64_t total = static_cast<uint64_t>(t.readTotalMultiplier) * count + t.readTotalConstant;
  const auto start = Clock::now();
  auto lastByte = start;
  uint32_t got = Take(out, count);
  while (got < count && !returnAtOnce && !Lost()) {
    uint64_t wait = total > 0 ? (total > MsSince(start) ? total - MsSince(start) : 0) : kLongestWaitMs;
    // The gap between bytes counts only once a byte has arrived. With an interval of 20 ms and the
    // last byte 5 ms ago, at most 15 ms remain, or less if the total ends sooner.
    if (got > 0 && t.readInterval > 0 && t.readInterval != platform::kSerialTimeoutMax) {
      const uint32_t gap = MsSince(lastByte);
      wait = std::min<uint64_t>(wait, t.readInterval > gap ? t.readInterval - gap : 0);
    }
    if (wait == 0 || MsSince(start) >= kLongestWaitMs) break;
    Fill(static_cast<uint32_t>(std::min<uint64_t>(wait, kLongestWaitMs)));
    const uint32_t n = Take(out + got, count - got);
    // Only data restarts the interval; telnet commands do not.
    if (n > 0) lastByte = Clock::now();
    got += n;
  }
  if (returnAtOnce && got < count) {
    Fill(0);
    got += Take(out + got, count - got);
  }
  // Bytes already here beyond `count` come along without a wait.
  if (got == count && capacity > count) got += Take(out + got, capacity - count);
  return got;
}

bool TelnetSerialDevice::Gone() const { return m_link->lost; }

bool TelnetSerialDevice::WaitForInput(uint32_t ms) {
  if (m_in.size() > m_inPos) return true;
  const auto start = Clock::now();
  // The body runs before the time check, so `ms` of 0 still polls once. It loops because a Fill
  // may bring nothing but telnet commands.
  do {
    Fill(ms > MsSince(start) ? ms - MsSince(start) : 0);
    if (m_in.size() > m_inPos) return true;
  } while (!Lost() && MsSince(start) < ms);
  return false;
}

std::unique_ptr<platform::SerialDevice> RemoteSerialSystem::OpenDevice(
    const std::string& /*path*/, platform::SerialOpenFailure* failure) {
  // A new state for each open, made before connecting: a failed connect leaves Link() with cleared
  // flags, and an earlier device still alive keeps writing to its own state.
  m_link = std::make_shared<RemoteLinkState>();
  m_lastDetail.clear();
  std::unique_ptr<platform::TcpConnection> connection =
      platform::TcpConnection::Connect(m_host, m_port, m_connectTimeoutMs, &m_lastError, &m_lastDetail);
  if (connection == nullptr) {
    if (failure != nullptr) {
      *failure = platform::SerialOpenFailure();
      failure->error = platform::SerialOpenError::Other;
      failure->detail = "cannot connect to " + m_lastDetail;
    }
    return nullptr;
  }
  return std::make_unique<TelnetSerialDevice>(std::move(connection), m_rfc2217, m_link);
}

}  // namespace tlk::plugins
