// tlksim: a virtual target board that speaks the firmware side of the
// monitoring protocol, for tests, benchmarks and demos.
//
// A Target is one board: a memory image, named variables whose values move
// with a clock, and a command table that answers request frames in both
// framing generations. It is thread-safe: every public member takes the
// board's lock, so a test may peek and poke memory while a transport thread
// serves a host. PtyTarget and ChannelTarget serve a Target from a background
// thread over a pseudo-terminal or an in-process byte channel.
#ifndef TLKSIM_TLKSIM_H
#define TLKSIM_TLKSIM_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tlksim {

// Configuration flag bits of the board information record.
constexpr uint8_t kCfgBigEndian = 0x01;
constexpr uint8_t kCfgNoSizedRead = 0x02;
constexpr uint8_t kCfgNoSizedWrite = 0x04;
constexpr uint8_t kCfgAddr32 = 0x08;

// Figures the board reports for recorder 0 (recorder query, sub-code 0x82).
struct RecorderLimits {
  uint32_t bufferSize = 4096;
  uint64_t baseTimeNs = 1000;
  uint32_t overheadBytes = 16;
  uint32_t overheadItems = 2;
};

// Everything that describes a board. Plain fields; the defaults are the
// "legacy32" board.
struct BoardConfig {
  std::string preset = "legacy32";
  // 1, 2 or 3: legacy protocol of that version; 4: protocol V4.
  // Legacy version 1 lacks the sized write commands (0xE3-0xE5, 0xF0, 0xF1);
  // versions 1 and 2 lack the 32-bit address forms (0x04-0x06, 0xE0-0xE2).
  uint8_t protocolVersion = 3;
  bool bigEndian = false;
  // Bytes per address unit (legacy addresses count in these units; V4
  // addresses count in bytes whatever this says).
  uint8_t busWidth = 1;
  // Legacy: largest request payload; also the largest read per request.
  uint8_t commandBufferSize = 255;
  // kCfgNoSizedRead | kCfgNoSizedWrite | kCfgAddr32; kCfgBigEndian is added
  // from bigEndian.
  uint8_t configFlags = 0;
  uint8_t infoByte3 = 0;
  uint8_t infoByte4 = 0;
  uint16_t recorderBufferSize = 0;  // legacy board information fields
  uint16_t recorderTimeBase = 0;
  // Byte address of the memory the recorders sample into. Legacy boards:
  // recorderBufferSize bytes. V4 boards: recorderLimits.bufferSize bytes per
  // instance, one after the other, each beginning with the overhead the
  // limits name. A region outside memory leaves that recorder without a
  // buffer (every setup refused).
  uint64_t recorderBufferAddress = 0;
  std::string boardName = "tlk-sim legacy32";  // at most 25 bytes are sent
  // The memory image: memorySize bytes starting at byte address memoryBase.
  uint64_t memoryBase = 0;
  uint32_t memorySize = 0x20000;
  // Byte address of the first named variable (inside the image).
  uint64_t variablesAddress = 0x1000;
  // Variables as 16-bit scaled integers (a small 16-bit board) instead of
  // 32-bit integers and floats.
  bool smallVariables = false;
  // V4 configuration parameters. mtu counts the command byte and the
  // payload of one request, and bounds one response payload.
  uint32_t mtu = 255;                        // "MTU"
  uint8_t f1Extra = 0;                       // "F1" bits beyond bit 0
  std::string versionString = "tlk-sim 1.0"; // "VS"
  std::string description = "virtual target";  // "DS"
  std::string buildDate = "2024-01-01";      // "BD"
  uint64_t baseAddress = 0;                  // "BA": 0 = no relative reads
  uint8_t recorderCount = 0;                 // "RC"
  uint8_t scopeCount = 0;                    // "SC"
  uint8_t pipeCount = 0;                     // "PC"
  RecorderLimits recorderLimits;
  // V4 reads answer with status 0 and exactly the requested bytes (their
  // size is fixed by the request); true answers with status 0x40 and a
  // length byte instead.
  bool v4ReadsWithLength = false;

  // Authentication (V4 boards): the SHA-1 digest of the password, 20 bytes;
  // empty: the board is open. A protected board answers its memory, scope,
  // recorder, pipe, application command and SFIO commands "Authentication
  // is needed" (status 0x91) until the host authenticates.
  std::vector<uint8_t> passwordDigest;
  // What the board answers to the challenge request 0x2C: the algorithm
  // number (0 asks for no proof, 1 is SHA-1) and the challenge's length.
  uint8_t authAlgorithm = 1;
  uint8_t challengeLength = 16;
  // The highest access level the password grants.
  uint8_t maxAccessLevel = 3;

