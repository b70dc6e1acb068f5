// CTlkRS232: port setup, request frames, line synchronisation and the
// response parser. See tlk_rs232.h; single-threaded per instance.
#include "serial/tlk_rs232.h"

#include <algorithm>
#include <cstring>

#include "platform/hash.h"
#include "platform/serial_port.h"
#include "serial/frame_codec.h"

namespace {

constexpr uint8_t kStart = CFrameCodec::kStartByte;
constexpr uint32_t kMaxReadAtOnce = CTlkRS232::kReceiveBufferSize - 1;
constexpr COMMTIMEOUTS kSessionTimeouts{40, 40, 50, 40, 50};

bool IsFraming(uint8_t generation) {
  return generation == TLK_FRAMING_LEGACY || generation == TLK_FRAMING_V4;
}

}  // namespace

CTlkRS232::CTlkRS232(tlk::platform::SerialSystem& system, tlk::platform::Clock& clock)
    : CRS232(system), m_clock(clock) {}

CTlkRS232::~CTlkRS232() { CTlkRS232::Close(); }

void CTlkRS232::Close() {
  CRS232::Close();
  m_lineDirty = false;
  m_late.Reset();
}

TlkResult CTlkRS232::OpenAndConfigure(int portIndex, uint32_t baudRate, const COMMTIMEOUTS* timeouts) {
  if (!Open(portIndex)) return TLK_E_FAIL;
  DCB state = GetCommState();
  state.BaudRate = baudRate;
  if (!SetCommState(state)) {
    ReportSettingsFailure(portIndex + 1, tlk::platform::ComPortDevicePath(portIndex + 1), baudRate);
    Close();
    return TLK_E_FAIL;
  }
  if (!SetCommTimeouts(timeouts != nullptr ? *timeouts : kSessionTimeouts)) {
    Close();
    return TLK_E_FAIL;
  }
  return TLK_S_OK;
}

TlkResult CTlkRS232::OpenAndConfigure(int portIndex, const std::string& path, const DCB& state,
                                      const COMMTIMEOUTS* timeouts, int dtr, int rts) {
  const bool opened = portIndex >= 0 ? Open(portIndex) : OpenPath(path);
  if (!opened) return TLK_E_FAIL;
  if (!SetCommState(state)) {
    ReportSettingsFailure(portIndex + 1, portIndex >= 0 ? tlk::platform::ComPortDevicePath(portIndex + 1) : path,
                          state.BaudRate);
    Close();
    return TLK_E_FAIL;
  }
  if (!SetCommTimeouts(timeouts != nullptr ? *timeouts : kSessionTimeouts) || (dtr == 0 && !SetDtr(false)) ||
      (rts >= 0 && !SetRts(rts != 0))) {
    Close();
    return TLK_E_FAIL;
  }
  return TLK_S_OK;
}

uint32_t CTlkRS232::LineSyncPauseMs(uint32_t baudRate) { return baudRate < 110 ? 100 : 12000 / baudRate + 1; }

TlkResult CTlkRS232::SendLineSync() {
  const uint32_t pause = LineSyncPauseMs(GetCommState().BaudRate);
  static constexpr uint8_t kSync = 0x55;
  // Devices that cannot send a break (pseudo-terminals) still get the rest.
  SetBreak(true);
  m_clock.SleepMs(pause);
  SetBreak(false);
  // Each pause is idle line time: it starts once the sync byte has left,
  // not when it was handed to the driver.
  for (int i = 0; i < 2; ++i) {
    if (!Write(&kSync, 1) || !Drain()) return TLK_E_PORT_WRITE;
    m_clock.SleepMs(pause);
  }
  return TLK_S_OK;
}

