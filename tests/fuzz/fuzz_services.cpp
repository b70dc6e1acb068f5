// Every service against a target whose answers come from the input: the
// session's transport is replaced by one that answers each request with a
// status and payload taken from the input (within the asked size, as a real
// transport delivers), or with a timeout once the input is spent. The calls
// themselves are chosen by the input too. Caller buffers are surrounded by
// guard bytes that no call may touch, and a call may write only inside the
// size it was given.
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "api/session_table.h"
#include "fuzz/fuzz_harnesses.h"
#include "session/tlk_com.h"
#include "transport/transport.h"

namespace {

using tlk::fuzz::Input;

// Draws its answers from the same Input that picks the calls and their arguments, so one byte
// stream drives both sides in turn. The Input has to outlive the session that owns this transport.
class FuzzedTarget final : public tlk::Transport {
 public:
  explicit FuzzedTarget(Input& in) : m_in(in) {}

  TLK_FUZZ_UNTRACED TlkResult Transfer(const tlk::Packet& packet, uint16_t* received) override {
    *received = 0;
    // Returned before any input is read, so a packet that expects no answer uses up none of the
    // bytes.
    if (!packet.expectsAnswer) return TLK_S_OK;
    if (m_in.Left() == 0) return TLK_E_RESPONSE_TIMEOUT;
    const uint8_t status = m_in.Byte();
    size_t n = m_in.Length();
    // The copy below writes into the caller's response buffer, so the answer is cut to the size
    // the request gave.
    if (n > packet.responseSize) n = packet.responseSize;
    if (n > 0) std::memcpy(packet.response, m_in.Rest(), n);
    m_in.Skip(n);
    *received = static_cast<uint16_t>(n);
    // A status with its top bit set becomes a failure code, the rest come back as they are: 0x85
    // gives 0x80000085, 0x05 gives 5. The payload and its length are delivered in both cases.
    return (status & 0x80) != 0 ? static_cast<TlkResult>(0x80000000u | status) : status;
  }
  uint16_t MaxV4Payload() const override { return 255; }

 private:
  Input& m_in;
};

// A caller's buffer of `size` bytes between guards.
class Guarded {
 public:
  // Front guard, usable bytes and back guard lie in one vector: a size of 8 makes 40 bytes with
  // data() at offset 16. With a size of 0 data() still points at valid memory, the start of the
  // back guard.
  explicit Guarded(size_t size) : m_bytes(size + 2 * kGuard, kFill), m_size(size) {}
  uint8_t* data() { return m_bytes.data() + kGuard; }
  size_t size() const { return m_size; }
  // Call it after each service that was given the buffer; the back guard begins at kGuard +
  // m_size, directly behind the last byte a call may write.
  TLK_FUZZ_UNTRACED void Check() const {
    for (size_t i = 0; i < kGuard; ++i) {
      TLK_FUZZ_CHECK(m_bytes[i] == kFill);
      TLK_FUZZ_CHECK(m_bytes[kGuard + m_size + i] == kFill);
    }
  }

