// CTlkCom: one session, that is one open connection to one target. Its
// address is the handle of the exported functions. The session owns its
// transport, what it learned about the target, the state of every service and
// the session lock.
//
// Threads: every method that talks to the target holds m_lock (re-entrant)
// for its whole run, so one thread's exchanges never interleave with
// another's on the same session; methods that already hold it may call each
// other. Opening runs before the handle is published and closing (the
// destructor) runs after the caller's last use, so neither takes the lock.
// The byte-order converters are atomics because TlkMtoH/TlkHtoM read them
// without the lock while detection may replace them.
#ifndef TLK_SESSION_TLK_COM_H
#define TLK_SESSION_TLK_COM_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "memory/byte_order.h"
#include "tlkcom.h"

class CTlkRS232;

// Packet-exchange feature numbers: the class of service a packet belongs to.
// The serial transport ignores them; a plug-in receives them with every packet.
enum TlkFeature : int {
  TLK_FEATURE_MEMORY = 0,  // memory, target information and detection
  TLK_FEATURE_SCOPE = 1,
  TLK_FEATURE_RECORDER = 2,
  TLK_FEATURE_APPCMD = 3,
  TLK_FEATURE_SFIO = 5,
  TLK_FEATURE_PIPE = 6,
};

// The legacy command that synchronises the line (a break and two 0x55 on a
// serial line); it has no payload and no response.
constexpr uint8_t TLK_CMD_LINE_SYNC = 0xBF;

class CTlkCom final {
 public:
  CTlkCom();
  // Closes the transport (ClosePort), then releases every service's state.
  virtual ~CTlkCom();

  CTlkCom(const CTlkCom&) = delete;
  CTlkCom& operator=(const CTlkCom&) = delete;

  // ---- Opening and closing (tlk_com.cpp) -------------------------------

  // Opens the connection named by `connectString`: a serial connect string,
  // then a plug-in connect string, then the name of a stored connection
  // (followed at most ten levels deep, `depth` counting them). Anything else
  // gives TLK_E_CONNECT_STRING. Does not contact the target.
  TlkResult OpenPort(const wchar_t* connectString, int depth);
  // Opens COM<portIndex + 1> at `speed` bit/s locally (server NULL or empty),
  // or through a remote communication server. `timeouts` NULL means the
  // transport's defaults. On failure the transport stays attached and goes
  // with the session.
  TlkResult OpenComPort(int portIndex, int speed, const wchar_t* server,
                        const COMMTIMEOUTS* timeouts);
  // Closes the transport; idempotent.
  void ClosePort();

  // ---- Packet exchange (packet_exchange.cpp) ---------------------------
  // Callers hold m_lock. `response` may be NULL only with `responseSize` 0
  // (else TLK_E_POINTER, nothing sent). The target's status becomes the
  // result: s when bit 7 is clear, 0x80000000 | s when it is set.

  // One exchange in the legacy protocol.
  TlkResult SendRecvPacket(uint8_t cmd, const void* data, uint16_t len, void* response,
                           uint16_t responseSize, int feature);
  // One exchange in protocol V4. *responseLength (when not NULL) receives the
  // number of payload bytes received, 0 when nothing was received (also on a
  // timeout); it is left alone only in the TLK_E_POINTER case.
  TlkResult SendRecvPacketV4(uint8_t cmd, const void* data, uint16_t len, void* response,
                             uint16_t responseSize, uint16_t* responseLength, int feature);
  // TlkSendRecvPacket: SendRecvPacket under the session lock.
  TlkResult SendRecvPacketLocked(uint8_t cmd, const void* data, uint16_t len, void* response,
                                 uint16_t responseSize, int feature);

  // ---- V4 address form (tlk_com.cpp) -----------------------------------

  // True when the base-relative form of `address` (offset from m_cfgBA,
  // stored in *offset when not NULL) is shorter than the absolute form.
  // False, with *offset untouched, when m_cfgBA is 0.
  bool GetRelativeAddressV4(int64_t* offset, uint64_t address) const;

  // ---- Detection, configuration, recorder limits, memory access --------
  // Declared here, implemented by the memory service in
  // src/session/detection*.cpp, src/sampling/ and src/memory/. That service
  // may add to and adjust the declarations of this block.

