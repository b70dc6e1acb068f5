// The Target: a Board behind one lock, the frame receiver, the fault
// injector and the signal generator. Every public member takes the lock;
// the command handlers run inside it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "board.h"
#include "firmware_block.h"
#include "streams.h"
#include "tlksim.h"

namespace tlksim {

namespace {

// The default clock. Its zero point is arbitrary, so Impl works with differences from startNs.
uint64_t SteadyNowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

struct Target::Impl {
  explicit Impl(const BoardConfig& config) : board(config), firmware(board) {}

  mutable std::mutex mutex;
  Board board;
  FirmwareBlock firmware;  // after board: built on it
  Faults faults;
  FrameReceiver receiver;
  // Counts the frames that reach Dispatch, those with a bad check included; a request dropped by
  // the loseRequest fault is not counted.
  uint64_t requests = 0;
  uint64_t replies = 0;  // replies counted for the faults
  std::function<uint64_t()> clock = SteadyNowNs;
  // While false, the next MoveSignalsTo takes its time as the new zero. SetClock clears it, as
  // times of two clocks cannot be compared.
  bool started = false;
  uint64_t startNs = 0;
  uint64_t lastNs = 0;
  double phase = 0.0;  // cycles, in [0, 1)
  // Borrowed from the Target's m_variables, and set by its constructor before the first lookup.
  const std::vector<VariableInfo>* variables = nullptr;

  const VariableInfo* FindVariable(const std::string& name) const {
    for (const VariableInfo& v : *variables)
      if (v.name == name) return &v;
    return nullptr;
  }

  double Get(const VariableInfo& v) const { return board.LoadValue(v); }
  void Set(const VariableInfo& v, double value) { board.StoreValue(v, value); }

  // Skips a name the board does not have and ignores the writable flag, which WriteVariable checks
  // for its callers.
  void SetNamed(const char* name, double value) {
    if (const VariableInfo* v = FindVariable(name)) Set(*v, value);
  }
  double GetNamed(const char* name) const {
    const VariableInfo* v = FindVariable(name);
    return v ? Get(*v) : 0.0;
  }

  // The signal variables, found once: the recorder moves them many times
  // per request.
  struct Signals {
    const VariableInfo* counter = nullptr;
    const VariableInfo* uptime = nullptr;
    const VariableInfo* ramp = nullptr;
    const VariableInfo* sine = nullptr;
    const VariableInfo* cosine = nullptr;
    const VariableInfo* square = nullptr;
    const VariableInfo* amplitude = nullptr;
    const VariableInfo* frequency = nullptr;
    const VariableInfo* offset = nullptr;
  } signals;

  // Needs variables to be set first. The pointers lead into that vector, so it must not change
  // afterwards; a signal the board lacks stays null and is passed over by SetIf and GetIf.
  void FindSignals() {
    signals.counter = FindVariable("counter");
    signals.uptime = FindVariable("uptime_us");
    signals.ramp = FindVariable("ramp");
    signals.sine = FindVariable("sine");
    signals.cosine = FindVariable("cosine");
    signals.square = FindVariable("square");
    signals.amplitude = FindVariable("amplitude");
    signals.frequency = FindVariable("frequency");
    signals.offset = FindVariable("offset");
  }

  void SetIf(const VariableInfo* v, double value) {
    if (v) Set(*v, value);
  }
  double GetIf(const VariableInfo* v) const { return v ? Get(*v) : 0.0; }