  // The flash programmer: see FlashLayoutOf(). Off unless asked for (on
  // the v4-protected preset), so that hosts that write the memory it uses
  // see plain RAM there.
  bool flashProgrammer = false;
  bool flashBusyForever = false;  // a command never completes
  bool flashBusyAtStart = false;  // busy for 100 ms of board time before the first command
  bool flashLocked = false;       // erase and program answer "access denied"
};

// Where the flash programmer of a board lives. The command/status variable
// (2 bytes) and the I/O buffer are in RAM; the flash is a region of its own
// after RAM, reached only through the programmer, erased to 0xFF.
// Addresses are in the board's address units (bytes on V4 boards).
struct FlashLayout {
  uint64_t cmdStatusAddress = 0;
  uint16_t cmdStatusSize = 2;
  uint64_t ioBufferAddress = 0;
  uint16_t ioBufferSize = 256;
  uint64_t flashAddress = 0;
  uint32_t flashSize = 0;  // bytes
  // The erase unit in bytes, counted from the flash's start: an erase
  // clears every page its range touches, as a flash erases whole sectors.
  uint32_t pageSize = 1024;
  bool addr32 = true;      // false when 16-bit flash addresses reach it all
  // Command values (bits 4-6; bit 3 is the host's 32-bit address flag, bit 7
  // busy). Status after a command: its error code in bits 0-3.
  static constexpr uint8_t kErase = 0x10;
  static constexpr uint8_t kProgram = 0x20;
  static constexpr uint8_t kRead = 0x30;
  static constexpr uint8_t kVerify = 0x40;
  static constexpr uint8_t kErrorFailed = 1;        // program over unerased bytes, verify mismatch
  static constexpr uint8_t kErrorLocked = 2;        // access denied
  static constexpr uint8_t kErrorRange = 3;         // outside the flash, unknown command
  static constexpr uint8_t kErrorMisaligned = 4;    // odd length on a 16-bit flash
  // Busy time per byte of each command, in nanoseconds of board time.
  static constexpr uint64_t kEraseNsPerByte = 200;
  static constexpr uint64_t kProgramNsPerByte = 2000;
  static constexpr uint64_t kReadNsPerByte = 50;
};
FlashLayout FlashLayoutOf(const BoardConfig& config);

// The SHA-1 digest of a password, as BoardConfig::passwordDigest keeps it.
std::vector<uint8_t> PasswordDigest(const std::string& password);

// The named presets: "legacy16", "legacy32" (the default), "v4", "v4-be",
// "v4-protected" (a V4 board whose passwordDigest the caller sets).
// Throws std::invalid_argument on an unknown name.
BoardConfig BoardPreset(const std::string& name);
std::vector<std::string> BoardPresetNames();

// Gives the board `bytes` of memory in place of its preset's. Boards with
// 32-bit addresses take up to 16 MiB, legacy boards without them what their
// 16-bit unit addresses reach (64 Ki units); the image must still hold the
// named variables. Throws std::invalid_argument naming the limits.
void SetBoardMemory(BoardConfig& config, uint64_t bytes);

// The largest memory SetBoardMemory accepts for the board.
uint64_t MaxBoardMemory(const BoardConfig& config);

// Ways to misbehave, for exercising the host's error paths.
struct Faults {
  // Commands answered "Invalid command." (status 0x81) whatever they carry.
  std::set<uint8_t> refused;
  // The harmful faults below apply to replies number skipReplies+1 ...
  // skipReplies+faultyReplies (all later ones when faultyReplies is -1).
  uint64_t skipReplies = 0;
  int64_t faultyReplies = -1;
  std::chrono::milliseconds replyDelay{0};  // answer late (transports only)
  int dropByte = -1;          // drop the reply's wire byte at this index
  bool corruptCheck = false;  // send a wrong check value
  std::vector<uint8_t> garbage;  // sent before every reply frame
  // Echo every received byte at once, as a line that returns what is sent.
  // Not subject to skip/faulty counts.
  bool echo = false;

  // ---- Faults of chosen commands (pipes, application commands, SFIO) ----
  // When not empty, the harmful faults apply only to replies to these
  // commands, and skipReplies/faultyReplies count only those replies.
  std::set<uint8_t> faultCommands;
  bool loseRequest = false;  // the request never arrives: not served, not answered
  bool loseReply = false;    // the request is served, its reply is never sent
  bool shortReply = false;   // the reply's data lose their last byte (V4: with a length byte)
  bool wrongEcho = false;    // a pipe reply echoes the other sequence bit
  bool overAccept = false;   // a pipe reply claims 255 bytes accepted
  // Not subject to skip/faulty counts: every new SFIO frame is answered
  // "busy" and its response comes only after this many busy polls; every
  // new application command reports busy this many status polls longer.
  int busyPolls = 0;