  // Detection (src/session/detection*.cpp).
  TlkResult Detect(TlkBoardInfo* out, int lineSync);
  TlkResult LinSyncAndDetect(TlkBoardInfo* out);
  TlkResult EnsureDetected();
  TlkResult EnsureV4();
  TlkResult ReadConfigurationV4();
  // Sends the configuration parameter query for `name` (1 to 126 characters,
  // else TLK_E_INVALIDARG; NULL: TLK_E_POINTER) after clearing `response`;
  // *received (when given) gets the number of bytes the target returned.
  TlkResult QueryConfigParameter(const char* name, void* response, uint16_t responseSize,
                                 uint16_t* received = nullptr);
  TlkResult GetInfo(TlkBoardInfo* out);
  // Raw getters used by detection.
  // Copies at most size - 1 characters and a terminating 0; a longer text is
  // cut, and *cut (when given) tells so.
  TlkResult GetConfigParameterString(const char* name, char* buffer, uint16_t size,
                                     bool* cut = nullptr);
  TlkResult GetConfigParameterU8(const char* name, uint8_t* value);
  TlkResult GetConfigParameterULEB(const char* name, uint64_t* value);
  // The forms behind the exports of the same names (lock, preambles, checks).
  TlkResult GetConfigParameterStringChecked(const char* name, char* buffer, int size);
  TlkResult GetConfigParameterU8Checked(const char* name, uint8_t* value);
  TlkResult GetConfigParameterULEBChecked(const char* name, uint64_t* value);

  // Recorder limits (src/sampling/).
  TlkResult GetRecorderLimitsV4(uint16_t instance, TlkRecorderLimits* limits);
  TlkResult GetRecorderLimitsV4Legacy(uint16_t instance, TlkRecorderLimits* limits);

  // Reads (src/memory/).
  TlkResult ReadDataMem(void* dest, uint64_t address, uint16_t size);
  TlkResult ReadVar(void* dest, uint64_t address, uint16_t size);
  TlkResult ReadVar8(void* dest, uint64_t address);
  TlkResult ReadVar16(void* dest, uint64_t address);
  TlkResult ReadVar32(void* dest, uint64_t address);
  TlkResult ReadDataMemV4(void* dest, uint64_t address, uint16_t size);
  TlkResult ReadVarV4(void* dest, uint64_t address, uint16_t size);
  TlkResult ReadMemoryV4(void* dest, uint64_t address, uint16_t size);

  // Writes (src/memory/).
  TlkResult WriteDataMem(const void* src, uint64_t address, uint16_t size);
  TlkResult WriteDataMemMask(const void* src, const void* mask, uint64_t address, uint16_t size);
  TlkResult WriteVar(const void* src, uint64_t address, uint16_t size);
  TlkResult WriteVarBits(const void* src, const void* mask, uint64_t address, uint16_t size);
  TlkResult WriteVar8(const void* src, uint64_t address);
  TlkResult WriteVar16(const void* src, uint64_t address);
  TlkResult WriteVar32(const void* src, uint64_t address);
  TlkResult WriteVarBits8(const void* src, const void* mask, uint64_t address);
  TlkResult WriteVarBits16(const void* src, const void* mask, uint64_t address);
  TlkResult WriteDataMemV4(const void* src, uint64_t address, uint16_t size);
  TlkResult WriteDataMemMaskV4(const void* src, const void* mask, uint64_t address, uint16_t size);
  TlkResult WriteVarV4(const void* src, uint64_t address, uint16_t size);
  TlkResult WriteVarBitsV4(const void* src, const void* mask, uint64_t address, uint16_t size);
  TlkResult WriteMemoryV4(const void* src, const void* mask, uint64_t address, uint16_t size,
                          bool reverse);

  // Byte order (src/memory/): EnsureDetected, then the converter in place.
  // Run without the session lock.
  TlkResult MtoH(void* buffer, uint16_t size);
  TlkResult HtoM(void* buffer, uint16_t size);

  // ---- Members, in declaration order -----------------------------------
  // Public so that the service units (one per subsystem) reach them; only
  // session code touches them, under m_lock unless stated otherwise.

  // (Plug-in thread slots, m_pluginIsV4 and m_pluginIid come with the
  // plug-in channel.)

  // Serial transport; NULL in a plug-in session and after ClosePort.
  std::unique_ptr<CTlkRS232> m_pSerial;

  // The session lock. Scoped guards only.
  std::recursive_mutex m_lock;

  // What detection learned; protocolVersion 0 means "not detected".
  TlkBoardInfo m_boardInfo{};

  // (Legacy scope and recorder tables come with the scope and recorder.)

  // The target speaks protocol V4; once set it stays set for the session.
  uint32_t m_targetIsV4 = 0;

