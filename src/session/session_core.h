// SessionCore: what every service of a session stands on. It owns the
// session lock, the transport, the packet exchange in both framings, target
// detection and the target description that detection learns (board
// information, V4 configuration parameters, byte order), and the record
// frame that every session method runs in.
//
// Contract for services (src/memory/, src/sampling/, ...):
// - A service is an object of its own, constructed with a reference to the
//   core, and owns its state (its legacy command memo bits, instance lists,
//   tables). It never reaches another service; what two services share
//   belongs here.
// - Every method a service exports runs in Run(): the session lock is held
//   for the whole call, one log record frames it, the detection preamble
//   (if asked) runs first, and the body's result is the record's result.
//   Methods called from inside a body are already under the lock and may
//   open records of their own (the lock is re-entrant).
// - SendRecvPacket/SendRecvPacketV4, the detection methods and everything
//   that reads the target description are called with the lock held, that
//   is from inside Run() (or from a method that holds Lock()).
// - A service that moves data through target memory (recorder read-back,
//   flash programmer) uses Memory(), the memory service behind an interface.
// - State that has to be reset when a target is detected anew (instance
//   lists) is reset by the service in its DetectionObserver callback, which
//   runs under the lock at the start of every detection.
// - The byte-order converters are the one exception to the lock: MtoH/HtoM
//   read them as atomics so that a conversion never waits behind a long
//   transfer of another thread.
//
// The core never asks which transport it has: the transport seam
// (transport/transport.h) answers what differs.
#ifndef TLK_SESSION_SESSION_CORE_H
#define TLK_SESSION_SESSION_CORE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "log/tlk_log.h"
#include "platform/thread_annotations.h"
#include "session/byte_order.h"
#include "session/memory_access.h"
#include "tlkcom.h"
#include "transport/transport.h"

namespace tlk {

// Packet-exchange feature numbers (TLK_FEATURE_* of tlkcom.h): the class of
// service a packet belongs to. The serial transport ignores them; a plug-in
// receives them with every packet.

// The legacy command that synchronises the line (a break and two 0x55 on a
// serial line); it has no payload and no response.
constexpr uint8_t TLK_CMD_LINE_SYNC = 0xBF;

// What a record frame checks before its body runs.
enum class Preamble {
  kNone,      // the body does its own checks
  kDetected,  // EnsureDetected()
  kV4,        // EnsureDetected(), then EnsureV4()
};

// V4 configuration parameters read at detection; all 0 on a legacy target.
struct V4Config {
  uint16_t m_cfgMTU = 0;
  uint8_t m_cfgF1 = 0;
  char m_cfgVS[128] = {};
  char m_cfgNM[128] = {};
  char m_cfgDS[128] = {};
  char m_cfgBD[128] = {};
  uint64_t m_cfgBA = 0;  // base of base-relative addresses; 0: none
  uint8_t m_cfgRC = 0;   // recorder instances
  uint8_t m_cfgSC = 0;   // oscilloscope instances
  uint8_t m_cfgPC = 0;   // pipes
};

// A service that keeps state tied to one detection implements this and
// registers with AddDetectionObserver().
class DetectionObserver {
 public:
  // Runs under the session lock when a detection starts.
  virtual void OnDetectionStarted() = 0;

 protected:
  ~DetectionObserver() = default;
};

class SessionCore {
 public:
  // `handle` is the session as the log and the message texts know it.
  explicit SessionCore(TlkHandle handle);
  ~SessionCore();

  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // The session as the log and the message texts know it.
  TlkHandle Handle() const { return m_handle; }

  // ---- Lock, transport ----------------------------------------------------

  // The session lock (re-entrant). Scoped guards only; inside the library
  // prefer LockScope, which takes the lock once however deep calls nest.
  tlk::platform::RecursiveMutex& Lock() TLK_RETURN_CAPABILITY(m_lock) { return m_lock; }

