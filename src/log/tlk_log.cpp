// The communication log: one ring buffer of characters with a write, a read
// and a commit position. Writers append under the lock; the reader hands out
// only text before the commit position, which moves when an outermost record
// ends. When the writer catches up with unread text, the oldest text is lost
// and the reader is told once with an overflow line.
//
// Threads: the settings that decide what is kept are atomics, read without
// the lock; everything is formatted into buffers on the caller's stack before
// the lock is taken; m_lock (held only by the steps that end in *Locked or
// write, never re-entered) guards the
// ring, its positions and the record state while finished bytes go in.
#include "log/tlk_log.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "log/record_format.h"
#include "log/relative_stamp.h"
#include "platform/text_code_page.h"
#include "resources/message_text.h"

namespace {

// How often a thread tries the lock before it sleeps on it.
constexpr int kLockSpins = 100;

// Marks the read position after the writer overran unread text.
constexpr char kOverflowMark = '\x01';
constexpr char kOverflowLine[] = "[LOG BUFFER OVERFLOW]\n";
// The packet category is retained whatever the service mask says.
constexpr uint32_t kAlwaysRetained = TLK_LOGSVC_PACKET;
constexpr uint32_t kMaxIndent = 255;
constexpr int kMaxVerbosity = TLK_LOGLVL_DUMP;
// The whole end line of a failing record, message text included, stays
// within this many characters.
constexpr size_t kMaxEndLine = 254;
constexpr size_t kMaxFilterInput = 2047;
// Room for one time stamp.
constexpr size_t kStampSize = 48;

// Hex dumps go into the ring in pieces of this many characters, as they
// always have (the text filter looks at each piece on its own).
constexpr size_t kDumpPiece = 3 * 64;
// Dumps of up to this many bytes are formatted on the stack.
constexpr size_t kStackDumpBytes = 512;

// The calling thread's suppressed records: how many are open, counted for
// one generation of the log (a reset starts a new one and so clears them).
struct ThreadSuppression {
  uint32_t generation = 0;
  uint32_t count = 0;
};
// Initial-exec: one load from the thread pointer, no call, also in the
// shared library (eight bytes of the static TLS reserve).
__attribute__((tls_model("initial-exec"))) thread_local ThreadSuppression t_suppression;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Constant-initialised (null until the first use), so it is valid before any
// dynamic initialiser runs.
std::atomic<CTlkLog*> CTlkLog::s_instance{nullptr};

CTlkLog& CTlkLog::Create() {
  // Static storage, constructed on first use and never destroyed: usable from
  // every static initialiser and destructor, whatever the order.
  alignas(CTlkLog) static unsigned char storage[sizeof(CTlkLog)];
  static CTlkLog* const instance = new (storage) CTlkLog();
  s_instance.store(instance, std::memory_order_release);
  return *instance;
}

void CTlkLog::Lock::lock() {
  for (int spins = 0;; ++spins) {
    if (!m_taken.load(std::memory_order_relaxed) && !m_taken.exchange(true, std::memory_order_acquire)) {
      return;
    }
    if (spins < kLockSpins) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

CTlkLog::CTlkLog() : m_clock(&tlk::platform::Clock::Default()) {
  m_frequency = m_clock.load(std::memory_order_relaxed)->HighResFrequency();
}

// ---- Settings -------------------------------------------------------------

TlkResult CTlkLog::Enable(uint32_t capacity) {
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  m_buffer.reset();
  m_capacity.store(0, std::memory_order_relaxed);
  ResetLocked();
  if (capacity <= kMaxCapacity) {
    m_capacity.store(capacity, std::memory_order_relaxed);
  }
  return capacity != 0 && capacity <= kMaxCapacity ? TLK_S_OK : TLK_E_OUTOFMEMORY;
}

void CTlkLog::Shutdown() {
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  m_buffer.reset();
  m_capacity.store(0, std::memory_order_relaxed);
  ResetLocked();
}

void CTlkLog::ResetLocked() {
  m_write = 0;
  m_read = 0;
  m_commit = 0;
  m_depth.store(0, std::memory_order_relaxed);
  m_generation.fetch_add(1, std::memory_order_relaxed);
  m_atLineStart = true;
  m_atLineStartAtCommit = true;
  m_pendingIndent = 0;
  m_pendingIndentAtCommit = 0;
  m_overflowReported = false;
  m_previousStamp = 0;
  m_markerPending = false;
}

void CTlkLog::SetVerbosity(int level) {
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  m_verbosity.store(level < 0 ? 0 : (level > kMaxVerbosity ? kMaxVerbosity : level),
                    std::memory_order_relaxed);
}

void CTlkLog::SetServices(uint32_t clear, uint32_t set) {
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  const uint32_t mask = m_serviceMask.load(std::memory_order_relaxed);
  m_serviceMask.store((mask & ~(clear & 0xFFFFu)) | (set & 0xFFFFu), std::memory_order_relaxed);
}

void CTlkLog::SetStatFilter(uint32_t clear, uint32_t set) {
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  m_statFilter = (m_statFilter & ~(clear & 0xFFFFu)) | (set & 0xFFFFu);
}

void CTlkLog::SetTextFilter(const char* words) {
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  // The list holds each word followed by a NUL and ends with an empty word;
  // 2,047 input characters need at most 2,049 places.
  m_filterActive = false;
  size_t out = 0;
  bool inWord = false;
  for (size_t i = 0; words != nullptr && i < kMaxFilterInput && words[i] != '\0'; ++i) {
    char c = words[i];
    if (IsBlank(c) || c == ',' || c == ';') {
      if (inWord) {
        m_textFilter[out++] = '\0';
        inWord = false;
      }
    } else {
      m_textFilter[out++] = c;
      inWord = true;
      m_filterActive = true;
    }
  }
  if (inWord) {
    m_textFilter[out++] = '\0';
  }
  m_textFilter[out] = '\0';
}

int CTlkLog::Verbosity() { return m_verbosity.load(std::memory_order_relaxed); }

uint32_t CTlkLog::ServiceMask() { return m_serviceMask.load(std::memory_order_relaxed); }

uint32_t CTlkLog::StatFilter() {
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  return m_statFilter;
}

uint32_t CTlkLog::Depth() { return m_depth.load(std::memory_order_relaxed); }

tlk::platform::Clock* CTlkLog::SetClock(tlk::platform::Clock* clock) {
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  tlk::platform::Clock* next = clock != nullptr ? clock : &tlk::platform::Clock::Default();
  tlk::platform::Clock* previous = m_clock.exchange(next, std::memory_order_relaxed);
  m_frequency = next->HighResFrequency();
  m_previousStamp = 0;
  return previous;
}

bool CTlkLog::IsLogging() { return IsOn() && ThreadSuppression() == 0; }

uint32_t& CTlkLog::ThreadSuppression() const {
  ::ThreadSuppression& mine = t_suppression;
  const uint32_t generation = m_generation.load(std::memory_order_relaxed);
  if (mine.generation != generation) {
    mine.generation = generation;
    mine.count = 0;
  }
  return mine.count;
}

bool CTlkLog::KeepsRecord(uint32_t service, int level) const {
  return WritesLevel(level) &&
         (service & (m_serviceMask.load(std::memory_order_relaxed) | kAlwaysRetained)) != 0;
}

// ---- Writing --------------------------------------------------------------

bool CTlkLog::EnsureBuffer() {
  if (m_buffer) {
    return true;
  }
  m_buffer.reset(new (std::nothrow) char[m_capacity.load(std::memory_order_relaxed) + 1]());
  if (!m_buffer) {
    // Without a buffer there is no log; the caller carries on unharmed.
    m_capacity.store(0, std::memory_order_relaxed);
    ResetLocked();
    return false;
  }
  return true;
}

void CTlkLog::Store(char c, bool* overflow) {
  m_buffer[m_write] = c;
  if (++m_write >= m_capacity.load(std::memory_order_relaxed)) {
    m_write = 0;
  }
  if (m_write == m_read) {
    *overflow = true;
  }
}

void CTlkLog::StoreRun(const char* text, size_t count, bool* overflow) {
  const uint32_t capacity = m_capacity.load(std::memory_order_relaxed);
  // Storing moves the write position through the next `count` places; the
  // writer overruns unread text when one of them is the read position.
  const size_t distance = (m_read + capacity - m_write) % capacity;
  if (distance == 0 ? count >= capacity : distance <= count) {
    *overflow = true;
  }
  while (count > 0) {
    const size_t piece = count < capacity - m_write ? count : capacity - m_write;
    char* out = m_buffer.get() + m_write;
    std::memcpy(out, text, piece);
    // The reader would take this byte for the overflow mark.
    for (void* mark = std::memchr(out, kOverflowMark, piece); mark != nullptr;
         mark = std::memchr(mark, kOverflowMark, piece - static_cast<size_t>(static_cast<char*>(mark) - out))) {
      *static_cast<char*>(mark) = '?';
    }
    m_write += static_cast<uint32_t>(piece);
    if (m_write >= capacity) {
      m_write = 0;
    }
    text += piece;
    count -= piece;
  }
}

size_t CTlkLog::FormatStamp(char* text, bool absolute) {
  tlk::platform::Clock* clock = m_clock.load(std::memory_order_relaxed);
  uint64_t now = clock->HighResCounter();
  size_t length = 0;
  if (absolute) {
    // "[%02u:%02u:%02u.%03u] "
    const tlk::platform::LocalTime t = m_stampTime != nullptr ? *m_stampTime : clock->Now();
    if (t.hour < 100 && t.minute < 100 && t.second < 100 && t.millisecond < 1000) {
      const unsigned parts[] = {t.hour, t.minute, t.second};
      text[length++] = '[';
      for (unsigned part : parts) {
        text[length++] = static_cast<char>('0' + part / 10);
        text[length++] = static_cast<char>('0' + part % 10);
        text[length++] = ':';
      }
      text[length - 1] = '.';
      text[length++] = static_cast<char>('0' + t.millisecond / 100);
      text[length++] = static_cast<char>('0' + t.millisecond / 10 % 10);
      text[length++] = static_cast<char>('0' + t.millisecond % 10);
      text[length++] = ']';
      text[length++] = ' ';
    } else {
      length = static_cast<size_t>(std::snprintf(text, kStampSize, "[%02u:%02u:%02u.%03u] ", t.hour, t.minute,
                                                 t.second, t.millisecond));
    }
  } else if (now != 0 && m_previousStamp != 0 && m_frequency != 0) {
    length = tlk::log::FormatRelativeStamp(static_cast<uint64_t>(now - m_previousStamp), m_frequency, text,
                                 kStampSize);
  }
  m_previousStamp = now;
  return length < kStampSize ? length : kStampSize - 1;
}

void CTlkLog::WriteLineHead(bool* overflow) {
  // Indentation, placeholder and time stamp go in as one run.
  char head[kMaxIndent + sizeof m_placeholder + kStampSize];
  size_t length = m_pendingIndent;
  std::memset(head, ' ', length);
  m_pendingIndent = 0;
  bool stamps = m_verbosity.load(std::memory_order_relaxed) >= kMaxVerbosity;
  if (m_markerPending) {
    m_markerPending = false;
    const size_t marker = std::strlen(m_placeholder);
    std::memcpy(head + length, m_placeholder, marker);
    length += marker;
    if (stamps) {
      length += FormatStamp(head + length, true);
    }
  } else if (stamps) {
    length += FormatStamp(head + length, false);
  }
  if (length != 0) {
    StoreRun(head, length, overflow);
  }
}

void CTlkLog::Write(const char* text) {
  if (text != nullptr) {
    WriteLength(text, std::strlen(text));
  }
}

void CTlkLog::WriteLength(const char* text, size_t length) {
  if (!IsOn() || text == nullptr || !EnsureBuffer()) {
    return;
  }
  const uint32_t capacity = m_capacity.load(std::memory_order_relaxed);
  if (m_filterActive && !m_textMatched) {
    std::string_view haystack(text, length);
    for (const char* word = m_textFilter; *word != '\0'; word += std::strlen(word) + 1) {
      if (haystack.find(word) != std::string_view::npos) {
        m_textMatched = true;
        break;
      }
    }
  }
  bool overflow = false;
  for (size_t i = 0; i < length;) {
    if (m_atLineStart) {
      if (text[i] == '\n') {
        ++i;
        continue;  // consecutive line feeds make one line break
      }
      m_atLineStart = false;
      WriteLineHead(&overflow);
    }
    // The rest of the line, its line feed included, goes in as one run.
    const void* feed = std::memchr(text + i, '\n', length - i);
    const size_t run = feed != nullptr ? static_cast<size_t>(static_cast<const char*>(feed) - text) + 1 - i
                                       : length - i;
    StoreRun(text + i, run, &overflow);
    i += run;
    if (feed != nullptr) {
      // The indentation of the depth at the line feed is written with the
      // next line's first character, so that no line ends in bare blanks.
      const uint32_t depth = m_depth.load(std::memory_order_relaxed);
      m_pendingIndent = depth > kMaxIndent / 2 ? kMaxIndent : 2 * depth;
      m_atLineStart = true;
    }
  }
  if (overflow) {
    m_read = m_write + 1;
    if (m_read >= capacity) {
      m_read = 0;
    }
    m_buffer[m_read] = kOverflowMark;
  }
}

void CTlkLog::WritePieces(const char* text, size_t length, size_t piece) {
  for (size_t at = 0; at < length; at += piece) {
    WriteLength(text + at, length - at < piece ? length - at : piece);
  }
}

void CTlkLog::LogText(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogTextV(level, format, args);
  va_end(args);
}

void CTlkLog::LogTextV(int level, const char* format, va_list args) {
  if (format == nullptr || ThreadSuppression() != 0 || !WritesLevel(level)) {
    return;
  }
  char text[kFormatBufferSize];
  tlk::log::FormatText(text, sizeof text, format, args);
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  if (WritesLevel(level)) {
    Write(text);
  }
}

void CTlkLog::LogTextW(int level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  LogTextWV(level, format, args);
  va_end(args);
}

void CTlkLog::LogTextWV(int level, const wchar_t* format, va_list args) {
  if (format == nullptr || ThreadSuppression() != 0 || !WritesLevel(level)) {
    return;
  }
  wchar_t wide[kFormatBufferSize];
  wide[0] = L'\0';
  // On text longer than the buffer vswprintf reports failure after storing
  // the part that fits; the explicit terminator keeps that part either way.
  va_list copy;
  va_copy(copy, args);
  std::vswprintf(wide, kFormatBufferSize, format, copy);
  va_end(copy);
  wide[kFormatBufferSize - 1] = L'\0';
  char text[kFormatBufferSize];
  tlk::platform::WideTo8Bit(wide, text, sizeof text);
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  if (WritesLevel(level)) {
    Write(text);
  }
}

void CTlkLog::LogDump(int level, const char* label, const void* bytes, size_t count,
                      DumpSecret secret) {
  if (ThreadSuppression() != 0 || !WritesLevel(level)) {
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  const bool empty = bytes == nullptr || count == 0;
  char onStack[3 * kStackDumpBytes];
  std::string onHeap;
  char* hex = onStack;
  if (!empty && count > kStackDumpBytes) {
    try {
      onHeap.resize(3 * count);
    } catch (...) {
      return;  // no room to format it: the dump is left out
    }
    hex = onHeap.data();
  }
  size_t used = 0;
  if (!empty) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    const size_t secretEnd = secret.offset + std::min(secret.length, count - std::min(secret.offset, count));
    for (size_t i = 0; i < count; ++i) {
      const bool hidden = i >= secret.offset && i < secretEnd;
      hex[used++] = hidden ? 'x' : kHex[p[i] >> 4];
      hex[used++] = hidden ? 'x' : kHex[p[i] & 0x0F];
      hex[used++] = ' ';
    }
  }
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  if (!WritesLevel(level)) {
    return;
  }
  Write("\n");
  Write(label);
  if (empty) {
    Write("[no-data]");
  } else {
    WritePieces(hex, used, kDumpPiece);
  }
  Write("\n");
}

// ---- Records --------------------------------------------------------------

void CTlkLog::BeginRecordV(uint32_t service, int level, const char* format, va_list args) {
  uint32_t& suppressed = ThreadSuppression();
  if (suppressed != 0 || !KeepsRecord(service, level)) {
    ++suppressed;  // nested in a suppressed record, or suppressing from here on
    return;
  }
  BeginFormatted(service, level, format, args);
}

void CTlkLog::BeginFormatted(uint32_t service, int level, const char* format, va_list args) {
  char name[kFormatBufferSize];
  if (format != nullptr) {
    tlk::log::FormatText(name, sizeof name, format, args);
  }
  BeginKept(service, level, format != nullptr ? name : nullptr, format);
}

void CTlkLog::BeginRecordText(uint32_t service, int level, const char* text) {
  uint32_t& suppressed = ThreadSuppression();
  if (suppressed != 0 || !KeepsRecord(service, level)) {
    ++suppressed;
    return;
  }
  BeginKept(service, level, text, text);
}

void CTlkLog::BeginKept(uint32_t service, int level, const char* name, const char* format) {
  // The local time of an outermost record's first line at verbosity 5 is
  // read before the lock (it is the costly part of a time stamp).
  tlk::platform::LocalTime now{};
  const bool timed = m_verbosity.load(std::memory_order_relaxed) >= kMaxVerbosity &&
                     m_depth.load(std::memory_order_relaxed) == 0;
  if (timed) {
    now = m_clock.load(std::memory_order_relaxed)->Now();
  }
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  m_stampTime = timed ? &now : nullptr;
  BeginLocked(service, level, name, format);
  m_stampTime = nullptr;
}

void CTlkLog::BeginLocked(uint32_t service, int level, const char* name, const char* format) {
  // The settings may have changed since the caller looked; the buffer may not
  // be there. Either way the record is suppressed after all.
  if (!KeepsRecord(service, level) || !EnsureBuffer()) {
    ++ThreadSuppression();
    return;
  }
  if (m_depth.load(std::memory_order_relaxed) == 0) {
    // Free text written outside any record may have left a line open; end
    // it before the record, so that the status stamp lands on the record's
    // own first line.
    Write("\n");
    m_commit = m_write;
    m_atLineStartAtCommit = m_atLineStart;
    m_pendingIndentAtCommit = m_pendingIndent;
    m_textMatched = false;
    m_markerPending = true;
  }
  Write("\n");
  if (name != nullptr) {
    Write(name);
    size_t length = std::strlen(format);
    if (length != 0 && !IsBlank(format[length - 1])) {
      Write(" ");
    }
  }
  m_depth.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// "done [OK code=%d]" or "done [ERROR code=0x%08x]", without printf's cost.
void FormatPlainEnd(TlkResult result, char* text, size_t size) {
  static constexpr char kOk[] = "done [OK code=";
  static constexpr char kError[] = "done [ERROR code=0x";
  char* end = text + size - 2;  // room for "]" and the NUL
  char* out = text;
  if (result >= 0) {
    std::memcpy(out, kOk, sizeof kOk - 1);
    out = std::to_chars(out + sizeof kOk - 1, end, static_cast<int>(result)).ptr;
  } else {
    std::memcpy(out, kError, sizeof kError - 1);
    out += sizeof kError - 1;
    char digits[8];
    char* last = std::to_chars(digits, digits + sizeof digits, static_cast<uint32_t>(result), 16).ptr;
    const size_t n = static_cast<size_t>(last - digits);
    std::memset(out, '0', 8 - n);
    std::memcpy(out + 8 - n, digits, n);
    out += 8;
  }
  *out++ = ']';
  *out = '\0';
}

// The end line of a failing outermost record at verbosity 3 and above:
// "done [ERROR code=0x%08x; " and the message text of `result` for
// `session`, within 254 characters in all, every white-space character a
// blank, trailing blanks removed, then "]".
void FormatFailureWithMessage(TlkHandle session, TlkResult result, char* text, size_t size) {
  const int head = std::snprintf(text, size, "done [ERROR code=0x%08x; ", static_cast<unsigned>(result));
  size_t length = static_cast<size_t>(head);
  length += SessionMessageText(session, static_cast<uint32_t>(result), text + length,
                               static_cast<uint32_t>(kMaxEndLine - length));
  for (size_t i = 0; i < length; ++i) {
    if (IsBlank(text[i])) {
      text[i] = ' ';
    }
  }
  while (length > 0 && text[length - 1] == ' ') {
    --length;
  }
  text[length++] = ']';
  text[length] = '\0';
}

}  // namespace

void CTlkLog::EndRecordResult(TlkHandle session, TlkResult result) {
  uint32_t& suppressed = ThreadSuppression();
  if (suppressed != 0) {
    --suppressed;
    return;
  }
  EndKept(session, result);
}

void CTlkLog::EndKept(TlkHandle session, TlkResult result) {
  const uint32_t stat = result < 0 ? TLK_LOGSTAT_ERROR : TLK_LOGSTAT_OK;
  // Both possible end texts are made before the lock is taken: the message
  // text may come from a plug-in, which must never run under the log lock.
  char plain[48];
  FormatPlainEnd(result, plain, sizeof plain);
  char withMessage[kFormatBufferSize];
  bool messageReady = false;
  auto wantsMessage = [&] {
    return result < 0 && m_verbosity.load(std::memory_order_relaxed) >= TLK_LOGLVL_VERBOSE &&
           m_depth.load(std::memory_order_relaxed) == 1;
  };
  if (IsOn() && wantsMessage()) {
    FormatFailureWithMessage(session, result, withMessage, sizeof withMessage);
    messageReady = true;
  }
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  while (IsOn() && wantsMessage() && !messageReady) {
    // The record became the outermost one meanwhile: fetch the text outside
    // the lock after all.
    guard.Unlock();
    FormatFailureWithMessage(session, result, withMessage, sizeof withMessage);
    messageReady = true;
    guard.Relock();
  }
  if (!IsOn()) {
    // Nothing is written: only the depth moves.
    EndTextLocked(nullptr, stat);
    return;
  }
  EndTextLocked(wantsMessage() ? withMessage : plain, stat);
}

void CTlkLog::EndRecordText(const char* text, uint32_t stat) {
  uint32_t& suppressed = ThreadSuppression();
  if (suppressed != 0) {
    --suppressed;
    return;
  }
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  EndTextLocked(text, stat);
}

void CTlkLog::WriteStatusStamp(uint32_t stat) {
  // Replaces the first ten placeholder characters; the eleventh stays as a
  // separator.
  // "%c%c%08x" of 0x40, 's' and the stat bits.
  char stamp[10];
  stamp[0] = 0x40;
  stamp[1] = 's';
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    stamp[2 + i] = kHex[(stat >> (28 - 4 * i)) & 0x0F];
  }
  uint32_t pos = m_commit;
  for (int i = 0; i < 10; ++i) {
    if (pos == m_write || (pos != m_commit && pos == m_read)) {
      break;  // never past the text written, never over an overflow mark
    }
    m_buffer[pos] = stamp[i];
    if (++pos >= m_capacity.load(std::memory_order_relaxed)) {
      pos = 0;
    }
  }
}

void CTlkLog::EndTextLocked(const char* text, uint32_t stat) {
  bool active = IsOn();
  uint32_t depth = m_depth.load(std::memory_order_relaxed);
  bool outermost = depth == 1;
  bool discard = outermost && ((stat & m_statFilter) == 0 || (m_filterActive && !m_textMatched));
  if (active) {
    if (discard) {
      m_write = m_commit;  // the whole record vanishes
      m_atLineStart = m_atLineStartAtCommit;
      m_pendingIndent = m_pendingIndentAtCommit;
    } else {
      if (outermost && m_buffer && m_write != m_commit) {
        WriteStatusStamp(stat);
      }
      Write(text);
    }
  }
  if (depth > 0) {
    m_depth.store(depth - 1, std::memory_order_relaxed);
  }
  if (active && !discard) {
    Write("\n");
    if (outermost) {
      m_commit = m_write;
    }
  }
  if (outermost) {
    m_markerPending = false;
  }
}

// ---- Reading --------------------------------------------------------------

TlkResult CTlkLog::ReadLine(char* buffer, uint32_t size, uint32_t* count) {
  if (count != nullptr) {
    *count = 0;
  }
  if (buffer == nullptr || size == 0) {
    return TLK_E_INVALIDARG;
  }
  tlk::platform::ScopedLock<Lock> guard(m_lock);
  buffer[0] = '\0';
  if (!m_buffer || m_read == m_commit) {
    return TLK_E_LOG_EMPTY;
  }
  if (size == 1) {
    return TLK_E_BUFFER_TOO_SMALL;  // not even one character fits
  }
  uint32_t used = 0;
  if (m_buffer[m_read] == kOverflowMark) {
    if (!m_overflowReported) {
      used = static_cast<uint32_t>(sizeof kOverflowLine - 1);
      if (used > size - 1) {
        used = size - 1;
      }
      std::memcpy(buffer, kOverflowLine, used);
      buffer[used] = '\0';
    }
    ResetLocked();
    m_overflowReported = true;
  } else {
    m_overflowReported = false;
    while (used < size - 1 && m_read != m_commit) {
      char c = m_buffer[m_read];
      if (++m_read >= m_capacity.load(std::memory_order_relaxed)) {
        m_read = 0;
      }
      buffer[used++] = c;
      if (c == '\n') {
        break;
      }
    }
    buffer[used] = '\0';
  }
  if (count != nullptr) {
    *count = used;
  }
  return used != 0 ? TLK_S_OK : TLK_E_LOG_EMPTY;
}
