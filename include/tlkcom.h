/*
 * tlkcom.h: the public interface of the tlkcom host communication library.
 *
 * A host program opens a session on a serial port (or through a transport
 * plug-in), receives an opaque handle and passes it to every session
 * function. Every function returns a 32-bit result code: negative values are
 * failures, 0 is success, and small positive values are successes that carry
 * a target status. TlkGetErrorMessage() turns any code into text.
 *
 * The header is plain C (C99) and C++. Every exported function is declared
 * with TLK_API on a line of its own: that list is the one list of exports, and
 * the build checks the shared object against it.
 *
 * Threads: every function may be called from any thread. Calls on one session
 * are serialised by the session; the communication log is process-wide.
 */
#ifndef TLKCOM_H
#define TLKCOM_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(__GNUC__)
#define TLK_VISIBLE __attribute__((visibility("default")))
#else
#define TLK_VISIBLE
#endif

#ifdef __cplusplus
#define TLK_EXTERN_C extern "C"
#else
#define TLK_EXTERN_C extern
#endif

/* Marks every exported C function. */
#define TLK_API TLK_EXTERN_C TLK_VISIBLE

#if defined(__cplusplus)
#define TLK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TLK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ======================================================================== */
/* Basic types                                                               */
/* ======================================================================== */

/* A result code: 32-bit signed on every platform. */
typedef int32_t TlkResult;
#define TLK_RESULT(x) ((TlkResult)(uint32_t)(x))
#define TLK_SUCCEEDED(r) ((TlkResult)(r) >= 0)
#define TLK_FAILED(r) ((TlkResult)(r) < 0)

/* The session handle: opaque to callers. */
#ifdef __cplusplus
class CTlkCom;
#else
typedef struct CTlkCom CTlkCom;
#endif
typedef CTlkCom* TlkHandle;

/* ======================================================================== */
/* Result codes                                                              */
/* ======================================================================== */

/* System codes the library returns or passes through. */
#define TLK_S_FALSE                      TLK_RESULT(0x00000001)
#define TLK_E_NOTIMPL                    TLK_RESULT(0x80004001)
#define TLK_E_NOINTERFACE                TLK_RESULT(0x80004002)
#define TLK_E_POINTER                    TLK_RESULT(0x80004003)
#define TLK_E_ABORT                      TLK_RESULT(0x80004004)
#define TLK_E_FAIL                       TLK_RESULT(0x80004005)
#define TLK_E_ACCESSDENIED               TLK_RESULT(0x80070005)
#define TLK_E_HANDLE                     TLK_RESULT(0x80070006)
#define TLK_E_OUTOFMEMORY                TLK_RESULT(0x8007000E)
#define TLK_E_INVALIDARG                 TLK_RESULT(0x80070057)

/* The library's own codes; each has a message text. A target status byte s
 * is returned as s when its bit 7 is clear and as 0x80000000 | s otherwise. */