  // Recorder information answers (V4 sub-code 0x83; the legacy buffer query
  // 0xC4/0xC9 for the start index) report these figures instead of the true
  // ones: varCount moved by the delta, the others replaced when not negative.
  // Not subject to skip/faulty counts.
  int recorderVarCountDelta = 0;
  int64_t recorderPointSize = -1;
  int64_t recorderPointCount = -1;
  int64_t recorderStartIndex = -1;
};

enum class VarType : uint8_t { U8, I8, U16, I16, U32, I32, U64, I64, F32, F64 };
const char* VarTypeName(VarType type);
size_t VarTypeSize(VarType type);

struct VariableInfo {
  std::string name;
  uint64_t address = 0;      // in the target's address units
  uint64_t byteAddress = 0;  // address x bus width
  VarType type = VarType::U32;
  bool writable = false;
  std::string description;
};

// The variables a board of this configuration carries, at their addresses.
std::vector<VariableInfo> BoardVariables(const BoardConfig& config);

// The objects of the board's parameter block, as the firmware source under
// sim/firmware/ defines them (a static of the same name may appear once per
// file), at their byte addresses: 0x700 bytes above the signal area, each
// on a 16-byte boundary. Empty when the block does not fit the memory image.
struct FirmwareObject {
  std::string name;
  std::string file;  // "board_vars.c", "board_motor.c"
  uint64_t byteAddress = 0;
  uint32_t size = 0;
};
std::vector<FirmwareObject> FirmwareObjects(const BoardConfig& config);
// The file name of the firmware ELF that describes this board's memory:
// "legacy16.elf", "legacy32.elf" or "v4.elf" (both V4 boards).
std::string FirmwareFileName(const BoardConfig& config);

// One piece of output from the board: bytes to put on the line after
// waiting `delay` (the reply-delay fault).
struct OutputChunk {
  std::vector<uint8_t> bytes;
  std::chrono::milliseconds delay{0};
};

class Target final {
 public:
  // Throws std::invalid_argument when the configuration is unusable (for
  // example a bus width other than 1 or 2, or variables outside memory).
  explicit Target(const BoardConfig& config, const Faults& faults = {});
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  const BoardConfig& config() const { return m_config; }

  void SetFaults(const Faults& faults);
  Faults GetFaults() const;
  void Refuse(uint8_t command, bool refuse = true);

  // Memory by byte address (a legacy unit address times the bus width).
  // Throws std::out_of_range when the range leaves the image.
  std::vector<uint8_t> ReadMemory(uint64_t byteAddress, size_t n);
  void WriteMemory(uint64_t byteAddress, const std::vector<uint8_t>& bytes);

  // Frames answered so far (with any status).
  uint64_t RequestCount() const;

  // The board side of pipe `port` (0 echo, 1 console, 2 counter): the bytes
  // waiting to go to the host, sent or not, until the host acknowledges
  // them. 0 for an unknown port.
  size_t PipeHostQueued(uint16_t port);

  // The flash region (offset 0 is FlashLayout::flashAddress), and whether a
  // host has authenticated since the last challenge.
  std::vector<uint8_t> ReadFlash(size_t offset, size_t n);
  void WriteFlash(size_t offset, const std::vector<uint8_t>& bytes);
  bool Authenticated() const;

  // The clock that moves the signals, in nanoseconds from any origin.
  // Default: the steady clock.
  void SetClock(std::function<uint64_t()> nowNs);
  const std::vector<VariableInfo>& Variables() const { return m_variables; }
  // Current value of a variable; throws std::invalid_argument on an unknown
  // name. Writing is allowed for writable variables only (else
  // std::invalid_argument).
  double ReadVariable(const std::string& name);
  void WriteVariable(const std::string& name, double value);

  // In-process use: feed request bytes, get every byte the board sends in
  // return (echo, garbage, replies; the reply delay is not waited for).
  std::vector<uint8_t> Process(const std::vector<uint8_t>& requestBytes);
  // Transport use: the same, with the delay of each chunk kept.
  std::vector<OutputChunk> Feed(const uint8_t* data, size_t n);
  // A gap on the line: a partial frame is dropped.
  void IdleGap();
  // True while a frame has begun and not ended.
  bool InFrame() const;

  struct Impl;

 private:
  BoardConfig m_config;
  std::vector<VariableInfo> m_variables;
  std::unique_ptr<Impl> m_impl;
};