uint32_t CTlkRS232::AnswerBudgetMs() const {
  const COMMTIMEOUTS& t = GetCommTimeouts();
  constexpr uint32_t kMax = 0xFFFFFFFFu;
  constexpr uint64_t kLongestBudgetMs = 5000;
  uint64_t budget = 0;
  if (t.ReadTotalTimeoutMultiplier == kMax) {
    budget = t.ReadTotalTimeoutConstant;  // the wait for the first byte only
  } else {
    budget = uint64_t{t.ReadTotalTimeoutMultiplier} * 3 + t.ReadTotalTimeoutConstant;
  }
  if (budget == 0 && t.ReadIntervalTimeout != kMax) budget = t.ReadIntervalTimeout;
  return static_cast<uint32_t>(std::min(budget, kLongestBudgetMs));
}

uint64_t CTlkRS232::FirstBytesBudgetMs() const {
  const COMMTIMEOUTS& t = GetCommTimeouts();
  constexpr uint32_t kMax = 0xFFFFFFFFu;
  if (t.ReadTotalTimeoutMultiplier == kMax) return t.ReadTotalTimeoutConstant;
  const uint64_t budget = uint64_t{t.ReadTotalTimeoutMultiplier} * 3 + t.ReadTotalTimeoutConstant;
  if (budget == 0 && t.ReadIntervalTimeout != kMax) return t.ReadIntervalTimeout;
  return budget;
}

uint64_t CTlkRS232::FrameTimeBoundMs(uint16_t responseSize) const {
  const COMMTIMEOUTS& t = GetCommTimeouts();
  constexpr uint32_t kMax = 0xFFFFFFFFu;
  // The longest frame of this response on the wire: start byte, then
  // status, length, data and check value, each byte stuffed at worst.
  const uint64_t frameBytes = 1 + 2 * (3 + uint64_t{responseSize});
  const uint64_t perByte = t.ReadTotalTimeoutMultiplier == kMax ? 0 : t.ReadTotalTimeoutMultiplier;
  const uint64_t interval = t.ReadIntervalTimeout == kMax ? 0 : t.ReadIntervalTimeout;
  // Ten bit times a byte at the set speed, for the frame behind as much
  // noise as the byte bound lets pass, twice over for slow adapters.
  const uint64_t baud = std::max<uint32_t>(GetCommState().BaudRate, 1);
  const uint64_t lineMs = ((frameBytes + kMaxNoiseBytes) * 10 * 1000 + baud - 1) / baud;
  return FirstBytesBudgetMs() + perByte * frameBytes + 2 * lineMs + interval;
}

uint32_t CTlkRS232::ReadSizeBefore(uint32_t deadlineMs, uint32_t want) const {
  // A read of n bytes may last n times the multiplier plus the constant:
  // near the deadline, fewer bytes a read keep its end near it too.
  const COMMTIMEOUTS& t = GetCommTimeouts();
  if (t.ReadTotalTimeoutMultiplier == 0 || t.ReadTotalTimeoutMultiplier == 0xFFFFFFFFu) return want;
  const int32_t left = static_cast<int32_t>(deadlineMs - m_clock.TickCountMs());
  const uint64_t room = left > 0 && static_cast<uint32_t>(left) > t.ReadTotalTimeoutConstant
                            ? (static_cast<uint32_t>(left) - t.ReadTotalTimeoutConstant) / t.ReadTotalTimeoutMultiplier
                            : 0;
  return static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(want, room), 1));
}

bool CTlkRS232::InputWithin(uint32_t ms) {
  const uint32_t start = m_clock.TickCountMs();
  for (;;) {
    const uint32_t spent = m_clock.TickCountMs() - start;
    if (spent >= ms) return false;
    if (WaitForInput(ms - spent)) return true;
    if (DeviceGone()) return false;
    // A wait that ended early without input (some drivers report events
    // that bring no bytes): wait on, without spinning.
    if (static_cast<uint32_t>(m_clock.TickCountMs() - start) < ms) m_clock.SleepMs(1);
  }
}

