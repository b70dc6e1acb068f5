// The communication log: one ring buffer of characters with a write, a read
// and a commit position. Writers append under the lock; the reader hands out
// only text before the commit position, which moves when an outermost record
// ends. When the writer catches up with unread text, the oldest text is lost
// and the reader is told once with an overflow line.
//
// Threads: every public member takes m_lock (re-entrant, so writing steps may
// nest); the formatting buffers live on the stack of the locked call.
#include "log/tlk_log.h"

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string_view>

#include "api/messages.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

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

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Encodes one code point as UTF-8 into `out` (room for 4 bytes); 0 for a
// value that is not a Unicode scalar value.
size_t EncodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Converts wide text to 8-bit text of at most `size` - 1 bytes in the current
// locale; the plain C locale, which knows only ASCII, gets UTF-8. Characters
// that cannot be converted become '?'; a character that would not fit whole
// ends the text.
void WideTo8Bit(const wchar_t* in, char* out, size_t size) {
  const char* locale = std::setlocale(LC_CTYPE, nullptr);
  bool utf8 = locale == nullptr || std::strcmp(locale, "C") == 0 ||
              std::strcmp(locale, "POSIX") == 0;
  std::mbstate_t state{};
  size_t used = 0;
  for (; *in != L'\0'; ++in) {
    char piece[MB_LEN_MAX > 4 ? MB_LEN_MAX : 4];
    size_t length;
    if (utf8) {
      length = EncodeUtf8(static_cast<uint32_t>(*in), piece);
    } else {
      length = std::wcrtomb(piece, *in, &state);
      if (length == static_cast<size_t>(-1)) {
        state = std::mbstate_t{};
        length = 0;
      }
    }
    if (length == 0) {
      piece[0] = '?';
      length = 1;
    }
    if (used + length > size - 1) {
      break;
    }
    std::memcpy(out + used, piece, length);
    used += length;
  }
  out[used] = '\0';
}

}  // namespace

CTlkLog& CTlkLog::Instance() {
  // Static storage, constructed on first use and never destroyed: usable from
  // every static initialiser and destructor, whatever the order.
  alignas(CTlkLog) static unsigned char storage[sizeof(CTlkLog)];
  static CTlkLog* const instance = new (storage) CTlkLog();
  return *instance;
}

CTlkLog::CTlkLog() : m_clock(&tlk::platform::Clock::Default()) {
  m_frequency = m_clock->HighResFrequency();
}

// ---- Settings -------------------------------------------------------------

TlkResult CTlkLog::Enable(uint32_t capacity) {
  Guard guard(m_lock);
  m_buffer.reset();
  m_capacity = 0;
  ResetLocked();
  if (capacity <= kMaxCapacity) {
    m_capacity = capacity;
  }
  return m_capacity != 0 ? TLK_S_OK : TLK_E_OUTOFMEMORY;
}

void CTlkLog::Shutdown() {
  Guard guard(m_lock);
  m_buffer.reset();
  m_capacity = 0;
  ResetLocked();
}

void CTlkLog::ResetLocked() {
  m_write = 0;
  m_read = 0;
  m_commit = 0;
  m_depth = 0;
  m_suppression = 0;
  m_atLineStart = true;
  m_atLineStartAtCommit = true;
  m_pendingIndent = 0;
  m_pendingIndentAtCommit = 0;
  m_overflowReported = false;
  m_previousStamp = 0;
  m_markerPending = false;
}

void CTlkLog::SetVerbosity(int level) {
  Guard guard(m_lock);
  m_verbosity = level < 0 ? 0 : (level > kMaxVerbosity ? kMaxVerbosity : level);
}

void CTlkLog::SetServices(uint32_t clear, uint32_t set) {
  Guard guard(m_lock);
  m_serviceMask = (m_serviceMask & ~(clear & 0xFFFFu)) | (set & 0xFFFFu);
}

void CTlkLog::SetStatFilter(uint32_t clear, uint32_t set) {
  Guard guard(m_lock);
  m_statFilter = (m_statFilter & ~(clear & 0xFFFFu)) | (set & 0xFFFFu);
}