  // Moves the read-only signals to time `now` (not before the last time).
  void MoveSignalsTo(uint64_t now) {
    if (!started) {
      started = true;
      startNs = lastNs = now;
    }
    // A clock that steps back gives no progress; the plain unsigned difference would wrap to a
    // huge time.
    double dt = now > lastNs ? static_cast<double>(now - lastNs) * 1e-9 : 0.0;
    lastNs = std::max(lastNs, now);
    bool small = board.config().smallVariables;
    // Boards with small variables hold the frequency in hundredths, so a stored 100 means 1.0.
    double frequency = GetIf(signals.frequency) * (small ? 0.01 : 1.0);
    // The host can write the frequency, and one NaN or infinity would make phase NaN for good,
    // since each step builds on the last.
    if (!std::isfinite(frequency)) frequency = 0;
    frequency = std::fmin(std::fmax(frequency, -1e6), 1e6);
    // The phase is summed step by step, not computed from the total time, so a new frequency
    // carries on from the present point without a jump. From 0.9, a step of 0.25 gives 0.15.
    phase = std::fmod(phase + frequency * dt, 1.0);
    // fmod keeps the sign, so a negative frequency can leave -0.25, which becomes 0.75 here.
    if (phase < 0) phase += 1.0;
    double amplitude = GetIf(signals.amplitude);
    double offset = GetIf(signals.offset);
    double elapsed = static_cast<double>(lastNs - startNs);
    const double kTwoPi = 6.283185307179586;
    board.SetElapsedNs(lastNs - startNs);
    // Counts whole milliseconds and wraps like an unsigned integer of 16 or 32 bits: on a small
    // board 70000 ms shows as 4464.
    SetIf(signals.counter, std::fmod(std::floor(elapsed / 1e6), small ? 65536.0 : 4294967296.0));
    SetIf(signals.uptime, std::floor(elapsed / 1e3));
    SetIf(signals.ramp, offset + amplitude * phase);
    SetIf(signals.sine, offset + amplitude * std::sin(kTwoPi * phase));
    SetIf(signals.cosine, offset + amplitude * std::cos(kTwoPi * phase));
    SetIf(signals.square, offset + (phase < 0.5 ? amplitude : -amplitude));
    firmware.Update(dt, phase, amplitude, offset);
  }

  // Brings the board to the clock's present time: the recorders take the
  // samples due until then, each at its own instant, then the signals move
  // to now.
  void Update() {
    // The clock is read once, so the recorders and the final move agree on the present.
    uint64_t now = clock();
    // Must come before the move to now, because MoveSignalsTo does not go back and late samples
    // would all see the present values. Before the first move there is no time base to sample
    // against.
    if (started) RunRecorders(board, now, [this](uint64_t t) { MoveSignalsTo(t); });
    MoveSignalsTo(now);
    // Takes lastNs rather than now, so the time StartRecorder uses does not step back with the
    // clock.
    board.sampling().nowNs = lastNs;
  }

  // The board holds its own copy of these overrides, so this must follow each change of the
  // recorder faults.
  void ApplySamplingFaults() {
    RecorderInfoFault& f = board.sampling().infoFault;
    f.varCountDelta = faults.recorderVarCountDelta;
    f.pointSize = faults.recorderPointSize;
    f.pointCount = faults.recorderPointCount;
    f.startIndex = faults.recorderStartIndex;
  }

  // Whether the faults harm the reply to this request; counts it.
  bool NextHarmed(uint8_t command) {
    // Commands outside the filter are not counted either, so skipReplies and faultyReplies refer
    // to matching requests alone.
    if (!faults.faultCommands.empty() && !faults.faultCommands.count(command)) return false;
    uint64_t index = replies++;
    // With skipReplies 2 and faultyReplies 3, the requests with index 2, 3 and 4 are harmed. A
    // negative faultyReplies sets no end.
    return index >= faults.skipReplies &&
           (faults.faultyReplies < 0 || index - faults.skipReplies < static_cast<uint64_t>(faults.faultyReplies));
  }

  Reply Dispatch(const FrameReceiver::Frame& frame, Generation* generation, bool harmed) {
    const BoardConfig& c = board.config();
    Generation native = c.protocolVersion >= 4 ? Generation::V4 : Generation::Legacy;
    Generation other = native == Generation::V4 ? Generation::Legacy : Generation::V4;
    // The receiver judges each frame by both check methods, and the one that passes tells the
    // generation. If both pass, the board's native one wins.
    bool nativeOk = native == Generation::V4 ? frame.crcOk : frame.sumOk;
    bool otherOk = native == Generation::V4 ? frame.sumOk : frame.crcOk;
    *generation = native;
    ++requests;
    // The generation stays native here, so the error goes out in the form the board's own hosts
    // expect.
    if (!nativeOk && !otherOk) return Reply::Error(status::kChecksum);
    if (!nativeOk) *generation = other;
    if (faults.refused.count(frame.command)) return Reply::Error(status::kInvalidCommand);
    const Handler* handler = Commands().Find(c, *generation, frame.command);
    if (!handler) return Reply::Error(status::kInvalidCommand);
    // The limit follows the board, not the frame: a V4 board with an MTU of 64 takes 63 payload
    // bytes, even in a request of the other generation.
    size_t limit = native == Generation::V4 ? (c.mtu > 0 ? c.mtu - 1 : 0) : c.commandBufferSize;
    if (frame.payload.size() > limit) return Reply::Error(status::kTooLong);
    // Requests refused above leave the board's time alone. From here on the handler must see
    // signals and recorders at the present instant.
    Update();
    PollFlash(board);
    Request request{*generation, frame.command, frame.payload};
    // Checked after the lookup and the length, so an unknown or overlong request gets its own
    // error even when access is locked.
    if (!AccessAllows(board, request)) return Reply::Error(AuthenticationNeededStatus());
    // The board borrows the faults for this one handler call. They are taken back below, because
    // harmed belongs to this request alone.
    board.SetFaults(&faults, harmed);
    Reply reply = (*handler)(board, request);
    board.SetFaults(nullptr, false);
    // A command written into the flash programmer's variable starts now.
    PollFlash(board);
    return reply;
  }

