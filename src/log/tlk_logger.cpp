// CTlkLogger: the scope object of one log record. The constructor opens the
// record in the process-wide log, the destructor ends it with the value its
// result pointer points to at that moment.
//
// Threads: an instance belongs to the thread whose stack holds it; the log
// itself serialises the calls. The constructors set the fields as
// CommonContruct does, without the call (they sit on every record's path).
#include <cstdarg>

#include "log/tlk_log.h"
#include "tlkcom.h"

namespace {

// A 32-bit result code from a `long` that may hold it sign- or
// zero-extended: only the low 32 bits count.
TlkResult LowResult(long value) {
  return static_cast<TlkResult>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

}  // namespace

CTlkLogger::CTlkLogger(void* session, unsigned long service, int level, short* result,
                       const char* format, ...)
    : m_session(session), m_pResultLong(nullptr), m_pResultInt(nullptr), m_pResultShort(result) {
  va_list args;
  va_start(args, format);
  CTlkLog::Instance().BeginRecordV(static_cast<uint32_t>(service), level, format, args);
  va_end(args);
}

CTlkLogger::CTlkLogger(void* session, unsigned long service, int level, int* result,
                       const char* format, ...)
    : m_session(session), m_pResultLong(nullptr), m_pResultInt(result), m_pResultShort(nullptr) {
  va_list args;
  va_start(args, format);
  CTlkLog::Instance().BeginRecordV(static_cast<uint32_t>(service), level, format, args);
  va_end(args);
}

CTlkLogger::CTlkLogger(void* session, unsigned long service, int level, long* result,
                       const char* format, ...)
    : m_session(session), m_pResultLong(result), m_pResultInt(nullptr), m_pResultShort(nullptr) {
  va_list args;
  va_start(args, format);
  CTlkLog::Instance().BeginRecordV(static_cast<uint32_t>(service), level, format, args);
  va_end(args);
}

CTlkLogger::~CTlkLogger() {
  CTlkLog& log = CTlkLog::Instance();
  TlkHandle session = static_cast<TlkHandle>(m_session);
  if (m_pResultLong != nullptr) {
    log.EndRecordResult(session, LowResult(*m_pResultLong));
  } else if (m_pResultInt != nullptr) {
    log.EndRecordResult(session, *m_pResultInt != 0 ? TLK_S_OK : TLK_E_FAIL);
  } else if (m_pResultShort != nullptr) {
    log.EndRecordResult(session, *m_pResultShort != 0 ? TLK_S_OK : TLK_E_FAIL);
  } else {
    log.EndRecordText("done", TLK_LOGSTAT_OK);
  }
}

CTlkLogger& CTlkLogger::operator=(const CTlkLogger& other) {
  m_session = other.m_session;
  m_pResultLong = other.m_pResultLong;
  m_pResultInt = other.m_pResultInt;
  m_pResultShort = other.m_pResultShort;
  return *this;
}

void CTlkLogger::CommonContruct(void* session) {
  m_session = session;
  m_pResultLong = nullptr;
  m_pResultInt = nullptr;
  m_pResultShort = nullptr;
}

int CTlkLogger::IsLogging() { return CTlkLog::Instance().IsLogging() ? 1 : 0; }