void CTlkLog::SetTextFilter(const char* words) {
  Guard guard(m_lock);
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

int CTlkLog::Verbosity() {
  Guard guard(m_lock);
  return m_verbosity;
}

uint32_t CTlkLog::ServiceMask() {
  Guard guard(m_lock);
  return m_serviceMask;
}

uint32_t CTlkLog::StatFilter() {
  Guard guard(m_lock);
  return m_statFilter;
}

uint32_t CTlkLog::Depth() {
  Guard guard(m_lock);
  return m_depth;
}

tlk::platform::Clock* CTlkLog::SetClock(tlk::platform::Clock* clock) {
  Guard guard(m_lock);
  tlk::platform::Clock* previous = m_clock;
  m_clock = clock != nullptr ? clock : &tlk::platform::Clock::Default();
  m_frequency = m_clock->HighResFrequency();
  m_previousStamp = 0;
  return previous;
}

bool CTlkLog::IsLogging() {
  Guard guard(m_lock);
  return ActiveLocked();
}

// ---- Writing --------------------------------------------------------------

bool CTlkLog::EnsureBuffer() {
  if (m_buffer) {
    return true;
  }
  m_buffer.reset(new (std::nothrow) char[m_capacity + 1]());
  if (!m_buffer) {
    // Without a buffer there is no log; the caller carries on unharmed.
    m_capacity = 0;
    ResetLocked();
    return false;
  }
  return true;
}

void CTlkLog::Store(char c, bool* overflow) {
  m_buffer[m_write] = c;
  if (++m_write >= m_capacity) {
    m_write = 0;
  }
  if (m_write == m_read) {
    *overflow = true;
  }
}

void CTlkLog::WriteStamp(bool* overflow, bool absolute) {
  uint64_t now = m_clock->HighResCounter();
  char text[48];
  text[0] = '\0';
  if (absolute) {
    tlk::platform::LocalTime t = m_clock->Now();
    std::snprintf(text, sizeof text, "[%02u:%02u:%02u.%03u] ", t.hour, t.minute, t.second,
                  t.millisecond);
  } else if (now != 0 && m_previousStamp != 0 && m_frequency != 0) {
    double seconds = static_cast<double>(static_cast<uint64_t>(now - m_previousStamp)) /
                     static_cast<double>(m_frequency);
    if (seconds >= 0.5) {
      std::snprintf(text, sizeof text, "[+%.3f sec] ", seconds);
    } else if (seconds >= 0.0005) {
      std::snprintf(text, sizeof text, "[+%.3f ms] ", seconds * 1e3);
    } else if (seconds >= 0.0000005) {
      std::snprintf(text, sizeof text, "[+%.3f us] ", seconds * 1e6);
    } else {
      std::snprintf(text, sizeof text, "[+%.3f ns] ", seconds * 1e9);
    }
  }
  m_previousStamp = now;
  for (const char* p = text; *p != '\0'; ++p) {
    Store(*p, overflow);
  }
}

void CTlkLog::WriteLineHead(bool* overflow) {
  for (uint32_t k = 0; k < m_pendingIndent; ++k) {
    Store(' ', overflow);
  }
  m_pendingIndent = 0;
  bool stamps = m_verbosity >= kMaxVerbosity;
  if (m_markerPending) {
    m_markerPending = false;
    for (const char* p = m_placeholder; *p != '\0'; ++p) {
      Store(*p, overflow);
    }
    if (stamps) {
      WriteStamp(overflow, true);
    }
  } else if (stamps) {
    WriteStamp(overflow, false);
  }
}

void CTlkLog::Write(const char* text) {
  if (text != nullptr) {
    WriteLength(text, std::strlen(text));
  }
}

void CTlkLog::WriteLength(const char* text, size_t length) {
  if (m_capacity == 0 || text == nullptr || !EnsureBuffer()) {
    return;
  }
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
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (m_atLineStart) {
      if (c == '\n') {
        continue;  // consecutive line feeds make one line break
      }
      m_atLineStart = false;
      WriteLineHead(&overflow);
    }
    if (c == kOverflowMark) {
      c = '?';  // the reader would take the byte for the overflow mark
    }
    Store(c, &overflow);
    if (c == '\n') {
      // The indentation of the depth at the line feed is written with the
      // next line's first character, so that no line ends in bare blanks.
      m_pendingIndent = m_depth > kMaxIndent / 2 ? kMaxIndent : 2 * m_depth;
      m_atLineStart = true;
    }
  }
  if (overflow) {
    m_read = m_write + 1;
    if (m_read >= m_capacity) {
      m_read = 0;
    }
    m_buffer[m_read] = kOverflowMark;
  }
}

void CTlkLog::FormatAndWrite(const char* format, va_list args) {
  char text[kFormatBufferSize];
  if (std::vsnprintf(text, sizeof text, format, args) < 0) {
    text[0] = '\0';
  }
  Write(text);
}

void CTlkLog::LogText(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogTextV(level, format, args);
  va_end(args);
}

void CTlkLog::LogTextV(int level, const char* format, va_list args) {
  Guard guard(m_lock);
  if (!WritesLocked(level) || format == nullptr) {
    return;
  }
  FormatAndWrite(format, args);
}

