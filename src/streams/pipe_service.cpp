// The pipes: opening and closing (local only), the rings' writes and reads,
// the exchange loop of a flush, and the V4 pipe queries.
//
// Threads: every method holds the session lock for its whole run.
#include "streams/pipe_service.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace tlk {

namespace {

// Pipe exchange. Request: port | sequence bit, acknowledgement, up to
// command buffer size - 4 bytes of transmit data. Legacy answer (status
// 0x40): L (counted in the answer), echo of byte 0, accepted count, L - 2
// data bytes. V4 answer: echo, accepted count, data.
constexpr uint8_t kCmdPipeExchange = 0x15;
constexpr uint8_t kCmdPipeExchangeV4 = 0x28;
constexpr uint8_t kSequenceBit = 0x80;

// Pipe information and name query (V4). Request: selector, pipe index,
// kPipeQueryInfo or kPipeQueryName. Answer: three information bytes, or the
// name's characters.
constexpr uint8_t kCmdPipeQueryV4 = 0x2F;
constexpr uint8_t kPipeQueryInfo = 0x82;
constexpr uint8_t kPipeQueryName = 0x81;
constexpr uint16_t kPipeQueryResponseSize = 253;

// Where the data of a good exchange answer lie in the response.
struct ExchangeAnswer {
  uint8_t accepted = 0;
  const uint8_t* data = nullptr;
  uint16_t length = 0;
};

// A good answer holds the echo, the accepted count and (legacy) a length
// byte whose data lie inside what was received, and echoes request byte 0.
bool ParseAnswer(bool v4, const uint8_t* response, uint16_t received, uint8_t byte0,
                 ExchangeAnswer* answer) {
  // Bytes before the data: echo and accepted count, plus the length byte in a legacy answer.
  const uint16_t head = v4 ? 2 : 3;
  if (received < head) return false;
  const uint8_t* body = v4 ? response : response + 1;
  uint16_t dataLength = static_cast<uint16_t>(received - head);
  if (!v4) {
    const uint8_t l = response[0];
    // L counts the echo and the accepted count, so less than 2 is malformed, and 1 + L must not
    // pass what arrived. With 6 bytes received and L = 4, the data are 2 bytes and the last
    // received byte is ignored.
    if (l < 2 || 1u + l > received) return false;
    dataLength = static_cast<uint16_t>(l - 2);
  }
  // The echo includes the sequence bit, so an answer to the exchange before, which carried the
  // other bit, is refused here.
  if (body[0] != byte0) return false;
  answer->accepted = body[1];
  answer->data = body + 2;
  answer->length = dataLength;
  return true;
}

}  // namespace

// The pointer stays good until PipeClose frees the slot; callers hold the session lock while they
// use it.
CTlkPipe* PipeService::Find(uint16_t port) {
  for (const std::unique_ptr<CTlkPipe>& pipe : m_pipes) {
    if (pipe && pipe->port == port) return pipe.get();
  }
  return nullptr;
}

// Works on the table alone. A ring size above TlkRing::kMaxSize does not fail the call: that ring
// is made with size 0 and holds nothing, which PipeGetBufferSizes shows as a capacity of 0.
TlkResult PipeService::PipeOpen(uint16_t port, uint32_t txSize, uint32_t rxSize) {
  return m_core.Run(
      TLK_LOGSVC_PIPE, TLK_LOGLVL_BASIC, Preamble::kNone,
      [&]() -> TlkResult {
        if (port > kMaxPort) return TLK_E_INVALIDARG;
        // The whole table is searched before a slot is taken. An earlier close may have left a
        // free slot in front of the pipe that already has this port, and the port would then be in
        // the table twice.
        if (Find(port)) return TLK_E_PIPE_ALREADY_OPEN;
        for (std::unique_ptr<CTlkPipe>& slot : m_pipes) {
          if (!slot) {
            slot = std::make_unique<CTlkPipe>(port, txSize, rxSize);
            return TLK_S_OK;
          }
        }
        return TLK_E_TOO_MANY_PIPES;
      },
      "PipeOpen(port:%d)", static_cast<int>(port));
}

TlkResult PipeService::PipeClose(uint16_t port) {
  return m_core.Run(
      TLK_LOGSVC_PIPE, TLK_LOGLVL_BASIC, Preamble::kNone,
      [&]() -> TlkResult {
        for (std::unique_ptr<CTlkPipe>& slot : m_pipes) {
          if (slot && slot->port == port) {
            // Drops both rings with their contents: bytes not yet accepted by the target and bytes
            // not yet read are lost, and no flush is made first.
            slot.reset();
            return TLK_S_OK;
          }
        }
        return TLK_E_PIPE_NOT_OPEN;
      },
      "PipeClose(port:%d)", static_cast<int>(port));
}