  OutputChunk Encode(Generation generation, Reply reply, bool harmed) {
    OutputChunk chunk;
    // An empty reply has no byte to lose and passes unchanged.
    if (harmed && faults.shortReply && !reply.data.empty()) {
      reply.data.pop_back();
      // A V4 host then sees the short length, not a reply cut in the wire.
      if (generation == Generation::V4) reply.withLength = true;
    }
    std::vector<uint8_t> frame =
        EncodeReply(generation, reply.status, reply.data, reply.withLength, harmed && faults.corruptCheck ? 0x5A : 0);
    if (harmed) {
      // The garbage goes out ahead of the frame, and the delay holds back both.
      chunk.bytes = faults.garbage;
      chunk.delay = faults.replyDelay;
      // The position counts from the start of the frame, not of the garbage; a negative one or one
      // past the end drops nothing.
      if (faults.dropByte >= 0 && static_cast<size_t>(faults.dropByte) < frame.size())
        frame.erase(frame.begin() + faults.dropByte);
    }
    chunk.bytes.insert(chunk.bytes.end(), frame.begin(), frame.end());
    return chunk;
  }
};

Target::Target(const BoardConfig& config, const Faults& faults) : m_config(config) {
  // The configuration is checked before Impl exists, since the board is built from it.
  if (m_config.busWidth != 1 && m_config.busWidth != 2)
    throw std::invalid_argument("bus width must be 1 or 2");
  if (m_config.protocolVersion < 1 || m_config.protocolVersion > 4)
    throw std::invalid_argument("protocol version must be 1, 2, 3 or 4");
  if (m_config.memoryBase % m_config.busWidth != 0)
    throw std::invalid_argument("memory base must be a whole address unit");
  if (m_config.protocolVersion == 4 && (m_config.mtu < 4 || m_config.mtu > 65535))
    throw std::invalid_argument("MTU must be 4 to 65535");
  m_variables = BoardVariables(m_config);
  m_impl = std::make_unique<Impl>(m_config);
  m_impl->faults = faults;
  m_impl->ApplySamplingFaults();
  m_impl->variables = &m_variables;
  m_impl->FindSignals();
  // Must come before the first store: SetNamed and Update below write to these addresses.
  for (const VariableInfo& v : m_variables)
    if (!m_impl->board.Contains(v.byteAddress, VarTypeSize(v.type)))
      throw std::invalid_argument("variable " + v.name + " lies outside memory");
  // The starting values fit the variable type: small boards get an amplitude of 1000 and a
  // frequency of 100, which MoveSignalsTo reads as 1.0.
  m_impl->SetNamed("amplitude", m_config.smallVariables ? 1000 : 1.0);
  m_impl->SetNamed("frequency", m_config.smallVariables ? 100 : 1.0);
  // The board's time starts when it is made, so a host that connects later
  // sees the counter and the signals already running.
  m_impl->Update();
}

// Defined here because destroying the unique_ptr needs the complete Impl type.
Target::~Target() = default;

void Target::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->faults = faults;
  m_impl->ApplySamplingFaults();
  // Starts the count afresh, so skipReplies applies from the next matching request. Refuse leaves
  // the count running.
  m_impl->replies = 0;
}

Faults Target::GetFaults() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->faults;
}

void Target::Refuse(uint8_t command, bool refuse) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  if (refuse)
    m_impl->faults.refused.insert(command);
  else
    m_impl->faults.refused.erase(command);
}

std::vector<uint8_t> Target::ReadMemory(uint64_t byteAddress, size_t n) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  // The range is tested before the board is moved, so a failed read changes nothing.
  if (!m_impl->board.Contains(byteAddress, n)) throw std::out_of_range("read outside the memory image");
  m_impl->Update();
  const uint8_t* p = m_impl->board.At(byteAddress);
  return std::vector<uint8_t>(p, p + n);
}

