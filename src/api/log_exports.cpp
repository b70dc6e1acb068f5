// The exported functions of the communication log: thin C entry points over
// the process-wide CTlkLog, each returning its result code.
//
// Threads: callable from any thread; the log serialises them with its lock.
#include <cstdarg>

#include "log/tlk_log.h"
#include "tlkcom.h"

// Passes log settings, records and free text to one log shared by the whole process, so a change
// made here affects every session. No call frame is involved, and no open handle is needed. Only
// enabling and reading lines report the log's own result; the other functions return TLK_S_OK
// whatever the log did with the call.
TLK_API TlkResult TlkEnableLogging(uint32_t capacity) {
  return CTlkLog::Instance().Enable(capacity);
}

TLK_API TlkResult TlkSetLogServices(uint32_t clear, uint32_t set) {
  CTlkLog::Instance().SetServices(clear, set);
  return TLK_S_OK;
}

TLK_API TlkResult TlkSetLogStatFilter(uint32_t clear, uint32_t set) {
  CTlkLog::Instance().SetStatFilter(clear, set);
  return TLK_S_OK;
}

TLK_API TlkResult TlkSetLogTextFilter(const char* words) {
  CTlkLog::Instance().SetTextFilter(words);
  return TLK_S_OK;
}

TLK_API TlkResult TlkSetLogVerbosity(int32_t level) {
  CTlkLog::Instance().SetVerbosity(level);
  return TLK_S_OK;
}

TLK_API TlkResult TlkLogBeginRecord(uint32_t service, int32_t level, const char* text) {
  CTlkLog::Instance().BeginRecordText(service, level, text);
  return TLK_S_OK;
}

// The handle is passed on without a NULL check, and result is data for the record: ending a record
// with an error code still returns TLK_S_OK.
TLK_API TlkResult TlkLogEndRecordResult(TlkHandle handle, TlkResult result) {
  CTlkLog::Instance().EndRecordResult(handle, result);
  return TLK_S_OK;
}

TLK_API TlkResult TlkLogEndRecordText(const char* text, uint32_t stat) {
  CTlkLog::Instance().EndRecordText(text, stat);
  return TLK_S_OK;
}

TLK_API TlkResult TlkLogText(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Variable arguments cannot be forwarded as they stand, so the log takes a va_list, which must
  // not be used again after this call.
  CTlkLog::Instance().LogTextV(level, format, args);
  va_end(args);
  return TLK_S_OK;
}

TLK_API TlkResult TlkLogTextW(int32_t level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  CTlkLog::Instance().LogTextWV(level, format, args);
  va_end(args);
  return TLK_S_OK;
}

TLK_API TlkResult TlkReadLogLine(char* buffer, uint32_t size, uint32_t* count) {
  return CTlkLog::Instance().ReadLine(buffer, size, count);
}