// A byte pipe between the board and a host. Read and Write are called from
// the serving thread only.
class Transport {
 public:
  virtual ~Transport() = default;
  // Waits up to timeoutMs for input. Returns the number of bytes read, 0 on
  // timeout, -1 when the transport is closed for good.
  virtual long Read(uint8_t* buffer, size_t size, int timeoutMs) = 0;
  // Writes all bytes; false when the transport is closed for good.
  virtual bool Write(const uint8_t* data, size_t size) = 0;
};

struct ServeOptions {
  uint32_t paceBaud = 0;  // 0: no pacing; else ten bit times per byte
  std::chrono::milliseconds idleGap{50};  // drops a partial frame
};

// Serves `target` over `transport` until `stop` is set or the transport
// closes. Waits (reply delay, pacing) end early when `stop` is set.
void Serve(Target& target, Transport& transport, const std::atomic<bool>& stop,
           const ServeOptions& options = {});

// A pseudo-terminal transport. Keeps its own descriptor of the slave side
// open so that the master survives host sessions, and clears the slave's
// exclusive-open flag when a host closes it, so that the next host (not
// privileged) can open it again.
class PtyTransport final : public Transport {
 public:
  PtyTransport();  // throws std::runtime_error when no pty can be made
  ~PtyTransport() override;
  PtyTransport(const PtyTransport&) = delete;
  PtyTransport& operator=(const PtyTransport&) = delete;
  const std::string& DevicePath() const { return m_path; }
  long Read(uint8_t* buffer, size_t size, int timeoutMs) override;
  bool Write(const uint8_t* data, size_t size) override;

 private:
  int m_master = -1;
  int m_slave = -1;
  int m_notify = -1;
  std::string m_path;
};

// A TCP listener on the loopback address that serves one host connection at
// a time. A connection whose first byte is a telnet IAC (0xFF) speaks
// telnet with the COM port control option (RFC 2217): options are answered,
// the line settings the host asks for are confirmed (and reported through
// the speed callback), a break carries no data, and 0xFF in the data is
// doubled; any other connection is raw bytes. A host that goes away leaves
// the listener waiting for the next.
class TcpTransport final : public Transport {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port). Throws std::runtime_error.
  explicit TcpTransport(uint16_t port);
  ~TcpTransport() override;
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;
  uint16_t Port() const { return m_port; }
  long Read(uint8_t* buffer, size_t size, int timeoutMs) override;
  bool Write(const uint8_t* data, size_t size) override;
  // Called with every line speed a telnet host sets.
  std::function<void(uint32_t)> onSpeed;

 private:
  void DropClient();
  bool SendRaw(const uint8_t* data, size_t size);
  // Takes the telnet commands out of `buffer`; returns the data bytes left.
  size_t Untelnet(uint8_t* buffer, size_t n);
  void SubNegotiation();

  int m_listen = -1;
  int m_client = -1;
  uint16_t m_port = 0;
  bool m_first = true;    // no byte of this connection seen yet
  bool m_telnet = false;
  int m_state = 0;        // telnet parser state
  uint8_t m_verb = 0;
  std::vector<uint8_t> m_sub;
};

// An in-process pair of byte queues. Host() is the host's end, used from the
// test thread; Board() is the board's end, used by Serve.
class ByteChannel final {
 public:
  ByteChannel();
  ~ByteChannel();
  ByteChannel(const ByteChannel&) = delete;
  ByteChannel& operator=(const ByteChannel&) = delete;
  Transport& Host();
  Transport& Board();
  void Close();  // both ends read -1 from now on

  struct State;

 private:
  std::shared_ptr<State> m_state;
  std::unique_ptr<Transport> m_host;
  std::unique_ptr<Transport> m_board;
};

// Serves a Target on a new pseudo-terminal from a background thread.
class PtyTarget final {
 public:
  explicit PtyTarget(const BoardConfig& config, const Faults& faults = {},
                     const ServeOptions& options = {});
  ~PtyTarget();  // stops the thread, closes the pty
  PtyTarget(const PtyTarget&) = delete;
  PtyTarget& operator=(const PtyTarget&) = delete;
  const std::string& DevicePath() const { return m_transport.DevicePath(); }
  Target& target() { return m_target; }

 private:
  Target m_target;
  PtyTransport m_transport;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Serves a Target over an in-process ByteChannel from a background thread.
class ChannelTarget final {
 public:
  explicit ChannelTarget(const BoardConfig& config, const Faults& faults = {},
                         const ServeOptions& options = {});
  ~ChannelTarget();
  ChannelTarget(const ChannelTarget&) = delete;
  ChannelTarget& operator=(const ChannelTarget&) = delete;
  Transport& host() { return m_channel.Host(); }
  Target& target() { return m_target; }

 private:
  Target m_target;
  ByteChannel m_channel;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace tlksim

#endif  // TLKSIM_TLKSIM_H