bool CTlkRS232::SettleEarlierAnswers(uint8_t generation) {
  // An answer owed in the other framing fails this request's check should
  // it come late: it need not hold the request back (detection asks a
  // target that ignored the V4 query in the legacy framing).
  if (m_late.IsOwed() && m_late.Oldest().framing != generation) m_late.Forget();
  if (!m_late.IsOwed() && !m_lineDirty) return true;
  const uint32_t budget = std::max<uint32_t>(AnswerBudgetMs(), 1);
  const uint32_t start = m_clock.TickCountMs();
  const uint64_t bound = uint64_t{budget} * kDrainBudgets;
  uint32_t lastActivity = start;
  for (;;) {
    const uint32_t now = m_clock.TickCountMs();
    const uint64_t spent = static_cast<uint32_t>(now - start);
    const uint32_t quiet = now - lastActivity;
    if (!m_late.IsOwed() && quiet >= budget) break;
    if (m_late.IsOwed() && m_late.MayGiveUp(now, quiet, budget)) {
      m_late.GiveUp();
      break;
    }
    if (spent >= bound) {
      if (m_late.IsOwed()) return false;
      break;  // a line that never falls quiet: the parser's bounds take over
    }
    // Wait for the rest of the quiet time, or for the give-up age to come.
    uint64_t wait = quiet < budget ? budget - quiet : budget;
    wait = std::max<uint64_t>(std::min<uint64_t>(wait, bound - spent), 1);
    if (!InputWithin(static_cast<uint32_t>(wait))) {
      // A device that failed or whose other end went away brings nothing
      // more: the write of the request tells the caller.
      if (DeviceGone()) break;
      continue;
    }
    if (m_late.IsOwed()) {
      const LateAnswers::Owed owed = m_late.Oldest();
      bool started = false;
      const uint32_t deadline = start + static_cast<uint32_t>(bound);
      (void)ParseFrame(nullptr, owed.responseSize, nullptr, owed.framing, deadline, &started);
      if (started) m_late.Absorbed(m_clock.TickCountMs());
    } else {
      Purge(true, false);
    }
    lastActivity = m_clock.TickCountMs();
  }
  m_lineDirty = false;
  return true;
}

TlkResult CTlkRS232::SendFrame(uint8_t command, const uint8_t* data, uint16_t length, uint8_t generation) {
  if (!IsFraming(generation)) return TLK_E_INVALIDARG;
  if (command != kLineSyncCommand) {
    if (length > 0 && data == nullptr) return TLK_E_POINTER;
    if (command < 0xC0 && length > 0xFF) return TLK_E_INVALIDARG;
    if (command >= 0xC0 && length > kRequestBufferSize) return TLK_E_COMMAND_TOO_LONG;
  }
  // An answer to an earlier request that failed may still be on its way:
  // it must be accounted for before this request can have an answer of its
  // own. The line synchronisation expects no answer and goes out anyway.
  if (command == kLineSyncCommand) {
    (void)SettleEarlierAnswers(m_late.IsOwed() ? m_late.Oldest().framing : generation);
  } else if (!SettleEarlierAnswers(generation)) {
    return TLK_E_RESPONSE_TIMEOUT;
  }
  // Stale input must not be taken for the response. Output is left alone: a
  // write returns once the bytes are queued, so a previous frame may still be
  // on its way out and must not be cut.
  Purge(true, false);
  if (command == kLineSyncCommand) return SendLineSync();

  uint8_t frame[kRequestBufferSize];
  CFrameCodec codec;
  codec.Begin(generation, frame, static_cast<int>(sizeof frame), command);
  if (command < 0xC0) {
    const uint8_t lengthByte = static_cast<uint8_t>(length);
    codec.Append(&lengthByte, 1);
  }
  if (length > 0) codec.Append(data, length);
  if (!codec.Finish()) {
    tlk::platform::SecureWipe(frame, sizeof frame);
    return TLK_E_PORT_WRITE;
  }
  const bool written = Write(frame, static_cast<uint32_t>(codec.Count()));
  // A request may carry a secret (an authentication's answer): no copy of
  // it stays behind in memory.
  tlk::platform::SecureWipe(frame, static_cast<size_t>(codec.Count()));
  if (!written) {
    m_lineDirty = true;  // part of the request may have left and be answered
    return TLK_E_PORT_WRITE;
  }
  m_sentAtMs = m_clock.TickCountMs();
  m_lastCommand = command;
  m_commandSent = true;
  return TLK_S_OK;
}