#define TLK_S_OK                         TLK_RESULT(0x00000000)
#define TLK_S_RECORDER_RUNNING           TLK_RESULT(0x00000001)
#define TLK_S_RECORDER_DATA_PREPARED     TLK_RESULT(0x00000002)
#define TLK_E_INVALID_COMMAND            TLK_RESULT(0x80000081)
#define TLK_E_COMMAND_CHECKSUM           TLK_RESULT(0x80000082)
#define TLK_E_COMMAND_TOO_LONG           TLK_RESULT(0x80000083)
#define TLK_E_RESPONSE_OVERFLOW          TLK_RESULT(0x80000084)
#define TLK_E_INVALID_BUFFER             TLK_RESULT(0x80000085)
#define TLK_E_INVALID_SIZE               TLK_RESULT(0x80000086)
#define TLK_E_SERVICE_BUSY               TLK_RESULT(0x80000087)
#define TLK_E_SERVICE_NOT_INITIALISED    TLK_RESULT(0x80000088)
#define TLK_E_TARGET_ACCESS_DENIED       TLK_RESULT(0x80000089)
#define TLK_E_SFIO_ERROR                 TLK_RESULT(0x8000008A)
#define TLK_E_SFIO_SEQUENCE              TLK_RESULT(0x8000008B)
#define TLK_E_PIPE_ACCESS                TLK_RESULT(0x8000008C)
#define TLK_E_FAST_RECORDER_INIT         TLK_RESULT(0x8000008D)
#define TLK_E_CAN_FRAGMENTATION          TLK_RESULT(0x8000008E)
#define TLK_E_CAN_FORMAT                 TLK_RESULT(0x8000008F)
#define TLK_E_FLOAT_TRIGGER_DISABLED     TLK_RESULT(0x80000090)
#define TLK_E_AUTH_NEEDED                TLK_RESULT(0x80000091)
#define TLK_E_PASSWORD_INVALID           TLK_RESULT(0x80000092)
#define TLK_E_USER_RESOURCE              TLK_RESULT(0x80000093)
#define TLK_E_NO_RESOURCE_INSTANCE       TLK_RESULT(0x80000094)
#define TLK_E_INVALID_OPERATION          TLK_RESULT(0x80000095)
#define TLK_E_UNKNOWN_BOARD_ERROR        TLK_RESULT(0x800000FF)
#define TLK_E_PORT_WRITE                 TLK_RESULT(0x80000100)
#define TLK_E_RESPONSE_TIMEOUT           TLK_RESULT(0x80000101)
#define TLK_E_RESPONSE_CHECKSUM          TLK_RESULT(0x80000102)
#define TLK_E_CANT_DETECT                TLK_RESULT(0x80000103)
#define TLK_E_BUFFER_TOO_SMALL           TLK_RESULT(0x80000104)
#define TLK_E_BUFFER_POINTER             TLK_RESULT(0x80000105)
#define TLK_E_TOO_MANY_ENTITIES          TLK_RESULT(0x80000106)
#define TLK_E_ADDR32_NOT_SUPPORTED       TLK_RESULT(0x80000107)
#define TLK_E_DATA32_NOT_SUPPORTED       TLK_RESULT(0x80000108)
#define TLK_E_SIZE                       TLK_RESULT(0x80000109)
#define TLK_E_SIZE_BUS_WIDTH             TLK_RESULT(0x8000010A)
#define TLK_E_ENTRY_DATA                 TLK_RESULT(0x8000010B)
#define TLK_E_RESPONSE                   TLK_RESULT(0x8000010C)
#define TLK_E_PIPE_NOT_OPEN              TLK_RESULT(0x8000010D)
#define TLK_E_PIPE_ALREADY_OPEN          TLK_RESULT(0x8000010E)
#define TLK_E_TOO_MANY_PIPES             TLK_RESULT(0x8000010F)
#define TLK_E_LOG_EMPTY                  TLK_RESULT(0x80000110)
#define TLK_E_CRYPTO_INIT                TLK_RESULT(0x80000111)
#define TLK_E_AUTH_ALGORITHM             TLK_RESULT(0x80000112)
#define TLK_E_V4_ONLY                    TLK_RESULT(0x80000113)
#define TLK_E_ADDR64_NOT_SUPPORTED       TLK_RESULT(0x80000114)
#define TLK_E_PLUGIN_NO_V4               TLK_RESULT(0x80000115)
#define TLK_E_NUMERIC_ADDRESS            TLK_RESULT(0x80000116)
#define TLK_E_VIRTUAL_VARIABLE           TLK_RESULT(0x80000117)
#define TLK_E_FLASH_OK                   TLK_RESULT(0x80000200)
#define TLK_E_FLASH_FAILED               TLK_RESULT(0x80000201)
#define TLK_E_FLASH_ACCESS_DENIED        TLK_RESULT(0x80000202)
#define TLK_E_FLASH_INVALID_PARAMS       TLK_RESULT(0x80000203)
#define TLK_E_FLASH_MISALIGNED           TLK_RESULT(0x80000204)
#define TLK_E_FLASH_ERROR_5              TLK_RESULT(0x80000205)
#define TLK_E_FLASH_ERROR_6              TLK_RESULT(0x80000206)
#define TLK_E_FLASH_ERROR_7              TLK_RESULT(0x80000207)
#define TLK_E_FLASH_ERROR_8              TLK_RESULT(0x80000208)
#define TLK_E_FLASH_ERROR_9              TLK_RESULT(0x80000209)
#define TLK_E_FLASH_ERROR_10             TLK_RESULT(0x8000020A)
#define TLK_E_FLASH_ERROR_11             TLK_RESULT(0x8000020B)
#define TLK_E_FLASH_ERROR_12             TLK_RESULT(0x8000020C)
#define TLK_E_FLASH_ERROR_13             TLK_RESULT(0x8000020D)
#define TLK_E_FLASH_ERROR_14             TLK_RESULT(0x8000020E)
#define TLK_E_FLASH_ERROR_15             TLK_RESULT(0x8000020F)
#define TLK_E_FLASH_IOBUF_SIZE           TLK_RESULT(0x80000280)
#define TLK_E_FLASH_CMDSTAT_SIZE         TLK_RESULT(0x80000281)
#define TLK_E_FLASH_TIMEOUT              TLK_RESULT(0x80000282)
#define TLK_E_FLASH_NOT_CONFIGURED       TLK_RESULT(0x80000283)
#define TLK_E_FLASH_NEEDS_ADDR32         TLK_RESULT(0x80000284)
#define TLK_E_FLASH_BUSY                 TLK_RESULT(0x80000285)
#define TLK_E_FLASH_ABORTED              TLK_RESULT(0x80000286)
#define TLK_E_SFIO_UNEXPECTED            TLK_RESULT(0x80000287)
#define TLK_E_NOT_OPEN                   TLK_RESULT(0x8000FFFB)
#define TLK_E_OBSOLETE                   TLK_RESULT(0x8000FFFC)
#define TLK_E_TOO_MANY_THREADS           TLK_RESULT(0x8000FFFD)
#define TLK_E_NOT_IMPLEMENTED            TLK_RESULT(0x8000FFFE)
#define TLK_E_UNEXPECTED                 TLK_RESULT(0x8000FFFF)
#define TLK_E_CONNECT_STRING             TLK_RESULT(0x848A0001)
#define TLK_E_PORT_NOT_OPENED            TLK_RESULT(0x848A0002)
#define TLK_E_PORT_ALREADY_OPEN          TLK_RESULT(0x848A0003)
#define TLK_E_FEATURE_LOCKED             TLK_RESULT(0x848A0004)
#define TLK_E_FEATURE_NOT_LOCKED         TLK_RESULT(0x848A0005)
#define TLK_E_SERVER_CONNECT             TLK_RESULT(0x848A0006)
#define TLK_E_SERVER_RESPONSE            TLK_RESULT(0x848A0007)
#define TLK_E_SERVER_PORT_NOT_FOUND      TLK_RESULT(0x848A1001)
#define TLK_E_SERVER_PORT_DISABLED       TLK_RESULT(0x848A1002)
#define TLK_E_SERVER_PORT_EXCLUSIVE      TLK_RESULT(0x848A1003)
#define TLK_E_SERVER_PORT_OPEN           TLK_RESULT(0x848A1004)
#define TLK_E_SERVER_PORT_SPEED          TLK_RESULT(0x848A1005)
#define TLK_E_SERVER_BAD_OPERATION       TLK_RESULT(0x848A1007)
#define TLK_E_SERVER_BAD_PARAMETERS      TLK_RESULT(0x848A1008)