void Target::WriteMemory(uint64_t byteAddress, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  if (!m_impl->board.Contains(byteAddress, bytes.size())) throw std::out_of_range("write outside the memory image");
  std::copy(bytes.begin(), bytes.end(), m_impl->board.At(byteAddress));
}

size_t Target::PipeHostQueued(uint16_t port) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  // The qualifier is needed: the bare name would find this member instead of the free function.
  return tlksim::PipeHostQueued(m_impl->board, port);
}

std::vector<uint8_t> Target::ReadFlash(size_t offset, size_t n) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  PollFlash(m_impl->board);
  const std::vector<uint8_t>& flash = m_impl->board.flash().flash;
  // Comparing n with the room left avoids adding offset and n, a sum that could wrap and pass.
  // WriteFlash tests its range the same way.
  if (offset > flash.size() || n > flash.size() - offset) throw std::out_of_range("outside the flash");
  return std::vector<uint8_t>(flash.begin() + offset, flash.begin() + offset + n);
}

void Target::WriteFlash(size_t offset, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  PollFlash(m_impl->board);
  std::vector<uint8_t>& flash = m_impl->board.flash().flash;
  if (offset > flash.size() || bytes.size() > flash.size() - offset) throw std::out_of_range("outside the flash");
  std::copy(bytes.begin(), bytes.end(), flash.begin() + offset);
}

bool Target::Authenticated() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->board.access().authenticated;
}

uint64_t Target::RequestCount() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->requests;
}

void Target::SetClock(std::function<uint64_t()> nowNs) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  // An empty function brings back the steady clock.
  m_impl->clock = nowNs ? std::move(nowNs) : std::function<uint64_t()>(SteadyNowNs);
  m_impl->started = false;
  m_impl->phase = 0.0;
  // Running recorders hold a next sample time of the old clock, which means nothing on the new
  // one. Finished captures stay.
  StopAllRecorders(m_impl->board);
}

double Target::ReadVariable(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  const VariableInfo* v = m_impl->FindVariable(name);
  if (!v) throw std::invalid_argument("unknown variable: " + name);
  // Brings the signals up to date first, so two reads of a moving signal can differ without any
  // request between them.
  m_impl->Update();
  return m_impl->Get(*v);
}

void Target::WriteVariable(const std::string& name, double value) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  const VariableInfo* v = m_impl->FindVariable(name);
  if (!v) throw std::invalid_argument("unknown variable: " + name);
  if (!v->writable) throw std::invalid_argument("variable is read-only: " + name);
  m_impl->Update();  // the old parameters hold up to now
  m_impl->Set(*v, value);
}

std::vector<OutputChunk> Target::Feed(const uint8_t* data, size_t n) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  std::vector<OutputChunk> out;
  // The echo of the raw input goes ahead of the replies, as on a line where the host hears its own
  // bytes.
  if (m_impl->faults.echo && n > 0) out.push_back(OutputChunk{std::vector<uint8_t>(data, data + n), {}});
  FrameReceiver::Frame frame;
  for (size_t i = 0; i < n; ++i) {
    // The receiver keeps a partial frame between calls, so a request may arrive in pieces, and one
    // call may complete several.
    if (!m_impl->receiver.Push(data[i], &frame)) continue;
    Generation generation = Generation::Legacy;
    // Called once per frame, before anything can skip it, since the call itself advances the fault
    // count.
    bool harmed = m_impl->NextHarmed(frame.command);
    // The board does not see this request: no handler runs and RequestCount stays the same.
    if (harmed && m_impl->faults.loseRequest) continue;
    Reply reply = m_impl->Dispatch(frame, &generation, harmed);
    // Here the handler has already run and its effects stay, so a host that repeats the request
    // meets a changed board.
    if (harmed && m_impl->faults.loseReply) continue;
    out.push_back(m_impl->Encode(generation, std::move(reply), harmed));
  }
  return out;
}

// Joins the chunks and drops their delays. It takes no lock itself, because Feed does and the
// mutex cannot be locked twice by one thread.
std::vector<uint8_t> Target::Process(const std::vector<uint8_t>& requestBytes) {
  std::vector<uint8_t> bytes;
  for (const OutputChunk& chunk : Feed(requestBytes.data(), requestBytes.size()))
    bytes.insert(bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
  return bytes;
}

void Target::IdleGap() {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  // Drops a half-received frame, so the next byte starts a new one. Serve calls this after a long
  // enough silence while InFrame holds.
  m_impl->receiver.Reset();
}

bool Target::InFrame() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->receiver.InFrame();
}

}  // namespace tlksim