bool CTlkRS232::ReadOneMore(size_t* count) {
  if (*count >= kReceiveBufferSize) return false;
  if (Read(m_receiveBuffer + *count, 1) != 1) return false;
  ++*count;
  return true;
}

TlkResult CTlkRS232::ReceiveFrame(uint8_t* response, uint16_t responseSize, uint16_t* responseLength,
                                  uint8_t generation) {
  if (!IsFraming(generation)) return TLK_E_INVALIDARG;
  const uint64_t bound = std::min<uint64_t>(FrameTimeBoundMs(responseSize), 0x7FFFFFFFu);
  const uint32_t deadline = m_clock.TickCountMs() + static_cast<uint32_t>(bound);
  bool started = false;
  uint16_t stored = 0;
  const TlkResult hr = ParseFrame(response, responseSize, &stored, generation, deadline, &started);
  // An answer may carry a secret (an authentication's challenge): once it
  // is in the caller's buffer, the line's copies of it go.
  tlk::platform::SecureWipe(m_receiveBuffer, sizeof m_receiveBuffer);
  WipeConsumedInput();
  if (hr == TLK_E_RESPONSE_TIMEOUT) {
    // Nothing of an answer came: it is owed, and may still arrive. An
    // answer cut short came, and only its rest may follow.
    if (!started) m_late.Owe({m_sentAtMs, generation, responseSize});
    return hr;
  }
  if (hr != TLK_E_RESPONSE_OVERFLOW && responseLength != nullptr) *responseLength = stored;
  if (m_lineDirty || !m_late.Suspect()) return hr;
  // The first whole answer after an answer was given up: had the given-up
  // answer come late instead, this one would be it, and this request's own
  // answer would follow.
  if (InputWithin(std::max<uint32_t>(AnswerBudgetMs(), 1))) {
    m_late.GivenUpAnswerSeen(m_clock.TickCountMs());
    m_lineDirty = true;
    return TLK_E_RESPONSE_TIMEOUT;
  }
  m_late.ClearSuspect();
  return hr;
}