  // V4 configuration parameters read at detection.
  uint16_t m_cfgMTU = 0;
  uint8_t m_cfgF1 = 0;
  char m_cfgVS[128] = {};
  char m_cfgNM[128] = {};
  char m_cfgDS[128] = {};
  char m_cfgBD[128] = {};
  uint64_t m_cfgBA = 0;  // base of base-relative addresses; 0: none
  uint8_t m_cfgRC = 0;
  uint8_t m_cfgSC = 0;
  uint8_t m_cfgPC = 0;

  // (Recorder and oscilloscope instance lists, the hash object, the flash
  // programmer configuration and the SFIO state come with their services.)

  // One bit per legacy command the target refused as "Invalid command.";
  // such a command is never sent again. Never cleared.
  uint32_t m_legacyCmdMemo = 0;

  // (The pipe table comes with the pipes.)

  // Byte-order converters, target to host and host to target; both always
  // hold the same function. Read without the lock (TlkMtoH/TlkHtoM).
  std::atomic<TlkByteConverter> m_pfnMtoH{&TlkKeepBytes};
  std::atomic<TlkByteConverter> m_pfnHtoM{&TlkKeepBytes};

  // Detection and memory state added by the memory service

  // Set once detection succeeded with a usable board information record;
  // cleared while detection runs. Lets TlkMtoH/TlkHtoM skip the lock.
  std::atomic<bool> m_byteOrderKnown{false};

  // Stores the converter for a big- or little-endian target in both
  // converter members (detection only).
  void SetByteOrder(bool bigEndian);
  // EnsureDetected, then EnsureV4: the preamble of the configuration getters.
  TlkResult CheckConfigParameterAccess();
  // The MTU V4 transfers are cut by: m_cfgMTU, at most 255 on a serial line
  // (a frame's length byte carries no more).
  uint16_t EffectiveMtuV4() const;
  // MtoH/HtoM: detection when needed, then `converter` on the buffer.
  TlkResult ApplyConverter(const std::atomic<TlkByteConverter>& converter, void* buffer,
                           uint16_t size);
  // The preamble of the memory methods: a NULL buffer with a size above 0 is
  // TLK_E_BUFFER_POINTER (nothing sent), else EnsureDetected().
  TlkResult CheckBufferAndDetect(const void* buffer, uint32_t size);
  // The legacy engines, run with the lock held inside the methods' records.
  // A legacy block read with the address checks and the 16-bit/32-bit form
  // choice; all refusals come before traffic.
  TlkResult ReadBlockLegacy(uint8_t* dest, uint64_t address, uint16_t size);
  // One chunk of a legacy block read with its attempts and form fallback.
  TlkResult ReadChunkLegacy(uint8_t* dest, uint64_t unitAddress, uint8_t n, bool addr32);
  // ReadVar8/16/32 with the record name `logName` and size n.
  TlkResult ReadVarSized(const char* logName, void* dest, uint64_t address, uint8_t n);
  // A legacy block write (mask NULL: plain) with the address checks, the
  // 16-bit/32-bit form choice and the memo; all refusals come before traffic.
  TlkResult WriteBlockLegacy(const uint8_t* src, const uint8_t* mask, uint64_t address,
                             uint16_t size);
  // Bytes [from, to) of a block in chunks of at most `limit` with one command.
  TlkResult WriteChunksLegacy(uint8_t cmd, bool addr32, const uint8_t* src, const uint8_t* mask,
                              uint64_t address, uint32_t from, uint32_t to, int32_t limit);
  // The sized variable and bit writes (mask NULL for the plain ones).
  TlkResult WriteVarSized(const char* logName, uint8_t cmd, const void* src, const void* mask,
                          uint64_t address, uint8_t n);
  // The legacy body of WriteVar (mask NULL) and WriteVarBits: the sized write
  // where one serves, else value (and mask) in target order as a block.
  TlkResult WriteVarLegacy(const uint8_t* src, const uint8_t* mask, uint64_t address,
                           uint16_t size);

 private:
  // SendRecvPacket (framing TLK_FRAMING_LEGACY, responseLength NULL) and
  // SendRecvPacketV4 (TLK_FRAMING_V4): one exchange with its log record.
  TlkResult Exchange(uint8_t framing, uint8_t cmd, const void* data, uint16_t len,
                     void* response, uint16_t responseSize, uint16_t* responseLength,
                     int feature);
  // The exchange through the calling thread's plug-in interface; until the
  // plug-in channel exists there is none, and the exchange reports that the
  // port is not opened.
  TlkResult ExchangeThroughPlugin(bool v4, uint8_t cmd, const void* data, uint16_t len,
                                  void* response, uint16_t responseSize,
                                  uint16_t* received, int feature);
};

#endif  // TLK_SESSION_TLK_COM_H