// Only fills the transmit ring. The bytes leave with a later PipeFlush or with the exchanges of a
// PipeRead. Success does not mean that all or even some bytes were taken; the caller learns that
// from `written`.
TlkResult PipeService::PipeWrite(uint16_t port, const void* data, uint32_t count,
                                 uint32_t granularity, uint32_t* written) {
  return m_core.Run(
      TLK_LOGSVC_PIPE, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        CTlkPipe* pipe = Find(port);
        if (!pipe) return TLK_E_PIPE_NOT_OPEN;
        const uint32_t free = pipe->transmit.Free();
        // A null data pointer asks for the free space and writes nothing.
        if (data == nullptr) {
          if (written) *written = free;
          return TLK_S_OK;
        }
        if (count > free) {
          // A write that does not fit is cut to whole granules. Count 100, free 50 and granularity
          // 16 give 16 * 3 = 48 bytes. A granularity of 100 or more becomes 100, so all or nothing
          // is written, here nothing; a granularity of 0 counts as 1.
          const uint32_t g = std::max<uint32_t>(std::min(granularity, count), 1);
          count = g * (free / g);
        }
        const uint32_t put = pipe->transmit.Put(static_cast<const uint8_t*>(data), count);
        if (written) *written = put;
        return TLK_S_OK;
      },
      "PipeWrite(port:%d, count:%u)", static_cast<int>(port), static_cast<unsigned>(count));
}

// Takes what the receive ring holds, then alternates between single exchanges and taking what they
// brought, until the count is met, the time is over or an exchange fails. Each exchange also
// carries waiting transmit bytes, so a read can send.
TlkResult PipeService::PipeRead(uint16_t port, void* buffer, uint32_t count,
                                uint32_t granularity, int32_t timeout, uint32_t* read) {
  return m_core.Run(
      TLK_LOGSVC_PIPE, TLK_LOGLVL_NORMAL, Preamble::kDetected,
      [&]() -> TlkResult {
        CTlkPipe* pipe = Find(port);
        if (!pipe) return TLK_E_PIPE_NOT_OPEN;
        const uint32_t start = m_clock.TickCountMs();
        // A null buffer asks for the number of bytes waiting in the ring, without an exchange.
        if (buffer == nullptr) {
          if (read) *read = pipe->receive.Used();
          return TLK_S_OK;
        }
        const uint32_t g = std::max<uint32_t>(std::min(granularity, count), 1);
        uint8_t* out = static_cast<uint8_t*>(buffer);
        uint32_t remaining = count;
        uint32_t total = 0;
        int exchanges = 0;
        TlkResult hr = TLK_S_OK;
        while (remaining > 0) {
          uint32_t take = std::min(remaining, pipe->receive.Used());
          // Whole granules only. With count 10, granularity 4 and 6 bytes waiting, 4 are taken and
          // 2 stay in the ring; once 4 more are taken, the remaining 2 are less than a granule and
          // the read ends with 8.
          take -= take % g;
          if (take > 0) {
            pipe->receive.Peek(out, take);
            pipe->receive.Consume(take);
            out += take;
            total += take;
            remaining -= take;
          }
          // Less than one granule left: it could never be taken.
          if (remaining < g) break;
          // A negative timeout reads from the ring alone.
          if (timeout < 0) break;
          // The unsigned difference stays right when the millisecond counter wraps between the two
          // readings.
          if (timeout > 0 && m_clock.TickCountMs() - start > static_cast<uint32_t>(timeout)) break;
          // With timeout 0 one exchange is made when the ring did not suffice. The test follows
          // the taking step, so the bytes of that exchange still reach the caller.
          if (timeout == 0 && exchanges > 0) break;
          // Timeout 0 makes the flush do one exchange and return, which leaves the waiting to this
          // loop. PipeFlush takes the session lock again, so that lock has to be recursive.
          hr = PipeFlush(port, 0, nullptr);
          ++exchanges;
          if (hr < 0) break;
        }
        // Reported on failure too: bytes taken before a failed exchange have already left the ring
        // and are in the caller's buffer.
        if (read) *read = total;
        return hr;
      },
      "PipeRead(port:%d, count:%u)", static_cast<int>(port), static_cast<unsigned>(count));
}