  // Holds the session lock for its scope. A thread that already holds it
  // through a LockScope of this core takes nothing more, so nested session
  // methods cost no repeated acquisition.
  //
  // For the lock analysis a LockScope always holds the lock: a nested one
  // stands for the outer one that really took it. (The analysis cannot
  // follow the lock into the bodies that Run() calls, lambdas of the
  // services: the target description is therefore not marked as guarded;
  // the core's own state and helpers are.)
  class TLK_SCOPED_CAPABILITY LockScope {
   public:
    explicit LockScope(SessionCore& core) TLK_ACQUIRE(core.m_lock) TLK_NO_THREAD_SAFETY_ANALYSIS
        : m_core(core), m_taken(t_held != &core) {
      if (!m_taken) {
        m_refused = t_heldClosed;
        return;
      }
      m_core.m_lock.lock();
      m_refused = m_core.IsClosed();
      m_previous = t_held;
      m_previousClosed = t_heldClosed;
      t_held = &core;
      t_heldClosed = m_refused;
    }
    ~LockScope() TLK_RELEASE() TLK_NO_THREAD_SAFETY_ANALYSIS {
      if (!m_taken) return;
      t_held = m_previous;
      t_heldClosed = m_previousClosed;
      m_core.m_lock.unlock();
    }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

    // The call this scope belongs to took the lock after the session was
    // marked closed: its methods return TLK_E_NOT_OPEN. A call that held the
    // lock before the mark is never refused and runs to its end.
    bool Refused() const { return m_refused; }

   private:
    SessionCore& m_core;
    const bool m_taken;
    bool m_refused = false;
    const SessionCore* m_previous = nullptr;
    bool m_previousClosed = false;
  };

  // ---- Closing ------------------------------------------------------------

  // Marks the session closed (any thread, once its handle is withdrawn):
  // a call that takes the lock after the mark returns TLK_E_NOT_OPEN as
  // soon as it has it, without a record, from Run(), Locked() or a method
  // that checks LockScope::Refused(); so calls that wait for the lock end at
  // once. A call that already held the lock runs on to its end.
  void MarkClosed() { m_closed.store(true); }
  bool IsClosed() const { return m_closed.load(); }

  // Runs `body` under the session lock, or returns TLK_E_NOT_OPEN when the
  // session was marked closed by the time this thread took the lock.
  template <class Body>
  TlkResult Locked(Body&& body) {
    LockScope guard(*this);
    if (guard.Refused()) return TLK_E_NOT_OPEN;
    return body();
  }

  // Takes the transport chosen at open; replaces (and closes) a previous one.
  void AttachTransport(std::unique_ptr<Transport> transport);
  // Closes the transport; idempotent. Called without the lock at close.
  void CloseTransport();
  // The transport, NULL when the session has none (after closing).
  Transport* GetTransport() const { return m_transport.get(); }

  // ---- The record frame ---------------------------------------------------

  // Runs `body` (returning TlkResult) as one session method: the lock for
  // the whole call, one log record of `service` and `level` named by the
  // printf `format` and `args`, `preamble` first; the record's result and
  // the return value are the preamble's failure or the body's result. In a
  // call that took the lock after MarkClosed() it returns TLK_E_NOT_OPEN.
  template <class Body, class... Args>
  TlkResult Run(unsigned long service, int level, Preamble preamble, Body&& body,
                const char* format, Args... args) {
    LockScope guard(*this);
    if (guard.Refused()) return TLK_E_NOT_OPEN;
    long result = TLK_E_FAIL;
    // Every caller names its record with a literal; clang cannot see that
    // through the template and warns when a record has no arguments.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
#endif
    CTlkLogger record(m_handle, service, level, &result, format, args...);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    result = RunPreamble(preamble);
    if (result >= 0) result = body();
    return static_cast<TlkResult>(result);
  }

  // ---- Packet exchange (lock held) ---------------------------------------
  // `response` may be NULL only with `responseSize` 0 (else TLK_E_POINTER,
  // nothing sent). The target's status becomes the result: s when bit 7 is
  // clear, 0x80000000 | s when it is set.