TlkResult CTlkRS232::ParseFrame(uint8_t* response, uint16_t responseSize, uint16_t* responseLength,
                                uint8_t generation, uint32_t deadlineMs, bool* started) {
  *started = false;
  const bool legacy = generation == TLK_FRAMING_LEGACY;
  // No genuine response is longer than this on the wire (status, length,
  // data, check, every byte doubled by stuffing): more means a peer that
  // keeps restarting frames.
  const size_t maxFrameBytes = 1 + 2 * (3 + static_cast<size_t>(std::max<uint16_t>(responseSize, 0xFF)));
  const size_t maxTotalBytes = kMaxNoiseBytes + maxFrameBytes;
  // The longest answer that fits the response: start byte, then status,
  // length, data and check value, each byte stuffed at worst. One read may
  // take that much of what has arrived.
  SetReadAhead(static_cast<uint32_t>(std::min<size_t>(1 + 2 * (3 + static_cast<size_t>(responseSize)),
                                                      kMaxReadAtOnce)));
  // Until a whole frame has been checked, the answer (or its rest) may still
  // be on its way.
  m_lineDirty = true;

  CFrameCodec check;
  size_t expected = 3;
  bool synchronised = false;
  bool expectingStatus = false;
  bool expectingLength = false;
  uint8_t status = 0xFF;
  size_t stored = 0;
  size_t noise = 0;
  size_t total = 0;
  bool done = false;

  bool firstRead = true;
  while (!done) {
    // A line that keeps sending, slowly or fast, ends at the time bound.
    if (!firstRead && static_cast<int32_t>(m_clock.TickCountMs() - deadlineMs) >= 0) return TLK_E_RESPONSE_TIMEOUT;
    firstRead = false;
    const uint32_t want = ReadSizeBefore(deadlineMs, static_cast<uint32_t>(std::min<size_t>(expected, kMaxReadAtOnce)));
    const uint32_t got = Read(m_receiveBuffer, want);
    total += got;
    if (got < want || total > maxTotalBytes) {
      // A start byte in what came is an answer cut short, not silence.
      if (std::find(m_receiveBuffer, m_receiveBuffer + got, kStart) != m_receiveBuffer + got) *started = true;
      return TLK_E_RESPONSE_TIMEOUT;
    }
    size_t count = got;
    size_t pos = 0;

    if (!synchronised) {
      size_t from = 0;
      while (!synchronised) {
        const uint8_t* hit = std::find(m_receiveBuffer + from, m_receiveBuffer + count, kStart);
        if (hit == m_receiveBuffer + count) break;
        const size_t at = static_cast<size_t>(hit - m_receiveBuffer);
        if (at + 1 == count) {
          if (!ReadOneMore(&count)) return TLK_E_RESPONSE_TIMEOUT;
          ++total;
        }
        const uint8_t next = m_receiveBuffer[at + 1];
        if (next == kStart || (m_commandSent && next == m_lastCommand)) {
          from = at + 2;  // a stuffed data byte or the echo of our request
          continue;
        }
        synchronised = true;
        *started = true;
        pos = at;
      }
      if (!synchronised) {
        noise += count;
        if (noise >= kMaxNoiseBytes) return TLK_E_RESPONSE_TIMEOUT;
        continue;
      }
    }

    for (size_t k = pos; k < count && !done; ++k) {
      uint8_t byte = m_receiveBuffer[k];
      if (!expectingStatus && !expectingLength && expected > 1 && byte != kStart) {
        // A run of data bytes up to the next start byte, short of the check
        // value: stored and folded at once, as byte by byte below.
        const uint8_t* from = m_receiveBuffer + k;
        const size_t room = std::min(count - k, expected - 1);
        const auto* hit = static_cast<const uint8_t*>(std::memchr(from, kStart, room));
        const size_t run = hit != nullptr ? static_cast<size_t>(hit - from) : room;
        if (response != nullptr && stored < responseSize) {
          const size_t kept = std::min<size_t>(run, responseSize - stored);
          std::memcpy(response + stored, from, kept);
          stored += kept;
        }
        check.Fold(from, run);
        expected -= run;
        k += run - 1;
        continue;
      }
      if (byte == kStart) {
        if (k + 1 == count) {
          if (!ReadOneMore(&count)) return TLK_E_RESPONSE_TIMEOUT;
          ++total;
        }
        if (m_receiveBuffer[k + 1] != kStart) {
          // A frame (re)starts: status and check value at least.
          check.ResetCheck(generation);
          stored = 0;
          expected = 2;
          expectingStatus = true;
          expectingLength = false;
          status = 0xFF;
          continue;
        }
        byte = m_receiveBuffer[++k];  // a stuffed pair stands for one byte
      }
      --expected;
      if (expectingStatus) {
        status = byte;
        expectingStatus = false;
        expectingLength = false;
        if ((status & 0x40) != 0) {
          ++expected;
          expectingLength = true;
        } else if ((status & 0x80) == 0) {
          expected += responseSize;
        }
      } else if (expectingLength) {
        expectingLength = false;
        // Legacy framing hands the length byte to the caller in front of the
        // data, so it needs room for L + 1 bytes; V4 framing keeps only the L.
        const size_t needed = static_cast<size_t>(byte) + (legacy ? 1 : 0);
        if (static_cast<size_t>(responseSize) < needed) return TLK_E_RESPONSE_OVERFLOW;
        expected += byte;
        if (legacy && response != nullptr && stored < responseSize) response[stored++] = byte;
      } else if (expected != 0) {
        if (response != nullptr && stored < responseSize) response[stored++] = byte;
      }
      if (expected == 0) {
        check.Verify(byte);
        done = true;  // bytes behind the check value belong to no frame
      } else {
        check.Fold(byte);
      }
    }
  }

  if (responseLength != nullptr) *responseLength = static_cast<uint16_t>(stored);
  if (!check.CheckMatches()) return TLK_E_RESPONSE_CHECKSUM;
  m_lineDirty = false;
  return (status & 0x80) != 0 ? static_cast<TlkResult>(0x80000000u | status) : static_cast<TlkResult>(status);
}