 private:
  static constexpr size_t kGuard = 16;
  static constexpr uint8_t kFill = 0xA5;
  std::vector<uint8_t> m_bytes;
  size_t m_size;
};

void Sampling(TlkHandle h, Input& in) {
  Guarded a(8), b(8);
  // The shift gives sizes of 1, 2, 4 or 8 bytes, so the largest value just fills the 8-byte
  // buffers. A braced list is evaluated from left to right, so the same input rebuilds the same
  // variables.
  TlkScopeVar scope[2] = {{static_cast<uint8_t>(1u << (in.Byte() % 4)), in.U16(), a.data(), 8},
                          {static_cast<uint8_t>(1u << (in.Byte() % 4)), in.U16(), b.data(), 8}};
  // The count is 1 or 2 and so stays within the array.
  if (TlkSetupScope(h, 1 + in.Byte() % 2, scope) >= 0) (void)TlkReadScope(h);
  a.Check();
  b.Check();

  const int instance = in.Byte() % 3;
  TlkOscVar osc[3] = {{in.U32(), static_cast<uint8_t>(1u << (in.Byte() % 4))},
                      {in.U32(), static_cast<uint8_t>(1u << (in.Byte() % 4))},
                      {in.U32(), 8}};
  // 1 to 3, in step with the three entries of osc.
  TlkOscSetup setup{static_cast<uint8_t>(1 + in.Byte() % 3)};
  Guarded sample(in.Byte() % 40);
  if (TlkSetupOscilloscope(h, instance, &setup, osc) >= 0)
    (void)TlkReadOscilloscopeData(h, instance, sample.data(), static_cast<uint32_t>(sample.size()), in.Byte() & 1);
  sample.Check();

  TlkRecorderVar rec[2] = {{in.U32(), in.U32(), static_cast<uint8_t>(1u << (in.Byte() % 4)), in.Byte()},
                           {in.U32(), 0, 2, 0}};
  // The last value is 1 or 2, in step with the two entries of rec; the third runs from 1 to 256
  // and is never 0.
  TlkRecorderSetup rsetup{in.U16(), in.Byte(), static_cast<uint32_t>(1 + in.Byte()), static_cast<uint8_t>(1 + in.Byte() % 2)};
  (void)TlkSetupRecorder(h, 0, &rsetup, rec);
  (void)TlkControlRecorder(h, 0, TLK_RECCTL_START);
  uint8_t state = 0;
  (void)TlkGetRecorderStatus(h, 0, &state);
  Guarded name(in.Byte() % 32 + 1);
  (void)TlkGetRecorderName(h, in.Byte() % 2, reinterpret_cast<char*>(name.data()), static_cast<int>(name.size()));
  name.Check();
  // Zeroed because the result of the next call is ignored and the record is passed on to
  // TlkReadRecorderData even if that call failed.
  TlkRecorderInfo info{};
  (void)TlkGetRecorderInfo(h, 0, &info);
  Guarded data(static_cast<size_t>(in.U16() % 2048));
  (void)TlkReadRecorderData(h, 0, &info, data.data(), static_cast<uint32_t>(data.size()), in.Byte() & 1);
  data.Check();
}

void Streams(TlkHandle h, Input& in) {
  const uint16_t port = in.Byte() % 3;
  // Both sizes run from 16 to 271. Write, read, flush and close are tried only on a pipe that
  // opened.
  if (TlkPipeOpen(h, port, 16 + in.Byte(), 16 + in.Byte()) >= 0) {
    Guarded out(in.Byte());
    uint32_t written = 0;
    (void)TlkPipeWrite(h, port, out.data(), static_cast<uint32_t>(out.size()), 1 + in.Byte() % 4, &written);
    Guarded back(in.Byte());
    // Starts at 0 so that the check against the buffer size also holds when the call fails without
    // storing a count.
    uint32_t read = 0;
    (void)TlkPipeRead(h, port, back.data(), static_cast<uint32_t>(back.size()), 1 + in.Byte() % 4, 0, &read);
    TLK_FUZZ_CHECK(read <= back.size());
    back.Check();
    uint32_t pending = 0;
    (void)TlkPipeFlush(h, port, 0, &pending);
    (void)TlkPipeClose(h, port);
  }
  TlkPipeInfo pipeInfo{};
  (void)TlkGetPipeInfo(h, in.Byte() % 4, in.Byte() % 3, &pipeInfo);
  Guarded pipeName(in.Byte() % 24 + 1);
  (void)TlkGetPipeName(h, 0, 0, reinterpret_cast<char*>(pipeName.data()), static_cast<int>(pipeName.size()));
  pipeName.Check();

  Guarded args(in.Byte() % 8);
  (void)TlkSendAppCmd(h, in.Byte(), static_cast<uint32_t>(args.size()), args.data());
  uint8_t status = 0;
  (void)TlkGetAppCmdStatus(h, &status);
  Guarded reply(in.Byte() % 32);
  (void)TlkGetAppCmdData(h, reply.data(), static_cast<uint16_t>(reply.size()), in.Byte());
  reply.Check();
  (void)TlkCancelAppCmd(h);

  TlkSymbolTableInfo table{};
  (void)TlkGetTargetSideSymbolInfo(h, in.Byte() % 2, &table);
  uint32_t length = 0;
  (void)TlkGetStringLength(h, in.U32(), &length);

  Guarded frame(in.Byte() % 16);
  (void)TlkSendSfioFrame(h, frame.data(), static_cast<int>(frame.size()));
  // Capacity 0 stands for the whole record.
  const int capacity = in.Byte() % 64;
  // For a capacity of 10 the buffer ends 10 bytes into the data member, so a call that writes the
  // whole record regardless runs into the back guard.
  Guarded response(capacity == 0 ? sizeof(TlkSfioResponse)
                                 : offsetof(TlkSfioResponse, data) + static_cast<size_t>(capacity));
  (void)TlkReadSfioResponse(h, reinterpret_cast<TlkSfioResponse*>(response.data()), capacity);
  response.Check();
}

void Access(TlkHandle h, Input& in) {
  uint8_t answer = 0;
  (void)TlkAuthenticate(h, "fuzz", in.Byte(), &answer);
  TlkFlashProgConfig config{};
  config.validMask = TLK_FPCFG_CMDSTATUS | TLK_FPCFG_IOBUFFER | TLK_FPCFG_TIMEOUT;
  config.cmdStatusAddress = in.U16();
  // 1, 2 or 4 bytes.
  config.cmdStatusSize = static_cast<uint16_t>(1u << (in.Byte() % 3));
  config.ioBufferAddress = in.U16();
  config.ioBufferSize = static_cast<uint16_t>(7 + in.Byte());
  config.addr32 = in.Byte() & 1;
  config.timeoutMs = 1;
  if (TlkFlashProgSetup(h, &config) >= 0) {
    Guarded flash(in.Byte());
    TlkFlashProgOp op{in.Byte(), in.U16(), static_cast<uint32_t>(flash.size()), nullptr, flash.data()};
    (void)TlkFlashProgOperation(h, &op);
    flash.Check();
  }
}

}  // namespace

int FuzzServices(const uint8_t* data, size_t size) {
  Input in(data, size);
  TlkHandle h = nullptr;
  if (tlk::SessionTable::Instance().Open(&h, [&](CTlkCom& session) {
        session.Core().AttachTransport(std::make_unique<FuzzedTarget>(in));
        return TLK_S_OK;
      }) != TLK_S_OK) {
    return 0;
  }
  TlkBoardInfo board{};
  (void)TlkDetect(h, &board);
  for (int round = 0; round < 3 && in.Left() > 0; ++round) {
    switch (in.Byte() % 3) {
      case 0: Sampling(h, in); break;
      case 1: Streams(h, in); break;
      default: Access(h, in); break;
    }
  }
  TlkCloseCom(h);
  return 0;
}

#ifdef TLK_FUZZER
TLK_FUZZ_TARGET(FuzzServices)
#endif