  // One exchange in the legacy protocol.
  TlkResult SendRecvPacket(uint8_t cmd, const void* data, uint16_t len, void* response,
                           uint16_t responseSize, int feature);
  // The same, with *responseLength receiving the number of payload bytes
  // received as SendRecvPacketV4 reports it (a length byte counts), for
  // answers whose size the target decides.
  TlkResult SendRecvPacket(uint8_t cmd, const void* data, uint16_t len, void* response,
                           uint16_t responseSize, uint16_t* responseLength, int feature);
  // One exchange in protocol V4. *responseLength (when not NULL) receives the
  // number of payload bytes received, 0 when nothing was received (also on a
  // timeout); it is left alone only in the TLK_E_POINTER case.
  TlkResult SendRecvPacketV4(uint8_t cmd, const void* data, uint16_t len, void* response,
                             uint16_t responseSize, uint16_t* responseLength, int feature);
  // The same for a request or answer that carries a secret (a challenge, a
  // digest): the log's "Tx:" and "Rx:" dumps show the bytes `secret` names
  // as "xx", the rest of the packet as it is.
  struct SecretDumps {
    DumpSecret request;
    DumpSecret response;
  };
  TlkResult SendRecvPacketV4(uint8_t cmd, const void* data, uint16_t len, void* response,
                             uint16_t responseSize, uint16_t* responseLength, int feature,
                             const SecretDumps& secret);
  // TlkSendRecvPacket: SendRecvPacket under the session lock.
  TlkResult SendRecvPacketLocked(uint8_t cmd, const void* data, uint16_t len, void* response,
                                 uint16_t responseSize, int feature);
  // TlkSendRecvPacketV4: SendRecvPacketV4 under the session lock.
  TlkResult SendRecvPacketV4Locked(uint8_t cmd, const void* data, uint16_t len, void* response,
                                   uint16_t responseSize, uint16_t* responseLength, int feature);

  // ---- Detection (detection.cpp) -----------------------------------------

  // Detects the target anew (lock taken). `lineSync` sends the line
  // synchronisation first.
  TlkResult Detect(TlkBoardInfo* out, int lineSync);
  TlkResult LinSyncAndDetect(TlkBoardInfo* out);
  TlkResult GetInfo(TlkBoardInfo* out);
  // The preambles of the services (lock held): detection on first use, a
  // usable board information record; then a V4 target with a usable MTU.
  TlkResult EnsureDetected();
  TlkResult EnsureV4();
  TlkResult CheckConfigParameterAccess();

  // Sends the configuration parameter query for `name` (1 to 126 characters,
  // else TLK_E_INVALIDARG; NULL: TLK_E_POINTER) after clearing `response`;
  // *received (when given) gets the number of bytes the target returned.
  TlkResult QueryConfigParameter(const char* name, void* response, uint16_t responseSize,
                                 uint16_t* received = nullptr);
  // Raw getters (lock held, no preamble). Copies at most size - 1 characters
  // and a terminating 0; a longer text is cut, and *cut (when given) tells so.
  TlkResult GetConfigParameterString(const char* name, char* buffer, uint16_t size,
                                     bool* cut = nullptr);
  TlkResult GetConfigParameterU8(const char* name, uint8_t* value);
  TlkResult GetConfigParameterULEB(const char* name, uint64_t* value);
  // The forms behind the exports of the same names (lock, preambles, checks).
  TlkResult GetConfigParameterStringChecked(const char* name, char* buffer, int size);
  TlkResult GetConfigParameterU8Checked(const char* name, uint8_t* value);
  TlkResult GetConfigParameterULEBChecked(const char* name, uint64_t* value);

  // The V4 recorder limits query (0x25, sub-code 0x82) for `instance`,
  // without preamble or record: detection asks it, and so does the
  // recorder limits service once its checks passed. Lock held.
  TlkResult QueryRecorderLimitsV4(uint8_t instance, TlkRecorderLimits* limits);