TlkResult PipeService::PipeFlush(uint16_t port, int32_t timeout, uint32_t* pending) {
  SessionCore::LockScope guard(m_core);
  if (guard.Refused()) return TLK_E_NOT_OPEN;
  const TlkResult hr = m_core.EnsureDetected();
  if (hr < 0) return hr;
  if (m_core.IsV4()) return PipeFlushV4(port, timeout, pending);
  return FlushPipe(port, timeout, pending, false);
}

TlkResult PipeService::PipeFlushV4(uint16_t port, int32_t timeout, uint32_t* pending) {
  return m_core.Run(
      TLK_LOGSVC_SCOPE, TLK_LOGLVL_NORMAL, Preamble::kV4,
      [&]() -> TlkResult { return FlushPipe(port, timeout, pending, true); }, "PipeFlushV4(%u)",
      static_cast<unsigned>(port));
}

TlkResult PipeService::FlushPipe(uint16_t port, int32_t timeout, uint32_t* pending, bool v4) {
  CTlkPipe* pipe = Find(port);
  if (!pipe) return TLK_E_PIPE_NOT_OPEN;
  TlkResult hr = TLK_S_OK;
  // A negative timeout skips the exchanges and only reports what is pending.
  if (timeout >= 0) {
    hr = m_core.Run(
        TLK_LOGSVC_PIPE, TLK_LOGLVL_VERBOSE, Preamble::kNone,
        [&]() -> TlkResult { return ExchangeUntilDone(*pipe, timeout, v4); },
        "PipeFlush(port:%d, timeout:%i)", static_cast<int>(port), static_cast<int>(timeout));
  }
  // Set after failed exchanges as well, so the caller can see how much the target has still not
  // accepted.
  if (pending) *pending = pipe->transmit.Used();
  return hr;
}

// Repeats exchanges until both directions are idle, a final error comes or the time is over.
// Transmit bytes are only peeked at for the request and leave the ring when the target reports
// them accepted, so a failed exchange loses none.
TlkResult PipeService::ExchangeUntilDone(CTlkPipe& pipe, int32_t timeout, bool v4) {
  const uint32_t start = m_clock.TickCountMs();
  const uint16_t bufferSize = m_core.BoardInfo().commandBufferSize;
  // A buffer size of 64 gives 60 data bytes per request. A size of 4 or less still gives one, so
  // that the loop can make progress.
  const uint32_t room = bufferSize > 4 ? bufferSize - 4u : 1u;
  // The request in the first bufferSize bytes (at least its header and one
  // data byte), the response behind it.
  const uint16_t requestSize = static_cast<uint16_t>(std::max<uint32_t>(bufferSize, 2 + room));
  std::vector<uint8_t> work(requestSize + bufferSize + 1u);
  uint8_t* request = work.data();
  uint8_t* response = work.data() + requestSize;

  TlkResult hr = TLK_S_OK;
  for (;;) {
    // After a failed exchange the next pass builds the same request, since sequence,
    // acknowledgement and the transmit ring are unchanged; the unflipped bit marks it as a repeat.
    request[0] = static_cast<uint8_t>((pipe.port & 0xFF) | pipe.sequence);
    request[1] = pipe.acknowledgement;
    const uint32_t sent = pipe.transmit.Peek(request + 2, room);
    const uint16_t length = static_cast<uint16_t>(2 + sent);
    uint16_t received = 0;
    hr = v4 ? m_core.SendRecvPacketV4(kCmdPipeExchangeV4, request, length, response, bufferSize,
                                      &received, TLK_FEATURE_PIPE)
            : m_core.SendRecvPacket(kCmdPipeExchange, request, length, response, bufferSize,
                                    &received, TLK_FEATURE_PIPE);
    ExchangeAnswer answer;
    if (hr >= 0 && ParseAnswer(v4, response, received, request[0], &answer)) {
      pipe.sequence ^= kSequenceBit;
      // Put cuts the data to the free space, and the count stored becomes the next
      // acknowledgement. If 20 bytes arrive and 12 fit, 12 are acknowledged.
      const uint32_t stored = pipe.receive.Put(answer.data, answer.length);
      pipe.acknowledgement = static_cast<uint8_t>(stored);
      // The target cannot have taken more than it was sent.
      pipe.transmit.Consume(std::min<uint32_t>(answer.accepted, sent));
      // Idle means nothing left to send and nothing stored. A full receive ring also stores
      // nothing, so it ends the flush once the transmit ring is empty, though the target may hold
      // more data.
      if (pipe.transmit.Used() == 0 && stored == 0) return hr;
    } else {
      // These two errors end the flush at once; other failures are tried again until the time is
      // over.
      if (hr == TLK_E_INVALID_COMMAND || hr == TLK_E_PIPE_ACCESS) return hr;
      // A status of success around an answer that is not one.
      if (hr >= 0) hr = TLK_E_RESPONSE;
    }
    // Tested after the exchange, so timeout 0 still makes one. The result is that of the last
    // exchange: a later success replaces an earlier error, and success here can still leave
    // transmit bytes pending.
    if (m_clock.TickCountMs() - start >= static_cast<uint32_t>(timeout)) return hr;
  }
}

