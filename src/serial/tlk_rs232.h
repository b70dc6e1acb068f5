// CTlkRS232: the serial transport of a session. It opens and configures the
// COM port, sends request frames (and the line synchronisation request) and
// parses response frames in the legacy and V4 framings (frame_codec.h).
//
// Deadlines. ReceiveFrame always ends, whatever the line sends: a silent
// line ends it within the read timeouts; a line that only carries noise
// ends it after 4096 bytes that start no frame; a peer that keeps
// restarting frames ends it once more bytes arrived than any response of
// the asked size can have; and a line that trickles, floods or echoes ends
// it at its time bound, FrameTimeBoundMs (what the timeouts allow for the
// first bytes, the per-byte multiplier for every byte of the longest frame,
// twice the line time of that frame and the noise bound at the set speed,
// and one read interval), overrun by the read timeouts of one byte at most. Each
// of these gives TLK_E_RESPONSE_TIMEOUT. SendFrame may first wait for an
// owed answer, for at most kDrainBudgets answer budgets, and then writes
// within the write timeouts.
//
// An exchange in the common case costs the look for stale input (flushed
// only when some is waiting), the write of the request, and one wait and
// one read that takes as much as the largest answer to the request can
// hold (on Linux the wait and the read are one blocking read, after a look
// at the line settings while the answer is on its way: four system calls).
// More reads happen only when the answer arrives in pieces or a length byte
// announces more.
//
// Late answers. The protocol carries no request numbers, so an answer is
// known only by the order in which it arrives. A request whose answer did
// not start within the timeouts is owed its answer (late_answers.h): before
// the next request goes out, SendFrame waits for it and absorbs it when it
// arrives, and gives it up only once the line has been quiet for one budget
// and the request is older than its give-up age (the longest lateness seen
// on the line plus one budget, at least LateAnswers::kGiveUpBudgets
// budgets). An answer owed in the other framing holds nothing back: should
// it come late, it fails the check of the framing then expected (detection
// asks in the legacy framing after the V4 query went unanswered). While the
// answer is owed and not given up, SendFrame sends
// nothing and returns TLK_E_RESPONSE_TIMEOUT after kDrainBudgets budgets:
// the caller gets a code, never another request's data. An answer that
// arrived damaged (a wrong check value, a length beyond the response, a
// frame cut short) is owed nothing, but the line counts as dirty: the next
// request first waits until the line has been quiet for one budget (at most
// kDrainBudgets budgets). The purge before every request then takes
// whatever arrived up to the moment that request is written.
// What remains possible: an answer later than its give-up age. The first
// answer after a give-up is handed out only when the line stays quiet for a
// budget behind it (otherwise TLK_E_RESPONSE_TIMEOUT); an answer given up
// that arrives later still, during a later exchange, can be taken for the
// answer to that exchange's request.
//
// Threads: no lock; the session calls it under its lock, one thread at a
// time. The clock and serial system passed in must outlive it.
#ifndef TLK_SERIAL_TLK_RS232_H
#define TLK_SERIAL_TLK_RS232_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "serial/late_answers.h"
#include "serial/rs232.h"
#include "tlkcom.h"

class CTlkRS232 : public CRS232 {
 public:
  static constexpr uint8_t kLineSyncCommand = 0xBF;
  static constexpr size_t kRequestBufferSize = 512;
  static constexpr size_t kReceiveBufferSize = 1024;
  static constexpr size_t kMaxNoiseBytes = 4096;
  // The longest SendFrame waits for an owed answer or a quiet line, in
  // answer budgets.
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

  // As above for COM port `portIndex` + 1 (-1: the device at `path`) with
  // the whole line settings `state`, then DTR (`dtr` 0 drops it, else it
  // stays raised) and RTS (`rts` 0 or 1 sets it, -1 leaves it as `state`
  // says). TLK_E_FAIL as above.
  TlkResult OpenAndConfigure(int portIndex, const std::string& path, const DCB& state,
                             const COMMTIMEOUTS* timeouts, int dtr, int rts);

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
  // is sent on these argument errors. While an answer is owed or the line is
  // dirty (see above), it waits for them first; TLK_E_RESPONSE_TIMEOUT when
  // the owed answer neither came nor could be given up (nothing sent). The
  // line synchronisation waits the same way but is sent in any case.
  TlkResult SendFrame(uint8_t command, const uint8_t* data, uint16_t length, uint8_t generation);

  // Reads one response frame. Skips bytes before the start byte and the echo
  // of the last request; `response` (NULL: the data is dropped) receives the
  // data: `responseSize` bytes when the status has bit 6 and bit 7 clear, L
  // bytes behind a length byte L when bit 6 is set (the legacy framing stores
  // the length byte first), nothing when only bit 7 is set.
  // Returns the status (bit 7 set: 0x80000000 | status);
  // TLK_E_RESPONSE_TIMEOUT when the frame did not arrive within the timeouts
  // or the time bound (see above; nothing stored in `*responseLength`), or
  // when it is the first answer after a give-up and more bytes follow it;
  // TLK_E_RESPONSE_OVERFLOW when L + 1 exceeds `responseSize`;
  // TLK_E_RESPONSE_CHECKSUM when the check value does not match;
  // TLK_E_INVALIDARG for another generation. On a status or checksum result
  // `*responseLength` (when given) holds the bytes stored in `response`.
  // Every result but a status leaves the line dirty.
  TlkResult ReceiveFrame(uint8_t* response, uint16_t responseSize, uint16_t* responseLength, uint8_t generation);

  // The command byte of the last request frame sent.
  uint8_t LastCommand() const { return m_lastCommand; }

  // True while bytes of an earlier answer may still arrive: the next
  // SendFrame waits for a quiet line first.
  bool LineDirty() const { return m_lineDirty; }

  // The longest a ReceiveFrame for `responseSize` bytes lasts, in
  // milliseconds, before the overrun of its last read (see above).
  uint64_t FrameTimeBoundMs(uint16_t responseSize) const;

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
  // Waits for an owed answer and for a quiet line (see above); false when
  // the owed answer neither came nor could be given up.
  // True when input is pending or arrives within `ms` milliseconds; false
  // after that time, or at once when the device is gone.
  bool InputWithin(uint32_t ms);
  // `generation` is the framing of the request about to go out.
  bool SettleEarlierAnswers(uint8_t generation);
  // The response parser: as ReceiveFrame, without the book of owed answers,
  // ending with TLK_E_RESPONSE_TIMEOUT at `deadlineMs` (a tick) at the
  // latest. `*started` tells whether a frame began (an answer arrived, whole
  // or not).
  TlkResult ParseFrame(uint8_t* response, uint16_t responseSize, uint16_t* responseLength,
                       uint8_t generation, uint32_t deadlineMs, bool* started);
  // `want`, or fewer bytes (at least 1) when a read of `want` bytes could
  // outlast `deadlineMs` by more than a read of one byte.
  uint32_t ReadSizeBefore(uint32_t deadlineMs, uint32_t want) const;
  // What the read timeouts allow for the first bytes of an answer, uncapped.
  uint64_t FirstBytesBudgetMs() const;

  tlk::platform::Clock& m_clock;
  uint8_t m_receiveBuffer[kReceiveBufferSize] = {};
  uint8_t m_lastCommand = 0;
  bool m_commandSent = false;  // an echo can only be recognised after a send
  bool m_lineDirty = false;    // bytes of an earlier answer may still be on their way
  uint32_t m_sentAtMs = 0;     // when the last request frame was written
  LateAnswers m_late;
};

#endif  // TLK_SERIAL_TLK_RS232_H