void CTlkLog::LogTextW(int level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  LogTextWV(level, format, args);
  va_end(args);
}

void CTlkLog::LogTextWV(int level, const wchar_t* format, va_list args) {
  Guard guard(m_lock);
  if (!WritesLocked(level) || format == nullptr) {
    return;
  }
  wchar_t wide[kFormatBufferSize];
  wide[0] = L'\0';
  // On text longer than the buffer vswprintf reports failure after storing
  // the part that fits; the explicit terminator keeps that part either way.
  std::vswprintf(wide, kFormatBufferSize, format, args);
  wide[kFormatBufferSize - 1] = L'\0';
  char text[kFormatBufferSize];
  WideTo8Bit(wide, text, sizeof text);
  Write(text);
}

void CTlkLog::LogDump(int level, const char* label, const void* bytes, size_t count) {
  Guard guard(m_lock);
  if (!WritesLocked(level)) {
    return;
  }
  Write("\n");
  Write(label);
  if (bytes == nullptr || count == 0) {
    Write("[no-data]");
  } else {
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    char chunk[3 * 64];
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
      chunk[used++] = kHex[p[i] >> 4];
      chunk[used++] = kHex[p[i] & 0x0F];
      chunk[used++] = ' ';
      if (used == sizeof chunk) {
        WriteLength(chunk, used);
        used = 0;
      }
    }
    WriteLength(chunk, used);
  }
  Write("\n");
}

// ---- Records --------------------------------------------------------------

void CTlkLog::BeginRecordV(uint32_t service, int level, const char* format, va_list args) {
  Guard guard(m_lock);
  va_list copy;
  va_copy(copy, args);
  BeginLocked(service, level, format, true, &copy);
  va_end(copy);
}

void CTlkLog::BeginRecordText(uint32_t service, int level, const char* text) {
  Guard guard(m_lock);
  BeginLocked(service, level, text, false, nullptr);
}

void CTlkLog::BeginLocked(uint32_t service, int level, const char* format, bool formatted,
                          va_list* args) {
  if (m_suppression == 0 &&
      (!LevelKeptLocked(level) || (service & (m_serviceMask | kAlwaysRetained)) == 0)) {
    m_suppression = m_depth + 1;
  }
  if (ActiveLocked()) {
    if (m_depth == 0) {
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
    if (format != nullptr) {
      if (formatted) {
        FormatAndWrite(format, *args);
      } else {
        Write(format);
      }
      size_t length = std::strlen(format);
      if (length != 0 && !IsBlank(format[length - 1])) {
        Write(" ");
      }
    }
  }
  ++m_depth;
}

void CTlkLog::EndRecordResult(TlkHandle session, TlkResult result) {
  Guard guard(m_lock);
  uint32_t stat = result < 0 ? TLK_LOGSTAT_ERROR : TLK_LOGSTAT_OK;
  if (!ActiveLocked()) {
    // Nothing is written: only the depth and the suppression move.
    EndTextLocked(nullptr, stat);
    return;
  }
  char text[kFormatBufferSize];
  if (result >= 0) {
    std::snprintf(text, sizeof text, "done [OK code=%d]", static_cast<int>(result));
  } else if (m_verbosity >= TLK_LOGLVL_VERBOSE && m_depth == 1) {
    int head = std::snprintf(text, sizeof text, "done [ERROR code=0x%08x; ",
                             static_cast<unsigned>(result));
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
  } else {
    std::snprintf(text, sizeof text, "done [ERROR code=0x%08x]", static_cast<unsigned>(result));
  }
  EndTextLocked(text, stat);
}

void CTlkLog::EndRecordText(const char* text, uint32_t stat) {
  Guard guard(m_lock);
  EndTextLocked(text, stat);
}

void CTlkLog::WriteStatusStamp(uint32_t stat) {
  // Replaces the first ten placeholder characters; the eleventh stays as a
  // separator.
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%c%c%08x", 0x40, 's', static_cast<unsigned>(stat));
  uint32_t pos = m_commit;
  for (int i = 0; i < 10; ++i) {
    if (pos == m_write || (pos != m_commit && pos == m_read)) {
      break;  // never past the text written, never over an overflow mark
    }
    m_buffer[pos] = stamp[i];
    if (++pos >= m_capacity) {
      pos = 0;
    }
  }
}

void CTlkLog::EndTextLocked(const char* text, uint32_t stat) {
  bool active = ActiveLocked();
  bool outermost = m_depth == 1;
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
  if (m_depth > 0) {
    --m_depth;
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
  if (m_suppression != 0 && m_depth < m_suppression) {
    m_suppression = 0;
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
  Guard guard(m_lock);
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
      if (++m_read >= m_capacity) {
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
