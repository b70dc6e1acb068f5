// PipeService: the pipes of one session. Each open pipe (CTlkPipe) has a
// transmit and a receive ring; writes and reads move bytes between the
// caller and the rings, and exchanges with the target (legacy 0x15, V4 0x28)
// carry them: pending transmit bytes one way, target data the other, with
// acknowledgement counts for flow control and a sequence bit that toggles
// after every good exchange, so that the target recognises a repeated one.
// V4 targets also answer pipe information and name queries (0x2F).
//
// Threads: every method holds the session lock for its whole run, exchanges
// and waits included; the pipe table is guarded by it.
#ifndef TLKCOM_STREAMS_PIPE_SERVICE_H
#define TLKCOM_STREAMS_PIPE_SERVICE_H

#include <array>
#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "session/session_core.h"
#include "streams/pipe_ring.h"
#include "tlkcom.h"

namespace tlk {

// One open pipe.
struct CTlkPipe {
  CTlkPipe(uint16_t pipePort, uint32_t txSize, uint32_t rxSize)
      : transmit(txSize), receive(rxSize), port(pipePort) {}

  TlkRing transmit;  // written by the host application, not yet accepted by the target
  TlkRing receive;   // received from the target, not yet read
  uint16_t port;
  uint8_t sequence = 0x00;        // 0x00 or 0x80, toggled after every good exchange
  uint8_t acknowledgement = 0;    // data bytes of the last good response stored
};

class PipeService {
 public:
  // Highest port: bit 7 of the port byte on the wire is the sequence bit.
  static constexpr uint16_t kMaxPort = 0x7F;
  static constexpr size_t kMaxPipes = 32;

  explicit PipeService(SessionCore& core, platform::Clock& clock = platform::Clock::Default())
      : m_core(core), m_clock(clock) {}

  PipeService(const PipeService&) = delete;
  PipeService& operator=(const PipeService&) = delete;

  TlkResult PipeOpen(uint16_t port, uint32_t txSize, uint32_t rxSize);
  TlkResult PipeClose(uint16_t port);
  TlkResult PipeWrite(uint16_t port, const void* data, uint32_t count, uint32_t granularity,
                      uint32_t* written);
  TlkResult PipeRead(uint16_t port, void* buffer, uint32_t count, uint32_t granularity,
                     int32_t timeout, uint32_t* read);
  // Detection, then the exchanges (PipeFlushV4 on a V4 target).
  TlkResult PipeFlush(uint16_t port, int32_t timeout, uint32_t* pending);
  TlkResult PipeFlushV4(uint16_t port, int32_t timeout, uint32_t* pending);
  // No detection and no log record.
  TlkResult PipeGetBufferSizes(uint16_t port, uint32_t* txCapacity, uint32_t* rxCapacity);
  TlkResult GetPipeInfoV4(int index, int selector, TlkPipeInfo* info);
  TlkResult GetPipeNameV4(int index, int selector, char* name, int size);

 private:
  CTlkPipe* Find(uint16_t port);
  // The body shared by both flush forms, after their preambles.
  TlkResult FlushPipe(uint16_t port, int32_t timeout, uint32_t* pending, bool v4);
  // The exchanges of one flush with timeout >= 0.
  TlkResult ExchangeUntilDone(CTlkPipe& pipe, int32_t timeout, bool v4);
  // The 0x2F query; `received` gets the answer's length.
  TlkResult QueryPipe(int index, int selector, uint8_t what, uint8_t* response,
                      uint16_t* received);

  SessionCore& m_core;
  platform::Clock& m_clock;
  // Open pipes by slot, empty slots null; each port at most once.
  std::array<std::unique_ptr<CTlkPipe>, kMaxPipes> m_pipes;
};

}  // namespace tlk

#endif  // TLKCOM_STREAMS_PIPE_SERVICE_H
