// CTlkRS232: the serial transport of a session. It opens and configures the
// COM port, sends request frames (and the line synchronisation request) and
// parses response frames in the legacy and V4 framings (frame_codec.h).
//
// ReceiveFrame always ends: a silent line ends it within the read timeouts;
// a line that only carries noise ends it after 4096 bytes that start no
// frame; a peer that keeps restarting frames ends it once more bytes arrived
// than any response of the asked size can have. Each of these gives
// TLK_E_RESPONSE_TIMEOUT.
//
// An exchange in the common case costs four system calls: the purge of
// stale input, the write of the request, one wait and one read that takes
// as much as the largest answer to the request can hold. More reads happen
// only when the answer arrives in pieces or a length byte announces more.
//
// Late answers. The protocol carries no request numbers, so an answer is
// known only by when it arrives. After an exchange that did not end with a
// whole, checked frame (a timeout, a wrong check value, an overflowing
// length), the line counts as dirty: before the next request goes out, input
// is discarded until the line has been quiet for one answer budget (the read
// budget of an answer's first bytes), for at most kDrainBudgets budgets in
// all. The purge before every request then takes whatever arrived up to the
// moment that request is written. What remains possible: a target that
// answers later than its budget and the drain together (or keeps the line
// busy past the drain's bound) can still put an old answer on the line after
// the next request has gone out, where it is taken for the answer to that
// request; the frame parser's skipping of bytes before a start byte is the
// only defence left then.
//
// Threads: no lock; the session calls it under its lock, one thread at a
// time. The clock and serial system passed in must outlive it.
#ifndef TLK_SERIAL_TLK_RS232_H
#define TLK_SERIAL_TLK_RS232_H

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"
#include "serial/rs232.h"
#include "tlkcom.h"

class CTlkRS232 : public CRS232 {
 public:
  static constexpr uint8_t kLineSyncCommand = 0xBF;
  static constexpr size_t kRequestBufferSize = 512;
  static constexpr size_t kReceiveBufferSize = 1024;
  static constexpr size_t kMaxNoiseBytes = 4096;
  // The longest a drain of a dirty line may take, in answer budgets.
  static constexpr uint32_t kDrainBudgets = 4;

  explicit CTlkRS232(tlk::platform::SerialSystem& system = tlk::platform::SerialSystem::Default(),
                     tlk::platform::Clock& clock = tlk::platform::Clock::Default());
  ~CTlkRS232() override;

  void Close() override;

  // Opens COM port `portIndex` + 1 (index 0 is COM1), sets `baudRate` on top
  // of the default line settings (8N1) and applies `timeouts` (NULL: read
  // interval 40, read total 40 per byte + 50, write total 40 per byte + 50).
  // Returns TLK_S_OK, or TLK_E_FAIL when the port is missing, already open
  // (here or elsewhere), or refuses the rate (0 included); the port is closed
  // again on every failure.
  TlkResult OpenAndConfigure(int portIndex, uint32_t baudRate, const COMMTIMEOUTS* timeouts);

  // Discards unread input and sends one request frame: 2B, `command`, the
  // length byte (commands below 0xC0), `data`, the check value of
  // `generation` (TLK_FRAMING_LEGACY or TLK_FRAMING_V4), stuffed. Command
  // 0xBF is the line synchronisation instead: a break and two 0x55 bytes,
  // each followed by a pause of 12 bit times + 1 ms (100 ms below 110 bit/s)
  // that starts once the byte has left the port; its data is ignored.
  // Returns TLK_S_OK; TLK_E_PORT_WRITE when the frame exceeds 512 bytes
  // after stuffing (nothing sent), the port takes fewer bytes than the
  // frame has, or a sync byte does not leave within the write budget; TLK_E_INVALIDARG for another generation or for more than 255
  // data bytes behind a command below 0xC0 (their length would not fit its
  // byte); TLK_E_COMMAND_TOO_LONG for more data than the request buffer
  // holds (512 bytes) behind a command of 0xC0 or above, which carries no
  // length byte; TLK_E_POINTER for NULL data with a length above 0. Nothing
  // is sent on these argument errors. When the line is dirty (see above) it
  // is drained first.
  TlkResult SendFrame(uint8_t command, const uint8_t* data, uint16_t length, uint8_t generation);

  // Reads one response frame. Skips bytes before the start byte and the echo
  // of the last request; `response` (NULL: the data is dropped) receives the
  // data: `responseSize` bytes when the status has bit 6 and bit 7 clear, L
  // bytes behind a length byte L when bit 6 is set (the legacy framing stores
  // the length byte first), nothing when only bit 7 is set.
  // Returns the status (bit 7 set: 0x80000000 | status);
  // TLK_E_RESPONSE_TIMEOUT when the frame did not arrive within the timeouts
  // (see above; nothing stored in `*responseLength`);
  // TLK_E_RESPONSE_OVERFLOW when L + 1 exceeds `responseSize`;
  // TLK_E_RESPONSE_CHECKSUM when the check value does not match;
  // TLK_E_INVALIDARG for another generation. On a status or checksum result
  // `*responseLength` (when given) holds the bytes stored in `response`.
  // Every result but a status leaves the line dirty.
  TlkResult ReceiveFrame(uint8_t* response, uint16_t responseSize, uint16_t* responseLength, uint8_t generation);

  // The command byte of the last request frame sent.
  uint8_t LastCommand() const { return m_lastCommand; }

  // True while an answer of an earlier request may still arrive: the next
  // SendFrame drains the line first.
  bool LineDirty() const { return m_lineDirty; }

  // The answer budget in milliseconds: what the read timeouts allow for the
  // first bytes of an answer (read total multiplier x 3 + read total
  // constant; the read interval when both are 0), at most 5000.
  uint32_t AnswerBudgetMs() const;

  // The pause of the line synchronisation at `baudRate`, in milliseconds.
  static uint32_t LineSyncPauseMs(uint32_t baudRate);

 private:
  TlkResult SendLineSync();
  // Reads one byte behind the `*count` bytes in the receive buffer.
  bool ReadOneMore(size_t* count);
  // Discards input until the line has been quiet for one answer budget, for
  // at most kDrainBudgets budgets, and marks the line clean.
  void DrainLateAnswers();

  tlk::platform::Clock& m_clock;
  uint8_t m_receiveBuffer[kReceiveBufferSize] = {};
  uint8_t m_lastCommand = 0;
  bool m_commandSent = false;  // an echo can only be recognised after a send
  bool m_lineDirty = false;    // an earlier answer may still be on its way
};

#endif  // TLK_SERIAL_TLK_RS232_H
