// CTlkLog: the process-wide communication log. Records (opened and ended
// through CTlkLogger), packet dumps and free text go into one ring buffer of
// characters; finished outermost records are read back line by line. The
// verbosity, the service mask, the stat filter and the text filter decide
// what is retained.
//
// Threads: one object per process, created on first use (the module entry
// point touches it at load) in static storage and never destroyed, so it is
// usable from any static initialiser or destructor. Any thread may call any
// operation. Whether a record, a text or a dump is kept is decided from
// atomics before any lock is taken; texts, dumps, record names and end texts
// (message texts included, which may come from a plug-in) are formatted
// before the lock as well, and the one lock is held only to put finished
// bytes into the ring (with the line heads: indentation and time stamps).
// The depth of the records that are written is shared by the whole process:
// written records of threads that run at the same time nest into each other,
// and a record opened by one thread may be ended by another. A suppressed
// record and everything nested in it belong to the thread that opened it:
// that thread counts them on its own, without the lock, until the record
// ends (ended on another thread, they end that thread's innermost record
// instead); records of other threads are not suppressed by it.
//
// Opening a record from session code:
//   long hr = TLK_E_FAIL;  // read as its low 32 bits when the record ends
//   CTlkLogger log(this, TLK_LOGSVC_READ, TLK_LOGLVL_NORMAL, &hr,
//                  "ReadVar(addr:0x%08llx, size:0x%x)", addr, size);
//   ...
//   return hr;
#ifndef TLK_LOG_TLK_LOG_H
#define TLK_LOG_TLK_LOG_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/clock.h"
#include "platform/thread_annotations.h"
#include "tlkcom.h"

// Bytes of a packet dump that stay secret: `length` bytes from `offset`,
// cut at the end of the dump (kToEnd: up to the end). None by default.
struct DumpSecret {
  static constexpr size_t kToEnd = static_cast<size_t>(-1);
  size_t offset = 0;
  size_t length = 0;
};

class CTlkLog final {
 public:
  // Largest ring buffer, in characters.
  static constexpr uint32_t kMaxCapacity = 0x400000;
  // Size of the buffers that hold one formatted record name or free text.
  static constexpr size_t kFormatBufferSize = 256;

  // The one log of the process.
  static CTlkLog& Instance() {
    CTlkLog* log = s_instance.load(std::memory_order_acquire);
    return log != nullptr ? *log : Create();
  }

  CTlkLog(const CTlkLog&) = delete;
  CTlkLog& operator=(const CTlkLog&) = delete;

  // ---- Writing --------------------------------------------------------