  // Services whose state belongs to one detection register here; the
  // observer must outlive the core's use of it (services are members of the
  // same session and go with it).
  void AddDetectionObserver(DetectionObserver* observer);

  // ---- Memory of the target, for the services built on it -----------------

  // The memory service, registered by the session when it is built.
  void SetMemoryAccess(MemoryAccess* memory) { m_memory = memory; }
  MemoryAccess& Memory() { return *m_memory; }

  // ---- Target description (lock held) ------------------------------------

  // What detection learned; protocolVersion 0 means "not detected".
  const TlkBoardInfo& BoardInfo() const { return m_boardInfo; }
  // The target speaks protocol V4; once set it stays set for the session.
  bool IsV4() const { return m_targetIsV4 != 0; }
  const V4Config& Config() const { return m_config; }
  // The MTU V4 transfers are cut by: the target's MTU, at most what one
  // frame of the transport carries.
  uint16_t EffectiveMtuV4() const;
  // True when the base-relative form of `address` (offset from the base
  // address, stored in *offset when not NULL) is shorter than the absolute
  // form. False, with *offset untouched, when there is no base address.
  bool GetRelativeAddressV4(int64_t* offset, uint64_t address) const;
  // The target refused a base-relative request: use absolute addresses for
  // the rest of the session (until the next detection).
  void DropBaseAddress() { m_config.m_cfgBA = 0; }

  // ---- Byte order ----------------------------------------------------------

  // The converters, target to host and host to target (both always hold
  // the same function). Safe without the lock.
  TlkByteConverter ToHost() const { return m_pfnMtoH.load(); }
  TlkByteConverter ToTarget() const { return m_pfnHtoM.load(); }
  // TlkMtoH / TlkHtoM: detection when needed (under the lock), then the
  // converter on the caller's buffer without the lock.
  TlkResult MtoH(void* buffer, uint16_t size);
  TlkResult HtoM(void* buffer, uint16_t size);

 private:
  TlkResult RunPreamble(Preamble preamble) TLK_REQUIRES(m_lock);
  // SendRecvPacket and SendRecvPacketV4: one exchange with its log record.
  TlkResult Exchange(uint8_t framing, uint8_t cmd, const void* data, uint16_t len,
                     void* response, uint16_t responseSize, uint16_t* responseLength,
                     int feature, const SecretDumps& secret = {});
  // Detect's body: the V4 parameters, else the legacy board information.
  TlkResult DetectTarget(TlkBoardInfo* out, bool lineSync) TLK_REQUIRES(m_lock);
  TlkResult ReadConfigurationV4() TLK_REQUIRES(m_lock);
  void SetByteOrder(bool bigEndian);
  TlkResult ApplyConverter(const std::atomic<TlkByteConverter>& converter, void* buffer,
                           uint16_t size);

  // The core whose lock the calling thread holds through a LockScope.
  static thread_local const SessionCore* t_held;
  // Whether the outermost LockScope of t_held found the session closed.
  static thread_local bool t_heldClosed;

  const TlkHandle m_handle;
  std::atomic<bool> m_closed{false};
  tlk::platform::RecursiveMutex m_lock;
  std::unique_ptr<Transport> m_transport;
  std::vector<DetectionObserver*> m_observers TLK_GUARDED_BY(m_lock);
  MemoryAccess* m_memory = nullptr;

  TlkBoardInfo m_boardInfo{};
  uint32_t m_targetIsV4 = 0;
  V4Config m_config;

  std::atomic<TlkByteConverter> m_pfnMtoH{&TlkKeepBytes};
  std::atomic<TlkByteConverter> m_pfnHtoM{&TlkKeepBytes};
  // Set once detection succeeded with a usable board information record;
  // cleared while detection runs. Lets MtoH/HtoM skip the lock.
  std::atomic<bool> m_byteOrderKnown{false};
};

}  // namespace tlk

#endif  // TLK_SESSION_SESSION_CORE_H