/* ======================================================================== */
/* Result messages                                                           */
/* ======================================================================== */

/* Writes the message text of `code` (8-bit, with its trailing CR LF) into
 * `buffer` of `size` bytes and returns the number of characters stored, not
 * counting the NUL; 0 when no text is known for the code. Looks in the
 * library's table, then the system texts, then the last plug-in open error. */
TLK_API uint32_t TlkGetErrorMessage(uint32_t code, char* buffer, uint32_t size);

/* As TlkGetErrorMessage(); with a session handle, a plug-in session may add
 * the plug-in's own text for codes no table knows. A NULL handle is allowed. */
TLK_API uint32_t TlkGetErrorMessage2(TlkHandle handle, uint32_t code, char* buffer, uint32_t size);

/* ======================================================================== */
/* Communication log                                                         */
/* ======================================================================== */

/* Service categories of a log record. */
#define TLK_LOGSVC_SESSION    0x00000001u
#define TLK_LOGSVC_READ       0x00000002u
#define TLK_LOGSVC_WRITE      0x00000004u
#define TLK_LOGSVC_SCOPE      0x00000008u
#define TLK_LOGSVC_RECORDER   0x00000010u
#define TLK_LOGSVC_APPCMD     0x00000020u
#define TLK_LOGSVC_SFIO       0x00000040u
#define TLK_LOGSVC_TARGETINFO 0x00000080u
#define TLK_LOGSVC_PIPE       0x00000100u
#define TLK_LOGSVC_POLL       0x00000200u
#define TLK_LOGSVC_PACKET     0x80000000u /* always retained by the service mask */