  // Free text of `level`, printf-style; written when logging is active and
  // `level` is not above the verbosity. Text longer than 255 characters is
  // cut. Inside a record it is retained or discarded with the record.
  void LogText(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void LogTextV(int level, const char* format, va_list args);

  // As LogText with a wide format; the result is converted to 8-bit text in
  // the current locale (UTF-8 in the plain C locale); characters that cannot
  // be converted become '?'.
  void LogTextW(int level, const wchar_t* format, ...);
  void LogTextWV(int level, const wchar_t* format, va_list args);

  // A hex dump on a line of its own: `label`, then each byte as "%02X ", or
  // "[no-data]" when `count` is 0 (or `bytes` NULL). The `secret` bytes are
  // written as "xx " each, so that the dump keeps its length and layout but
  // not their values.
  void LogDump(int level, const char* label, const void* bytes, size_t count,
               DumpSecret secret = {});

  // True when the log has a capacity and no suppression opened by the
  // calling thread is in force.
  bool IsLogging();

  // ---- Records --------------------------------------------------------

  // Opens a record of category `service` and `level`; its first line is the
  // formatted `format` (NULL: no text), followed by a blank unless `format`
  // itself ends in white space. A record that is suppressed (logging off,
  // verbosity 0, level above the verbosity, or category not in the service
  // mask; the packet category is always in it) suppresses everything nested
  // in it on its thread and costs no formatting and no lock.
  void BeginRecordV(uint32_t service, int level, const char* format, va_list args);
  // As BeginRecordV with `text` taken as it is, unformatted.
  void BeginRecordText(uint32_t service, int level, const char* text);

  // Ends the innermost record with `result`: "done [OK code=%d]" or
  // "done [ERROR code=0x%08x...]" (at verbosity 3 and above the outermost
  // record also carries the message text, looked up for `session`, which may
  // be NULL). A record ended at depth 0 leaves the depth at 0.
  void EndRecordResult(TlkHandle session, TlkResult result);
  // Ends the innermost record with `text` (may be NULL) and the TLK_LOGSTAT_*
  // bits `stat`; an outermost record whose bits miss the stat filter, or that
  // did not match the text filter, is discarded. A retained outermost record
  // becomes readable, its first line starting with the status stamp "@s"
  // and `stat` in eight hex digits in place of the placeholder.
  void EndRecordText(const char* text, uint32_t stat);

  // ---- Settings and reading -------------------------------------------

  // Drops everything and sets the capacity; returns TLK_S_OK when logging is
  // on afterwards, TLK_E_OUTOFMEMORY for a capacity of 0 or above
  // kMaxCapacity (logging off). The buffer is allocated by the next write; if
  // that allocation fails, logging goes off.
  TlkResult Enable(uint32_t capacity);
  // Clamped to 0..5.
  void SetVerbosity(int level);
  // (mask & ~clear) | set on the low 16 bits only.
  void SetServices(uint32_t clear, uint32_t set);
  void SetStatFilter(uint32_t clear, uint32_t set);
  // Words separated by white space, ',' or ';'; NULL, empty or separators
  // only switch the filter off. At most 2,047 input characters are read.
  void SetTextFilter(const char* words);

  // Copies the next committed line (or piece of a long line) into `buffer`
  // of `size` characters, NUL-terminated; stores the count in `*count` when
  // `count` is not NULL. Returns TLK_S_OK when at least one character was
  // returned, TLK_E_LOG_EMPTY when nothing is readable, TLK_E_INVALIDARG for
  // a NULL buffer or size 0 (nothing written into the buffer, nothing
  // consumed) and TLK_E_BUFFER_TOO_SMALL for a size of 1 while text is
  // readable (nothing consumed).
  TlkResult ReadLine(char* buffer, uint32_t size, uint32_t* count);

  int Verbosity();
  uint32_t ServiceMask();
  uint32_t StatFilter();
  uint32_t Depth();

  // Replaces the clock used for time stamps (NULL restores the platform
  // clock) and returns the previous one. The clock must outlive its use.
  tlk::platform::Clock* SetClock(tlk::platform::Clock* clock);

  // Frees the buffer and switches logging off; called when the library is
  // unloaded. The object stays usable.
  void Shutdown();

 private:
  CTlkLog();
  ~CTlkLog() = default;

  // Constructs the one log on first use (see Instance).
  static CTlkLog& Create();
  static std::atomic<CTlkLog*> s_instance;

  // Verbosity 0 keeps nothing, whatever the level; otherwise a level is kept
  // when it is not above the verbosity.
  bool KeepsLevel(int level) const {
    const int verbosity = m_verbosity.load(std::memory_order_relaxed);
    return verbosity > 0 && level <= verbosity;
  }
  bool IsOn() const { return m_capacity.load(std::memory_order_relaxed) != 0; }
  bool WritesLevel(int level) const { return IsOn() && KeepsLevel(level); }
  bool KeepsRecord(uint32_t service, int level) const;
  // The calling thread's count of records nested in a suppressed record it
  // opened (0: none); a reset of the log clears it.
  uint32_t& ThreadSuppression() const;
  // The work of BeginRecordV and EndRecordResult for a record that is kept,
  // apart from their fast path, which needs no stack frame of this size.
  __attribute__((noinline)) void BeginFormatted(uint32_t service, int level, const char* format,
                                                va_list args);
  __attribute__((noinline)) void EndKept(TlkHandle session, TlkResult result);
  // Opens a record that the settings keep: `name` is its formatted first
  // line (NULL: none), `format` decides the blank behind it.
  void BeginKept(uint32_t service, int level, const char* name, const char* format);
  void BeginLocked(uint32_t service, int level, const char* name, const char* format) TLK_REQUIRES(m_lock);
  // Writes `length` characters under the lock in pieces of at most `piece`
  // (the text filter looks at each piece on its own).
  void WritePieces(const char* text, size_t length, size_t piece) TLK_REQUIRES(m_lock);
  void ResetLocked() TLK_REQUIRES(m_lock);
  bool EnsureBuffer() TLK_REQUIRES(m_lock);
  void Write(const char* text) TLK_REQUIRES(m_lock);
  void WriteLength(const char* text, size_t length) TLK_REQUIRES(m_lock);
  void Store(char c, bool* overflow) TLK_REQUIRES(m_lock);
  // Stores `count` characters as Store would one by one (a byte that looks
  // like the overflow mark becomes '?').
  void StoreRun(const char* text, size_t count, bool* overflow) TLK_REQUIRES(m_lock);
  void WriteLineHead(bool* overflow) TLK_REQUIRES(m_lock);
  // Formats the absolute or relative time stamp into `text` (room for 48
  // characters) and returns its length (0: none).
  size_t FormatStamp(char* text, bool absolute);
  void EndTextLocked(const char* text, uint32_t stat) TLK_REQUIRES(m_lock);
  void WriteStatusStamp(uint32_t stat) TLK_REQUIRES(m_lock);

  // The lock: held only for a copy into the ring, so a thread that finds it
  // taken watches it (without writing to it) for a short while and then
  // yields its processor until it is free. Not re-entrant: no locked step
  // calls out or takes it again.
  class TLK_CAPABILITY("mutex") Lock final {
   public:
    void lock() TLK_ACQUIRE();
    void unlock() TLK_RELEASE() { m_taken.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> m_taken{false};
  };

  alignas(64) Lock m_lock;
  std::atomic<tlk::platform::Clock*> m_clock;
  // The local time for the next absolute stamp, read before the lock; NULL:
  // read it when the stamp is written.
  const tlk::platform::LocalTime* m_stampTime = nullptr;
  std::unique_ptr<char[]> m_buffer TLK_GUARDED_BY(m_lock);
  // Written under the lock; read without it by the decisions of the fast
  // path. On a cache line of their own: the lock's line changes all the time.
  alignas(64) std::atomic<uint32_t> m_capacity{0};
  std::atomic<int> m_verbosity{0};
  std::atomic<uint32_t> m_serviceMask{0xFFFFFFFFu};
  // Counts the resets; a thread's suppression count belongs to one of them.
  std::atomic<uint32_t> m_generation{1};
  alignas(64) std::atomic<uint32_t> m_depth{0};
  uint32_t m_write TLK_GUARDED_BY(m_lock) = 0;
  uint32_t m_read TLK_GUARDED_BY(m_lock) = 0;
  uint32_t m_commit TLK_GUARDED_BY(m_lock) = 0;
  uint32_t m_statFilter TLK_GUARDED_BY(m_lock) = 0xFFFFFFFFu;
  bool m_atLineStart TLK_GUARDED_BY(m_lock) = true;
  bool m_atLineStartAtCommit TLK_GUARDED_BY(m_lock) = true;
  uint32_t m_pendingIndent TLK_GUARDED_BY(m_lock) = 0;  // blanks owed to the next line's first character
  uint32_t m_pendingIndentAtCommit TLK_GUARDED_BY(m_lock) = 0;
  bool m_markerPending TLK_GUARDED_BY(m_lock) = false;
  bool m_filterActive TLK_GUARDED_BY(m_lock) = false;
  bool m_textMatched TLK_GUARDED_BY(m_lock) = false;
  bool m_overflowReported TLK_GUARDED_BY(m_lock) = false;
  uint64_t m_previousStamp = 0;
  uint64_t m_frequency = 0;
  char m_textFilter[2049] TLK_GUARDED_BY(m_lock) = {};
  char m_placeholder[12] TLK_GUARDED_BY(m_lock) = "$$$$$$$$$$$";
};

#endif  // TLK_LOG_TLK_LOG_H