TlkResult PipeService::PipeGetBufferSizes(uint16_t port, uint32_t* txCapacity,
                                          uint32_t* rxCapacity) {
  SessionCore::LockScope guard(m_core);
  if (guard.Refused()) return TLK_E_NOT_OPEN;
  const CTlkPipe* pipe = Find(port);
  if (!pipe) return TLK_E_PIPE_NOT_OPEN;
  if (txCapacity) *txCapacity = pipe->transmit.Capacity();
  if (rxCapacity) *rxCapacity = pipe->receive.Capacity();
  return TLK_S_OK;
}

TlkResult PipeService::QueryPipe(int index, int selector, uint8_t what, uint8_t* response,
                                 uint16_t* received) {
  // The index travels as one byte. The cast turns -1 into 65535, which is refused just as 256 is.
  if (static_cast<uint16_t>(index) > 0xFF) return TLK_E_TOO_MANY_ENTITIES;
  const uint8_t request[3] = {static_cast<uint8_t>(selector), static_cast<uint8_t>(index), what};
  return m_core.SendRecvPacketV4(kCmdPipeQueryV4, request, sizeof request, response,
                                 kPipeQueryResponseSize, received, TLK_FEATURE_MEMORY);
}

TlkResult PipeService::GetPipeInfoV4(int index, int selector, TlkPipeInfo* info) {
  return m_core.Run(
      TLK_LOGSVC_RECORDER, TLK_LOGLVL_NORMAL, Preamble::kV4,
      [&]() -> TlkResult {
        if (info == nullptr) return TLK_E_BUFFER_POINTER;
        uint8_t response[kPipeQueryResponseSize] = {};
        uint16_t received = 0;
        const TlkResult hr = QueryPipe(index, selector, kPipeQueryInfo, response, &received);
        if (hr < 0) return hr;
        // Missing bytes read as 0. An answer of two bytes fills value0 and value1, sets value2 to
        // 0 and still returns TLK_E_RESPONSE; bytes after the third are ignored.
        info->value0 = received > 0 ? response[0] : 0;
        info->value1 = received > 1 ? response[1] : 0;
        info->value2 = received > 2 ? response[2] : 0;
        return received < 3 ? TLK_E_RESPONSE : hr;
      },
      "GetPipeInfoV4(%u)", static_cast<unsigned>(index));
}

TlkResult PipeService::GetPipeNameV4(int index, int selector, char* name, int size) {
  return m_core.Run(
      TLK_LOGSVC_RECORDER, TLK_LOGLVL_NORMAL, Preamble::kV4,
      [&]() -> TlkResult {
        // The smallest usable buffer holds one character and the terminator.
        if (name == nullptr || size < 2) return TLK_E_BUFFER_POINTER;
        uint8_t response[kPipeQueryResponseSize] = {};
        uint16_t received = 0;
        TlkResult hr = QueryPipe(index, selector, kPipeQueryName, response, &received);
        if (hr < 0) return hr;
        size_t n = received;
        // Equality counts as too small because the terminator needs a place. With size 8 and a
        // name of 8 characters, the caller gets 7 characters, the terminator and
        // TLK_E_BUFFER_TOO_SMALL, so the name can be used in spite of the error.
        if (n >= static_cast<size_t>(size)) {
          n = static_cast<size_t>(size) - 1;
          hr = TLK_E_BUFFER_TOO_SMALL;
        }
        std::memcpy(name, response, n);
        name[n] = '\0';
        return hr;
      },
      "GetPipeNameV4(%u)", static_cast<unsigned>(index));
}

}  // namespace tlk