/* Levels: a record or text of level L is kept when L <= the verbosity. */
#define TLK_LOGLVL_BASIC   1
#define TLK_LOGLVL_NORMAL  2
#define TLK_LOGLVL_VERBOSE 3
#define TLK_LOGLVL_DETAIL  4
#define TLK_LOGLVL_DUMP    5 /* also time-stamps every line */

/* Status bits of an ended record. */
#define TLK_LOGSTAT_OK    0x00000001u
#define TLK_LOGSTAT_ERROR 0x00000002u

/* Switches the log on with a ring buffer of `capacity` characters (at most
 * 0x400000), dropping everything logged so far. Returns 0 when logging is on
 * afterwards, TLK_E_OUTOFMEMORY when it is off (capacity 0 switches it off). */
TLK_API TlkResult TlkEnableLogging(uint32_t capacity);

/* Service mask = (mask & ~clear) | set; only the low 16 bits change. */
TLK_API TlkResult TlkSetLogServices(uint32_t clear, uint32_t set);

/* Stat filter = (filter & ~clear) | set; only the low 16 bits change. An
 * outermost record whose stat bits are not in the filter is discarded. */
TLK_API TlkResult TlkSetLogStatFilter(uint32_t clear, uint32_t set);

/* Keeps only outermost records in which one of the words occurs; words are
 * separated by white space, ',' or ';'. An empty list switches it off. */
TLK_API TlkResult TlkSetLogTextFilter(const char* words);

/* Sets the verbosity, clamped to 0..5; 0 (the default) keeps nothing. */
TLK_API TlkResult TlkSetLogVerbosity(int32_t level);

/* Opens a record whose first line is `text` itself. */
TLK_API TlkResult TlkLogBeginRecord(uint32_t service, int32_t level, const char* text);

/* Ends the innermost record with a result code; `handle` (or NULL) is used
 * only to find the message text of a failing code. */
TLK_API TlkResult TlkLogEndRecordResult(TlkHandle handle, TlkResult result);

/* Ends the innermost record with `text` and the stat bits TLK_LOGSTAT_*. */
TLK_API TlkResult TlkLogEndRecordText(const char* text, uint32_t stat);

/* Writes formatted free text of the given level (8-bit or wide format). */
TLK_API TlkResult TlkLogText(int32_t level, const char* format, ...);
TLK_API TlkResult TlkLogTextW(int32_t level, const wchar_t* format, ...);

/* Copies the next committed line (or the next piece of a long line) into
 * `buffer` of `size` characters, NUL-terminated, and stores its length in
 * `*count` when `count` is not NULL. Returns 0 when a character was returned,
 * TLK_E_LOG_EMPTY when nothing is readable, TLK_E_INVALIDARG for a NULL
 * buffer or a size of 0 (nothing written, nothing consumed). */
TLK_API TlkResult TlkReadLogLine(char* buffer, uint32_t size, uint32_t* count);

/* ======================================================================== */
/* Serial connect strings and comm settings                                  */
/* ======================================================================== */

/* (serial section) */

/* ======================================================================== */
/* Sessions and packet exchange                                              */
/* ======================================================================== */

/* (session section) */

/* ======================================================================== */
/* Target detection, board information and configuration parameters         */
/* ======================================================================== */

/* (detection section) */

/* ======================================================================== */
/* Memory reads, writes and byte order                                       */
/* ======================================================================== */

/* (memory section) */

#ifdef __cplusplus
/* The scope object of one log record: the constructor opens the record, the
 * destructor ends it with the value the result pointer points to at that
 * moment (a `long*` is read as a 32-bit result code; a nonzero `int` or
 * `short` ends it with 0, zero with E_FAIL; no pointer ends it with "done").
 * Lives on the stack of the function whose work it records. */
class TLK_VISIBLE CTlkLogger {
public:
  CTlkLogger(void* session, unsigned long service, int level, short* result, const char* format, ...);
  CTlkLogger(void* session, unsigned long service, int level, int* result, const char* format, ...);
  CTlkLogger(void* session, unsigned long service, int level, long* result, const char* format, ...);
  ~CTlkLogger();
  CTlkLogger& operator=(const CTlkLogger& other);

  /* Nonzero when the log has a buffer and no enclosing record suppresses
   * output: callers may skip work that only feeds the log. */
  int IsLogging();

protected:
  void CommonContruct(void* session);

private:
  void* m_session;
  long* m_pResultLong;
  int* m_pResultInt;
  short* m_pResultShort;
};
#endif

#endif /* TLKCOM_H */
