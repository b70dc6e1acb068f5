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

/* On Windows the header uses the system's own DCB, COMMTIMEOUTS and HRESULT,
 * so that it compiles beside <windows.h> (before or after it). */
#if defined(_WIN32)
#include <windows.h>
#endif

/* TLK_VISIBLE marks what the shared library exports: dllexport while the
 * library itself is built on Windows (MSVC and MinGW alike), dllimport for
 * its users there, default visibility with GCC and Clang elsewhere. A
 * Windows program that links the library statically (its objects or an
 * archive of them, no DLL) defines TLK_STATIC before including the header. */
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(TLK_STATIC)
#define TLK_VISIBLE
#elif defined(TLK_BUILDING_LIBRARY)
#define TLK_VISIBLE __declspec(dllexport)
#else
#define TLK_VISIBLE __declspec(dllimport)
#endif
#elif defined(__GNUC__)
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

/* A result code: 32-bit signed on every platform (HRESULT on Windows). */
#if defined(_WIN32)
typedef HRESULT TlkResult;
#else
typedef int32_t TlkResult;
#endif
TLK_STATIC_ASSERT(sizeof(TlkResult) == 4, "a result code is 32 bits");
#define TLK_RESULT(x) ((TlkResult)(uint32_t)(x))
#define TLK_SUCCEEDED(r) ((TlkResult)(r) >= 0)
#define TLK_FAILED(r) ((TlkResult)(r) < 0)

/* The session handle: opaque to callers, pointer-sized, never NULL for an
 * open session and never handed out twice in a process (on a 32-bit build,
 * not before 2^32 further opens). */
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
#define TLK_E_REMOTE_LOST                TLK_RESULT(0x848A0008)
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
 * counting the NUL. Looks in the library's table, then the system texts, then
 * the text of the last failed plug-in open when `code` is its code. A text
 * longer than the buffer is cut to size - 1 characters and NUL-terminated.
 * Returns 0 when no text is known for the code (the buffer then holds an
 * empty string), and 0 without writing anything for a NULL buffer or a size
 * of 0. */
TLK_API uint32_t TlkGetErrorMessage(uint32_t code, char* buffer, uint32_t size);

/* With a NULL handle exactly TlkGetErrorMessage(). With a session handle:
 * the library's table, then the system texts; for a code neither knows, a
 * serial session returns 0 and a plug-in session asks its plug-in for the
 * text. Same buffer rules and result as TlkGetErrorMessage(). */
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

/* Opens a record whose first line is `text` itself.
 *
 * Records that are written nest process-wide and may be ended by any
 * thread; the stat and text filters judge an outermost one when it ends.
 * A record suppressed when it begins (logging off, verbosity 0, its level
 * above the verbosity, its service not in the mask) is counted by the
 * thread that began it, with everything that thread nests in it: end it on
 * that thread. Ended on another thread, the end acts there as any end
 * would (it ends that thread's own suppressed record, else the innermost
 * written record, else it leaves a stray end line), and the thread that
 * began it stays suppressed (its later records and texts are dropped) until
 * it ends one record more or the log is restarted (TlkEnableLogging). */
TLK_API TlkResult TlkLogBeginRecord(uint32_t service, int32_t level, const char* text);

/* Ends the innermost record with a result code; `handle` (or NULL) is used
 * only to find the message text of a failing code. */
TLK_API TlkResult TlkLogEndRecordResult(TlkHandle handle, TlkResult result);

/* Ends the innermost record with `text` and the stat bits TLK_LOGSTAT_*. */
TLK_API TlkResult TlkLogEndRecordText(const char* text, uint32_t stat);

/* Lets the compiler check printf-style arguments against their format. */
#if defined(__GNUC__)
#define TLK_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#else
#define TLK_PRINTF_FORMAT(format_index, first_arg)
#endif

/* Writes formatted free text of the given level (8-bit or wide format) when
 * the log is on and `level` is not above the verbosity; the formatted text is
 * cut to 255 characters. Wide text is converted in the current locale (UTF-8
 * in the plain C locale); characters it cannot convert become '?'. */
TLK_API TlkResult TlkLogText(int32_t level, const char* format, ...) TLK_PRINTF_FORMAT(2, 3);
TLK_API TlkResult TlkLogTextW(int32_t level, const wchar_t* format, ...);

/* Copies the next committed line (or the next piece of a long line) into
 * `buffer` of `size` characters, NUL-terminated, and stores its length in
 * `*count` when `count` is not NULL (0 on every failure). Returns 0 when a
 * character was returned, TLK_E_LOG_EMPTY when nothing is readable,
 * TLK_E_INVALIDARG for a NULL buffer or a size of 0 (nothing written into
 * the buffer, nothing consumed), TLK_E_BUFFER_TOO_SMALL for a size of 1 while
 * text is readable (nothing consumed). After the writer overran unread text
 * the next read returns the line "[LOG BUFFER OVERFLOW]\n" once and the log
 * restarts empty. */
TLK_API TlkResult TlkReadLogLine(char* buffer, uint32_t size, uint32_t* count);

/* ======================================================================== */
/* Serial connect strings and comm settings                                  */
/* ======================================================================== */

/* The comm settings record: the line settings of a serial port, 28 bytes,
 * little-endian, in the layout of the classic device control block. Only
 * DCBlength, BaudRate, the bit fields fBinary/fParity/fOutxCtsFlow/fOutX/fInX,
 * ByteSize, Parity, StopBits, XonChar and XoffChar have an effect on Linux.
 * Parity: 0 none, 1 odd, 2 even, 3 mark, 4 space. StopBits: 0 one, 1 one and
 * a half (sent as two), 2 two. */
#if !defined(_WIN32)
typedef struct DCB {
  uint32_t DCBlength;             /* 28 */
  uint32_t BaudRate;              /* bits per second */
  uint32_t fBinary : 1;           /* bit 0 */
  uint32_t fParity : 1;           /* bit 1: check received parity */
  uint32_t fOutxCtsFlow : 1;      /* bit 2 */
  uint32_t fOutxDsrFlow : 1;      /* bit 3 */
  uint32_t fDtrControl : 2;       /* bits 4-5 */
  uint32_t fDsrSensitivity : 1;   /* bit 6 */
  uint32_t fTXContinueOnXoff : 1; /* bit 7 */
  uint32_t fOutX : 1;             /* bit 8 */
  uint32_t fInX : 1;              /* bit 9 */
  uint32_t fErrorChar : 1;        /* bit 10 */
  uint32_t fNull : 1;             /* bit 11 */
  uint32_t fRtsControl : 2;       /* bits 12-13 */
  uint32_t fAbortOnError : 1;     /* bit 14 */
  uint32_t fDummy2 : 17;          /* bits 15-31, reserved */
  uint16_t wReserved;
  uint16_t XonLim;
  uint16_t XoffLim;
  uint8_t ByteSize;
  uint8_t Parity;
  uint8_t StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  uint16_t wReserved1;
} DCB;
#endif
TLK_STATIC_ASSERT(sizeof(DCB) == 28, "DCB is 28 bytes");

/* The comm timeouts record, milliseconds (multipliers per byte). A read of n
 * bytes gives up when ReadTotalTimeoutMultiplier * n + ReadTotalTimeoutConstant
 * has passed (no total limit when both are 0), or when two consecutive bytes
 * are more than ReadIntervalTimeout apart (0: no interval limit; the wait for
 * the first byte is never cut by it). All three 0: wait until all n bytes are
 * there. ReadIntervalTimeout 0xFFFFFFFF with both totals 0: return at once
 * with what has arrived. A write of n bytes may take
 * WriteTotalTimeoutMultiplier * n + WriteTotalTimeoutConstant (both 0: no
 * limit). */
#if !defined(_WIN32)
typedef struct COMMTIMEOUTS {
  uint32_t ReadIntervalTimeout;
  uint32_t ReadTotalTimeoutMultiplier;
  uint32_t ReadTotalTimeoutConstant;
  uint32_t WriteTotalTimeoutMultiplier;
  uint32_t WriteTotalTimeoutConstant;
} COMMTIMEOUTS;
#endif
TLK_STATIC_ASSERT(sizeof(COMMTIMEOUTS) == 20, "COMMTIMEOUTS is five u32");

/* Answers and deadlines on a serial line (a local port, or a remote one
 * through the TCP plug-in, which runs the same line code).
 *
 * Late answers. The protocol carries no request numbers: an answer is known
 * only by the order in which it arrives. A request whose answer did not
 * start within the read timeouts is owed that answer. The next request of
 * the session goes out only once the owed answer has arrived (it is then
 * absorbed, never handed to anyone) or has been given up; a call that would
 * send while an answer is owed waits for it for at most 4 answer budgets and
 * otherwise ends with TLK_E_RESPONSE_TIMEOUT, its request unsent. An owed
 * answer is given up once the line has been quiet for one budget and the
 * request is older than the longest lateness seen on the session plus one
 * budget, and at least 12 budgets. The answer budget B is what the timeouts
 * allow for an answer's first bytes: ReadTotalTimeoutMultiplier * 3 +
 * ReadTotalTimeoutConstant (ReadIntervalTimeout when both are 0), at most
 * 5000 ms. A request in the other framing (detection asks in the legacy
 * framing after an unanswered V4 query) need not wait: a late answer of the
 * other framing fails its check. So a successful call returned the answer
 * to its own request. What remains possible with an untagged protocol: an
 * answer later than its give-up age. The first answer after a give-up is
 * handed out only when no more bytes follow it within one budget (otherwise
 * TLK_E_RESPONSE_TIMEOUT: a code, not data, once the library saw the late
 * answer arrive); a given-up answer that arrives later still, inside a later
 * exchange, can be taken for the answer to that exchange's request. A
 * target that silently ignores a request (rather than answering "Invalid
 * command.") holds the session's next request back the same way until the
 * give-up.
 *
 * Deadlines. Whatever the line sends (silence, noise, a trickle of bytes
 * each within the interval timeout, a flood, echoes, frames that never end,
 * telnet option storms), one exchange ends within
 *   4 * B                                    waiting for an owed answer or a quiet line
 * + WriteTotalTimeoutMultiplier * F + WriteTotalTimeoutConstant   the request frame of F bytes
 * + R(n)                                     the answer to a response of n bytes
 * + ReadTotalTimeoutMultiplier + ReadTotalTimeoutConstant         the last read's overrun
 * where R(n) = ReadTotalTimeoutMultiplier * 3 + ReadTotalTimeoutConstant
 *            + ReadTotalTimeoutMultiplier * (7 + 2n)    (the longest frame, every byte doubled)
 *            + 2 * 10 * (4103 + 2n) * 1000 / baud ms   (that frame behind 4096 bytes of noise
 *                                                        at the line's speed)
 *            + ReadIntervalTimeout
 * (a multiplier or interval of 0xFFFFFFFF counts as 0). A line that only
 * sends noise ends an exchange after 4096 bytes that start no frame, sooner
 * than that bound when it floods. Calls make at most these exchanges:
 *   TlkSendRecvPacket: 1 (the line synchronisation 0xBF: its pauses only).
 *   TlkDetect, TlkLinSyncAndDetect and the detection that any call makes on
 *     first use: 3 when it fails at the first query (V4 probe, legacy query,
 *     brief legacy query); on a V4 target ten configuration parameter
 *     queries (the probe among them) and the recorder limits.
 *   Variable reads and writes: 2 (a 16-bit address form, then the 32-bit
 *     one), plus detection.
 *   Block reads and writes: legacy targets up to 15 attempts per chunk;
 *     V4 targets one per chunk plus (n / chunk + 9) / 10 repeats for an n-byte
 *     block; chunks of the MTU or command buffer, at most 255 bytes.
 *   Calls that poll the target (pipe flushes, application commands, SFIO
 *     responses, the flash programmer) make exchanges until their own
 *     timeout argument or configured timeout has passed, each bounded as
 *     above.
 * A plug-in other than the built-in TCP one runs its own exchanges; its
 * deadlines are the plug-in's. */

/* Framing generations of the serial frame codec: the legacy framing with a
 * byte-sum check value and the V4 framing with a CRC-8 check value. */
#define TLK_FRAMING_LEGACY 3
#define TLK_FRAMING_V4     4

/* Tests whether `connectString` is a serial connect string and parses it:
 *   [ws] RS232<anything up to ';'> ; [ws] [port [ws] = [ws]] COM<n> <keys>
 * where "RS232" is matched without regard to case, "port" likewise, "COM" is
 * upper case, and the keys "speed", "tmoRI", "tmoRTM", "tmoRTC", "tmoWTM" and
 * "tmoWTC" (case-sensitive, anywhere after the COM token, each followed by
 * [ws] = [ws] and a decimal, 0x-hexadecimal or 0-octal integer) set the baud
 * rate and the five comm timeouts. A missing key, or one whose value does not
 * scan or does not fit in 32 bits, keeps its default (TlkGetRS232Defaults).
 * `comPort` (COM1 is 1), `dcb` and `timeouts` may each be NULL; they are
 * written only on success.
 * Returns TLK_S_OK for a serial connect string; TLK_E_INVALIDARG when the
 * first field (up to ';') is longer than 255 characters; TLK_E_FAIL when the
 * string is not a serial connect string (also when the COM number does not
 * fit in an int); TLK_E_POINTER when `connectString` is NULL. */
TLK_API TlkResult TlkIsRS232ConnectString(const wchar_t* connectString, int* comPort, DCB* dcb, COMMTIMEOUTS* timeouts);

/* Builds the serial connect string of `comPort` into `buffer`:
 * "RS232; port=COM<n>;", then "speed=<baud>;" when `dcb` is given, then one
 * "tmoXX=<value>;" for each timeout of `timeouts` (when given) that differs
 * from its default. Copy-out convention for `buffer` of `*size` characters:
 * a NULL `size` returns TLK_S_FALSE; a NULL `buffer` stores the required size
 * in characters, terminator included, through `size` and returns TLK_S_OK;
 * otherwise the text is copied and always NUL-terminated, and the result is
 * TLK_S_FALSE when it was cut (the buffer then holds the text that fitted),
 * else TLK_S_OK. `*size` is not changed when a buffer is given. */
TLK_API TlkResult TlkBuildRS232ConnectString(int comPort, const DCB* dcb, const COMMTIMEOUTS* timeouts, wchar_t* buffer, int* size);

/* Fills whichever records are given with the defaults: 9600 bit/s, 8 data
 * bits, no parity, one stop bit, binary mode, RTS enabled, XON/XOFF limits
 * 100 and characters 0x11/0x13 (bit field 0x1001); timeouts 40, 40, 50, 40,
 * 50. Returns TLK_S_OK always. */
TLK_API TlkResult TlkGetRS232Defaults(DCB* dcb, COMMTIMEOUTS* timeouts);

/* ======================================================================== */
/* Sessions and packet exchange                                              */
/* ======================================================================== */

/* Opens a session on COM<portIndex + 1> at `speed` bit/s with the default
 * timeouts. `remoteServer` NULL or empty opens the local port; otherwise the
 * port of that remote communication server (at most 400 characters, else
 * TLK_E_INVALIDARG), through its transport plug-in. The target is not
 * contacted. On success stores the handle in *out and returns a non-negative
 * code. On failure stores NULL in *out and returns TLK_E_POINTER (out NULL,
 * nothing else happens), TLK_E_OUTOFMEMORY, TLK_E_FAIL (port missing, busy
 * or not configurable) or TLK_E_CONNECT_STRING. */
TLK_API TlkResult TlkOpenCom(TlkHandle* out, int32_t portIndex, int32_t speed,
                             const wchar_t* remoteServer);

/* Opens a session from a connect string: a serial connect string
 * ("RS232;port=COM3;speed=115200;tmoRI=40;..."), a plug-in connect string or
 * the name of a stored connection. The target is not contacted. Results and
 * *out as TlkOpenCom(); a string of no known kind gives
 * TLK_E_CONNECT_STRING. */
TLK_API TlkResult TlkOpenComEx(TlkHandle* out, const wchar_t* connectString);

/* Closes the session and frees it. Any thread may close a session, also
 * while other threads are in calls on it: the close returns once those
 * calls have ended and the port is closed. A call that holds the session
 * when the close comes runs to its end with its own result; calls that wait
 * for the session then, and every call made with the handle afterwards,
 * return TLK_E_NOT_OPEN, as for a NULL handle. A handle is never handed out
 * twice, so an old handle never reaches a session opened later. Closing a
 * NULL, closed or unknown handle does nothing. (A close from inside a call
 * on the same session, such as a plug-in calling back, returns at once; the
 * session goes when that call ends.) */
TLK_API void TlkCloseCom(TlkHandle handle);

/* Why the last failed open failed. A failed TlkOpenCom or TlkOpenComEx
 * leaves no session, and its result code (TLK_E_FAIL for a serial device
 * that cannot be opened) stays what it always was; the reason is kept in
 * one process-wide record that survives the failed session, written by the
 * last open that failed in any thread, and shown in the log as well.
 * `cause` is one of TLK_OPENFAIL_*; `text` is the reason in words, for
 * people ("/dev/ttyUSB0: the device is in use by process 4711 (minicom)").
 * Texts are UTF-8, NUL-terminated, cut to fit. The named-connection
 * functions write the record too when a settings file they read or write
 * is damaged or no settings database (cause TLK_OPENFAIL_SETTINGS_DAMAGED,
 * with the file in `path`), keeping their own result codes. */
#define TLK_OPENFAIL_NONE           0u /* no open has failed yet */
#define TLK_OPENFAIL_NOT_FOUND      1u /* no such device */
#define TLK_OPENFAIL_BUSY           2u /* in use by another program (holderPid when found) */
#define TLK_OPENFAIL_ACCESS_DENIED  3u /* no permission (group names the device's group) */
#define TLK_OPENFAIL_NOT_A_TERMINAL 4u /* a file or device that is no serial port */
#define TLK_OPENFAIL_SETTINGS       5u /* the device refused the line settings (speed) */
#define TLK_OPENFAIL_OTHER          6u /* any other reason; see osError and text */
#define TLK_OPENFAIL_SETTINGS_DAMAGED 7u /* a settings file (path) is damaged or foreign */

typedef struct TlkOpenFailure {
  TlkResult result;    /* the code the open returned */
  uint32_t cause;      /* TLK_OPENFAIL_* */
  int32_t osError;     /* the system's error number (errno), 0 when none */
  int32_t holderPid;   /* a process that holds a busy device, 0 when not found */
  int32_t comNumber;   /* the COM number opened (COM1 is 1), 0 when none */
  char path[256];      /* the device path that was tried */
  char group[64];      /* the group that owns a device access was denied to */
  char text[256];      /* the reason in words */
} TlkOpenFailure;

/* Copies the record of the last failed open into `*failure`. Returns 0 when
 * an open has failed since the process started, TLK_S_FALSE (with the record
 * zeroed and cause TLK_OPENFAIL_NONE) when none has, TLK_E_POINTER for a NULL
 * `failure`. */
TLK_API TlkResult TlkGetLastOpenFailure(TlkOpenFailure* failure);

/* The version of the library that is loaded: major << 16 | minor << 8 |
 * patch (1.0.0 is 0x010000). */
TLK_API uint32_t TlkGetVersion(void);

/* The device path that COM<comNumber> names (COM1 is 1), found as an open
 * would find it: the environment variable TLK_COM<n>, else the value COM<n>
 * under the settings-store key Software\Quorvane\Tarvelo\Ports, else
 * /dev/ttyS<n-1>. Writes the path (UTF-8, NUL-terminated) into `buffer` of
 * `size` bytes and where it came from into `*source` (may be NULL). Returns
 * 0, TLK_S_FALSE when the path was cut to fit, TLK_E_INVALIDARG for a number
 * below 1, TLK_E_POINTER for a NULL buffer or a size of 0. */
#define TLK_COMSRC_ENVIRONMENT 1u
#define TLK_COMSRC_SETTINGS    2u
#define TLK_COMSRC_DEFAULT     3u
TLK_API TlkResult TlkGetComPortDevice(int32_t comNumber, char* buffer, uint32_t size, uint32_t* source);

/* The COM port mappings of the settings store (value COM<n> under
 * Software\Quorvane\Tarvelo\Ports), for the current user (`machine` 0,
 * TLK_NAMEDCONN_USER) or the machine (1, TLK_NAMEDCONN_MACHINE). An open
 * of COM<n> takes TLK_COM<n> first, then the user's mapping, then the
 * machine's, then /dev/ttyS<n-1>; TlkGetComPortDevice shows the outcome.
 * Paths are absolute, UTF-8, 1 to TLK_COMPORT_MAX_PATH bytes, without
 * control characters. Results common to the three: TLK_E_INVALIDARG for a
 * number below 1; TLK_E_ACCESSDENIED when the settings file cannot be read
 * or written; TLK_E_SETTINGS_DAMAGED for a damaged settings file (its name
 * in the record of TlkGetLastOpenFailure, cause
 * TLK_OPENFAIL_SETTINGS_DAMAGED), which is left as it is. */
#define TLK_COMPORT_MAX_PATH 255

/* Maps COM<comNumber> to `path` in that scope, replacing any mapping of the
 * number there in one step. 0; TLK_E_POINTER for a NULL path;
 * TLK_E_INVALIDARG also for a path outside the rules above (nothing is
 * stored); TLK_E_FAIL when the value cannot be written. */
TLK_API TlkResult TlkSetComPortMapping(int32_t comNumber, int32_t machine, const char* path);
/* The path that scope maps COM<comNumber> to, NUL-terminated into `buffer`
 * of `size` bytes: 0; TLK_S_FALSE when it was cut to fit; TLK_E_POINTER for
 * a NULL buffer or a size of 0; TLK_E_FAIL when the scope maps no such
 * number (the buffer then holds an empty text). */
TLK_API TlkResult TlkGetComPortMapping(int32_t comNumber, int32_t machine, char* buffer, uint32_t size);
/* Removes the mapping of COM<comNumber> from that scope: 0; TLK_E_FAIL when
 * there is none. */
TLK_API TlkResult TlkDeleteComPortMapping(int32_t comNumber, int32_t machine);

/* Exchanges one raw legacy packet: sends `command` with `dataLength` bytes
 * of `data` and receives up to `responseSize` payload bytes into `response`.
 * `feature` names the service class (0 memory and information, 1 scope, 2
 * recorder, 3 application commands, 5 SFIO, 6 pipes). Command 0xBF
 * synchronises the line and reads no response. Returns the target's status
 * (s, or 0x80000000 | s when its bit 7 is set); TLK_E_NOT_OPEN for a NULL
 * handle; without sending anything, TLK_E_POINTER for `response` NULL with
 * responseSize above 0 or `data` NULL with dataLength above 0, and
 * TLK_E_INVALIDARG for more than 255 data bytes behind a command below 0xC0;
 * or a transport failure (TLK_E_PORT_WRITE, TLK_E_RESPONSE_TIMEOUT,
 * TLK_E_RESPONSE_CHECKSUM, TLK_E_RESPONSE_OVERFLOW). On failure `response`
 * may hold part of a response. */
TLK_API TlkResult TlkSendRecvPacket(TlkHandle handle, uint8_t command, const void* data,
                                    uint16_t dataLength, void* response,
                                    uint16_t responseSize, int32_t feature);

/* Exchanges one raw V4 packet: as TlkSendRecvPacket() in the V4 framing,
 * storing the number of payload bytes received in *received (0 when none
 * arrived; may be NULL; not written for a NULL handle). The target is not
 * detected first. Returns the target's status, TLK_E_NOT_OPEN for a NULL
 * handle, TLK_E_POINTER for `response` NULL with responseSize above 0, or a
 * transport failure. */
TLK_API TlkResult TlkSendRecvPacketV4(TlkHandle handle, uint8_t command, const void* data,
                                      uint16_t dataLength, void* response,
                                      uint16_t responseSize, uint16_t* received,
                                      int32_t feature);

/* Obsolete: whatever the arguments (a NULL handle included), both return
 * TLK_E_OBSOLETE and do nothing. Use TlkSendRecvPacket(). */
TLK_API TlkResult TlkSendPacket(TlkHandle handle, ...);
TLK_API TlkResult TlkRecvResponse(TlkHandle handle, ...);

/* ======================================================================== */
/* Target detection, board information and configuration parameters         */
/* ======================================================================== */

/* Board information: what detection learned about the target, in host byte
 * order. 35 bytes, the layout of the legacy board-information response. */
#pragma pack(push, 1)
typedef struct TlkBoardInfo {
  uint8_t protocolVersion;     /* driver protocol version; 0: not detected; V4 targets: 4 */
  uint8_t configFlags;         /* TLK_CFG_* */
  uint8_t busWidth;            /* bytes per address unit; 0 is invalid; V4 targets: 1 */
  uint8_t infoByte3;           /* passed through from the target */
  uint8_t infoByte4;           /* passed through from the target */
  uint8_t commandBufferSize;   /* largest request payload; 0 is invalid */
  uint16_t recorderBufferSize; /* legacy recorder buffer in bytes */
  uint16_t recorderTimeBase;   /* bits 15-14 unit (3 ns, 2 us, 1 ms, 0 s), bits 13-0 count */
  char boardName[25];          /* board description, not necessarily terminated */
} TlkBoardInfo;
#pragma pack(pop)
TLK_STATIC_ASSERT(sizeof(TlkBoardInfo) == 35, "TlkBoardInfo is 35 bytes");
TLK_STATIC_ASSERT(offsetof(TlkBoardInfo, recorderBufferSize) == 6, "TlkBoardInfo layout");
TLK_STATIC_ASSERT(offsetof(TlkBoardInfo, recorderTimeBase) == 8, "TlkBoardInfo layout");
TLK_STATIC_ASSERT(offsetof(TlkBoardInfo, boardName) == 10, "TlkBoardInfo layout");

/* Bits of TlkBoardInfo.configFlags. */
#define TLK_CFG_BIGENDIAN      0x01u /* big-endian target */
#define TLK_CFG_NO_SIZED_READ  0x02u /* legacy reads avoid the sized read commands */
#define TLK_CFG_NO_SIZED_WRITE 0x04u /* legacy writes avoid the sized write commands */
#define TLK_CFG_ADDR32         0x08u /* protocol 3 or later: use 32-bit address forms */

/* Limits of one recorder instance. */
typedef struct TlkRecorderLimits {
  uint64_t baseTimeNs;    /* fastest sampling period in nanoseconds */
  uint32_t bufferSize;    /* recorder memory in bytes */
  uint32_t overheadBytes; /* bytes the target keeps for itself inside bufferSize */
  uint32_t overheadItems; /* 8-byte units the target keeps for itself inside bufferSize */
} TlkRecorderLimits;
TLK_STATIC_ASSERT(offsetof(TlkRecorderLimits, bufferSize) == 8, "TlkRecorderLimits layout");
TLK_STATIC_ASSERT(offsetof(TlkRecorderLimits, overheadItems) == 16, "TlkRecorderLimits layout");
TLK_STATIC_ASSERT(sizeof(TlkRecorderLimits) == 24, "TlkRecorderLimits is 24 bytes");

/* Detects the target: asks for the V4 configuration parameters, and when the
 * target does not answer them (and never did in this session) for the legacy
 * board information (0xC0, or the brief 0xC8 when 0xC0 is refused). The board
 * information is cached in the session and copied to `info` when it is not
 * NULL. Returns the result of the answering query (0 or a positive target
 * status) on success; on failure the failing exchange's code, or
 * TLK_E_CANT_DETECT when a target that spoke V4 before no longer does. On
 * failure the session counts as undetected and `info` is not written. */
TLK_API TlkResult TlkDetect(TlkHandle handle, TlkBoardInfo* info);

/* As TlkDetect(), after synchronising the line first (on a serial line: a
 * break and two 0x55 bytes; its outcome is ignored). */
TLK_API TlkResult TlkLinSyncAndDetect(TlkHandle handle, TlkBoardInfo* info);

/* Copies the cached board information into `info` (NULL: nothing copied),
 * detecting the target first when the session has not detected it. Returns
 * 0, or TLK_E_CANT_DETECT, TLK_E_BUFFER_TOO_SMALL (command buffer size 0) or
 * TLK_E_SIZE_BUS_WIDTH (bus width 0); `info` is not written on failure. */
TLK_API TlkResult TlkGetInfo(TlkHandle handle, TlkBoardInfo* info);

/* Reads the V4 configuration parameter `name` (1 to 126 characters) as text
 * into `buffer` of `size` bytes: at most size - 1 characters and a 0. Returns
 * 0 on success; TLK_E_BUFFER_TOO_SMALL for a NULL buffer, a size of 1 or less,
 * or a text that did not fit (the buffer then holds the cut, terminated
 * text); TLK_E_INVALIDARG for a name that is too long or empty or when
 * size + name length + 1 exceeds 512 (nothing sent); TLK_E_POINTER for a NULL
 * name; TLK_E_V4_ONLY on a legacy target; TLK_E_RESPONSE when the answer does
 * not hold the name, a separator and a value. */
TLK_API TlkResult TlkGetConfigParameterString(TlkHandle handle, const char* name, char* buffer,
                                              int size);

/* Reads the one-byte V4 configuration parameter `name` into `*value` (NULL:
 * read and dropped). Results as TlkGetConfigParameterString(); `*value` is
 * written only on success. */
TLK_API TlkResult TlkGetConfigParameterU8(TlkHandle handle, const char* name, uint8_t* value);

/* Reads the integer V4 configuration parameter `name` (a V4 unsigned integer,
 * full 64 bits) into `*value` (NULL: read and dropped). Results as
 * TlkGetConfigParameterString(); `*value` is written only on success. */
TLK_API TlkResult TlkGetConfigParameterULEB(TlkHandle handle, const char* name, uint64_t* value);

/* Reads the limits of recorder `instance` (low 16 bits used) into `*limits`.
 * A V4 target is asked; a legacy target's limits come from its board
 * information (instance 0 only, else TLK_E_NO_RESOURCE_INSTANCE). Returns 0
 * (or a positive target status); TLK_E_BUFFER_POINTER for a NULL `limits`;
 * TLK_E_TOO_MANY_ENTITIES for an instance above 255 on a V4 target (nothing
 * sent); TLK_E_RESPONSE for an answer shorter than its four integers (the
 * values read so far are in `*limits`, the rest 0). */
TLK_API TlkResult TlkGetRecorderLimits(TlkHandle handle, int instance, TlkRecorderLimits* limits);

/* ======================================================================== */
/* Memory reads, writes and byte order                                       */
/* ======================================================================== */

/* Addresses are 64-bit; legacy targets take 16- or 32-bit addresses counted
 * in bus-width units (TlkBoardInfo.busWidth), V4 targets byte addresses.
 * Sizes are byte counts. Every function detects the target on first use
 * (failures: TLK_E_CANT_DETECT, TLK_E_BUFFER_TOO_SMALL, TLK_E_SIZE_BUS_WIDTH)
 * and then serves the call in the target's protocol generation. Common
 * failures: TLK_E_BUFFER_POINTER for a NULL buffer with a size above 0
 * (nothing sent); TLK_E_ADDR64_NOT_SUPPORTED for a legacy address beyond 32
 * bits; TLK_E_SIZE for size 0 on a legacy target (V4 targets: 0, nothing
 * sent); TLK_E_ADDR32_NOT_SUPPORTED when a legacy transfer needs 32-bit
 * addresses the target lacks; TLK_E_BUFFER_TOO_SMALL when the target's
 * command buffer cannot carry one bus-width unit per request;
 * TLK_E_INVALID_COMMAND when the target knows no form of the command;
 * TLK_E_RESPONSE for a V4 answer shorter than asked for; and every failure
 * of the exchange itself. A failing transfer may leave the chunks before the
 * failure read into the buffer, or written on the target. */

/* Reads `size` bytes of target memory at `address` into `dest`, as they are
 * (no byte-order conversion). */
TLK_API TlkResult TlkReadDataMem(TlkHandle handle, void* dest, uint64_t address, uint16_t size);

/* Reads a variable of `size` bytes at `address` into `dest` in host byte
 * order; sizes 1, 2 and 4 use the sized read commands where the target has
 * them. */
TLK_API TlkResult TlkReadVar(TlkHandle handle, void* dest, uint64_t address, uint16_t size);

/* Read a 1-, 2- or 4-byte variable at `address` into `dest` (which must hold
 * that many bytes) in host byte order. */
TLK_API TlkResult TlkReadVar8(TlkHandle handle, void* dest, uint64_t address);
TLK_API TlkResult TlkReadVar16(TlkHandle handle, void* dest, uint64_t address);
TLK_API TlkResult TlkReadVar32(TlkHandle handle, void* dest, uint64_t address);

/* Writes `size` bytes from `src` to target memory at `address`, unchanged. */
TLK_API TlkResult TlkWriteDataMem(TlkHandle handle, const void* src, uint64_t address,
                                  uint16_t size);

/* Writes `size` bytes from `src` at `address` under the `size` mask bytes of
 * `mask`; the target applies the mask. A NULL mask is a plain write on a V4
 * target and TLK_E_BUFFER_POINTER on a legacy target (nothing sent). */
TLK_API TlkResult TlkWriteDataMemMask(TlkHandle handle, const void* src, const void* mask,
                                      uint64_t address, uint16_t size);

/* Writes the variable of `size` bytes at `address` from `src`, given in host
 * byte order. */
TLK_API TlkResult TlkWriteVar(TlkHandle handle, const void* src, uint64_t address, uint16_t size);

/* Writes the bits of a variable selected by `mask`: value and mask of `size`
 * bytes each, in host byte order. A NULL mask is treated as by
 * TlkWriteDataMemMask(). */
TLK_API TlkResult TlkWriteVarBits(TlkHandle handle, const void* src, const void* mask,
                                  uint64_t address, uint16_t size);

/* Convert `size` bytes of `buffer` in place from target to host byte order
 * (TlkMtoH) or back (TlkHtoM). For a big-endian target all `size` bytes are
 * reversed as a whole, so pass one value at a time. Return 0, or a detection
 * failure, or TLK_E_BUFFER_POINTER for a NULL buffer with a size above 0. */
TLK_API TlkResult TlkMtoH(TlkHandle handle, void* buffer, uint16_t size);
TLK_API TlkResult TlkHtoM(TlkHandle handle, void* buffer, uint16_t size);

/* ======================================================================== */
/* Scope, oscilloscope and recorder                                          */
/* ======================================================================== */

/* Records of this section have natural C alignment (no packing); the sizes
 * asserted are those of x86-64 Linux. */

/* One variable of the legacy scope interface (TlkSetupScope). The session
 * keeps the records, buffer pointers included, until the next setup. */
typedef struct TlkScopeVar {
  uint8_t size;        /* bytes of the variable; 0 is refused */
  uint32_t address;    /* target address, in the target's address units */
  void* buffer;        /* receives the value in host byte order at every TlkReadScope */
  uint32_t bufferSize; /* capacity of `buffer`; at least `size` */
} TlkScopeVar;

/* The setup of one oscilloscope instance; only `varCount` is read. */
typedef struct TlkOscSetup {
  uint8_t varCount; /* number of TlkOscVar records */
} TlkOscSetup;

/* One oscilloscope variable. */
typedef struct TlkOscVar {
  uint64_t address; /* target address */
  uint8_t size;     /* 1, 2, 4 or 8 */
} TlkOscVar;

/* The setup of one recorder instance. */
typedef struct TlkRecorderSetup {
  uint32_t totalSamples;      /* buffer length in sample points */
  uint32_t pretriggerSamples; /* points kept from before the trigger; below totalSamples */
  uint32_t timeDivisor;       /* sampling period in units of the recorder's base time */
  uint8_t varCount;           /* number of TlkRecorderVar records */
} TlkRecorderSetup;

/* One recorder variable: recorded, a trigger, or both. */
typedef struct TlkRecorderVar {
  uint64_t address;   /* target address */
  uint64_t threshold; /* trigger level (a trigger variable's low `size` bytes) */
  uint8_t size;       /* 1, 2, 4 or 8 */
  uint8_t flags;      /* TLK_RECVAR_* */
} TlkRecorderVar;

/* What a recorder instance holds, as the target describes it. */
typedef struct TlkRecorderInfo {
  uint64_t bufferAddress; /* target address of the circular buffer */
  uint32_t pointSize;     /* bytes of one sample point */
  uint32_t pointCount;    /* sample points in the buffer */
  uint32_t startIndex;    /* index of the oldest point */
  uint16_t varCount;      /* recorded variables */
  uint8_t status;         /* recorder state: TLK_RECSTATE_* on legacy targets */
} TlkRecorderInfo;

#if defined(__x86_64__)
TLK_STATIC_ASSERT(sizeof(TlkScopeVar) == 24, "TlkScopeVar is 24 bytes");
TLK_STATIC_ASSERT(sizeof(TlkOscSetup) >= 1, "TlkOscSetup holds the count");
TLK_STATIC_ASSERT(sizeof(TlkOscVar) == 16, "TlkOscVar is 16 bytes");
TLK_STATIC_ASSERT(sizeof(TlkRecorderSetup) == 16, "TlkRecorderSetup is 16 bytes");
TLK_STATIC_ASSERT(sizeof(TlkRecorderVar) == 24, "TlkRecorderVar is 24 bytes");
TLK_STATIC_ASSERT(sizeof(TlkRecorderInfo) == 24, "TlkRecorderInfo is 24 bytes");
#endif

/* Bits of TlkRecorderVar.flags. A V4 target receives all eight bits; a
 * legacy target takes one trigger variable of 1, 2 or 4 bytes with one
 * condition and refuses bits 0x40 and 0x80. */
#define TLK_RECVAR_CMP_MASK      0x03u /* comparison of a trigger variable: 1, 2 or 3 */
#define TLK_RECVAR_CMP_UNSIGNED  0x01u
#define TLK_RECVAR_CMP_SIGNED    0x02u /* the threshold is sign-extended from `size` bytes */
#define TLK_RECVAR_TRIGGER_ONLY  0x04u /* feeds the trigger, not recorded */
#define TLK_RECVAR_TRIG_COND1    0x10u /* trigger condition 1 (legacy trigger mode 1) */
#define TLK_RECVAR_TRIG_COND2    0x20u /* trigger condition 2 (legacy trigger mode 2) */
#define TLK_RECVAR_RAW_THRESHOLD 0x80u /* V4: the whole 64-bit threshold is sent */

/* Controls of TlkControlRecorder. */
#define TLK_RECCTL_NONE  0
#define TLK_RECCTL_START 1
#define TLK_RECCTL_STOP  2

/* Recorder states that TlkGetRecorderStatus and TlkRecorderInfo.status
 * report for a legacy target; a V4 target reports values of its own. */
#define TLK_RECSTATE_IDLE     1 /* neither running nor finished */
#define TLK_RECSTATE_RUNNING  2
#define TLK_RECSTATE_PREPARED 5 /* finished: the data can be read back */

/* Scope and recorder functions detect the target on first use (failures:
 * TLK_E_CANT_DETECT, TLK_E_BUFFER_TOO_SMALL, TLK_E_SIZE_BUS_WIDTH) and serve
 * the call in its protocol generation; instance numbers are the low 16 bits
 * of `instance`, at most 255 on a V4 target (else TLK_E_TOO_MANY_ENTITIES,
 * nothing sent) and 0 on a legacy target (else
 * TLK_E_NO_RESOURCE_INSTANCE). Failures of the exchange itself, the
 * target's own status codes included, are returned unchanged. */

/* Sets up the legacy scope interface: `count` (1 to 8) variables, each read
 * into its own buffer by TlkReadScope(). NULL `vars` or a count of 0 sends
 * the stored setup again (buffers included). On a V4 target the setup runs
 * on oscilloscope instance 0. Returns TLK_E_TOO_MANY_ENTITIES for a count
 * outside 1..8 (also with nothing stored), TLK_E_SIZE for a variable of size
 * 0, TLK_E_BUFFER_TOO_SMALL for a size above its bufferSize or a setup longer
 * than the target's command buffer, TLK_E_ADDR32_NOT_SUPPORTED when 32-bit
 * addresses are needed and the target lacks them, TLK_E_INVALID_COMMAND when
 * the target refused every form. Nothing is stored on failure; the session
 * keeps the records (and buffer pointers) of the last accepted setup. */
TLK_API TlkResult TlkSetupScope(TlkHandle handle, int count, const TlkScopeVar* vars);

/* Reads one sample of the stored scope setup in one exchange and copies each
 * value, in host byte order, into its variable's buffer. Returns
 * TLK_E_UNEXPECTED with nothing set up, TLK_E_BUFFER_POINTER when a stored
 * variable has no buffer (a setup made through TlkSetupOscilloscope() on a
 * legacy target), TLK_E_ENTRY_DATA on a V4 target whose instance 0 was set
 * up differently since (no buffer is written then). */
TLK_API TlkResult TlkReadScope(TlkHandle handle);

/* Sets up oscilloscope `instance` with `setup->varCount` variables (0 to
 * 255) of 1, 2, 4 or 8 bytes. On a legacy target: instance 0 only, at most 8
 * variables (else TLK_E_V4_ONLY), addresses below 2^32 (else
 * TLK_E_ADDR64_NOT_SUPPORTED), through the legacy scope (without buffers).
 * Returns TLK_E_BUFFER_POINTER for a NULL setup or variables, TLK_E_SIZE for
 * another size, TLK_E_COMMAND_TOO_LONG when the target's MTU is below 26;
 * these refusals leave the session's record of the instance unchanged. */
TLK_API TlkResult TlkSetupOscilloscope(TlkHandle handle, int instance, const TlkOscSetup* setup,
                                       const TlkOscVar* vars);

/* Reads one sample of oscilloscope `instance` into `buffer` of `bufferSize`
 * bytes: the values in setup order, back to back, in host byte order when
 * `convert` is non-zero, else in target order. Returns TLK_E_BUFFER_POINTER
 * for a NULL buffer, TLK_E_TOO_MANY_ENTITIES for an instance not set up
 * since detection, TLK_E_SIZE when the sample is larger than the buffer,
 * TLK_E_RESPONSE when the target's answer is not one sample long. On a legacy
 * target any instance number reads the legacy scope. */
TLK_API TlkResult TlkReadOscilloscopeData(TlkHandle handle, int instance, void* buffer,
                                          uint32_t bufferSize, int convert);

/* Sets up recorder `instance`: `setup->varCount` variables of 1, 2, 4 or 8
 * bytes, recorded unless TLK_RECVAR_TRIGGER_ONLY; at least one recorded.
 * V4 targets: TLK_E_INVALID_SIZE for no variables, no recorded variable or
 * another size; TLK_E_COMMAND_TOO_LONG for an MTU below 26. Legacy targets:
 * TLK_E_V4_ONLY for what the legacy recorder cannot express (counts or
 * divisor above 0xFFFF, both trigger conditions, flags 0x40 or 0x80, a
 * trigger variable of 8 bytes, a second trigger variable),
 * TLK_E_TOO_MANY_ENTITIES for 0 or more than 8 recorded variables,
 * TLK_E_ENTRY_DATA for pretriggerSamples not below totalSamples,
 * TLK_E_SIZE_BUS_WIDTH for a size that is not a whole number of address
 * units. TLK_E_BUFFER_POINTER for a NULL setup or variables. */
TLK_API TlkResult TlkSetupRecorder(TlkHandle handle, int instance, const TlkRecorderSetup* setup,
                                   const TlkRecorderVar* vars);

/* TLK_RECCTL_START starts and TLK_RECCTL_STOP stops recorder `instance`;
 * TLK_RECCTL_NONE does nothing. Another control: TLK_E_NOT_IMPLEMENTED on a
 * V4 target, nothing (0) on a legacy target. */
TLK_API TlkResult TlkControlRecorder(TlkHandle handle, int instance, int control);

/* Stores the state of recorder `instance` in `*state`: TLK_RECSTATE_* on a
 * legacy target, the target's own value on a V4 target. TLK_E_BUFFER_POINTER
 * for a NULL `state`; TLK_E_RESPONSE for an empty V4 answer. */
TLK_API TlkResult TlkGetRecorderStatus(TlkHandle handle, int instance, uint8_t* state);

/* Describes recorder `instance` in `*info`. TLK_E_BUFFER_POINTER for a NULL
 * `info`; TLK_E_RESPONSE for a V4 answer shorter than its contents (the
 * fields read so far are set, the rest 0). */
TLK_API TlkResult TlkGetRecorderInfo(TlkHandle handle, int instance, TlkRecorderInfo* info);

/* Copies the name of V4 recorder `instance` into `buffer` of `size` bytes,
 * NUL-terminated. A longer name is cut to size - 1 characters and returns
 * TLK_E_BUFFER_TOO_SMALL; TLK_E_BUFFER_POINTER for a NULL buffer or a size
 * of 1 or less; TLK_E_V4_ONLY on a legacy target. */
TLK_API TlkResult TlkGetRecorderName(TlkHandle handle, int instance, char* buffer, int size);

/* Reads the capture of recorder `instance` into `buffer`: the sample points
 * oldest first, each the recorded variables' values in setup order, in host
 * byte order when `convert` is non-zero; `*info` (when not NULL) receives the
 * recorder information the read was based on. The target's figures are
 * checked before anything is read: TLK_E_ENTRY_DATA when they do not match
 * the setup made in this session, describe no data or more than 16 MiB, or a
 * start index beyond the points; TLK_E_TOO_MANY_ENTITIES for a V4 instance
 * not set up since detection. The buffer must hold the data: at least that
 * many bytes on a V4 target (else TLK_E_SIZE; bytes after the data are not
 * touched), exactly that many on a legacy target (else
 * TLK_E_INVALID_BUFFER); nothing is ever written beyond the data. A NULL
 * `buffer` is TLK_E_INVALID_BUFFER on a legacy target; on a V4 target the
 * information is still asked for and checked, and the first memory read
 * fails with TLK_E_POINTER, nothing read. */
TLK_API TlkResult TlkReadRecorderData(TlkHandle handle, int instance, TlkRecorderInfo* info,
                                      void* buffer, uint32_t bufferSize, int convert);

/* ======================================================================== */
/* Communication plug-ins                                                    */
/* ======================================================================== */

/* A communication plug-in carries the packets of a session over a medium of
 * its own. It lives in a shared object, registered in the settings store
 * (tlk plugins register), or is built into the library. Its objects are
 * C-compatible interfaces: a pointer to a struct whose first member points
 * to a table of functions; the first three entries of every table are
 * QueryInterface, AddRef and Release, and every function takes the interface
 * pointer first. Plug-ins may be written in C or C++. The library calls a
 * table's functions through the types declared here, on the pointer handed
 * out for that interface: an object with both plug-in interfaces gives each
 * a table of its own, whose functions take that interface's pointer type
 * (examples/loopback_plugin.c shows how). On Windows a plug-in is a COM
 * class, an in-process server registered with regsvr32, and these tables
 * are its COM interfaces; every thread that uses plug-ins has entered a COM
 * apartment first (the library enters none), and the task allocator below
 * is COM's.
 *
 * Reference counting: an interface handed out (by TlkGetClassObject or
 * QueryInterface) carries one reference, which its receiver gives back with
 * Release. QueryInterface answers TLK_IID_UNKNOWN and every identifier of an
 * interface the object implements; for any other identifier it sets *out to
 * NULL and returns TLK_E_NOINTERFACE.
 *
 * Strings that a plug-in hands to the library (new connect strings, error
 * texts) are allocated with TlkTaskMemAlloc(); the library frees them with
 * TlkTaskMemFree(). */

/* The calling convention of every plug-in function and callback: the
 * platform's standard convention on 32-bit Windows, the default elsewhere. */
#if defined(_WIN32) && !defined(_WIN64)
#define TLK_STDCALL __stdcall
#else
#define TLK_STDCALL
#endif

/* A class, interface or category identifier: 16 bytes, shown in the braced
 * registry form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}. */
typedef struct TlkGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} TlkGuid;
TLK_STATIC_ASSERT(sizeof(TlkGuid) == 16, "TlkGuid is 16 bytes");

/* Length of the braced text form of a TlkGuid, without its terminator. */
#define TLK_GUID_TEXT_LENGTH 38

#if defined(__GNUC__)
#define TLK_UNUSED_CONSTANT __attribute__((unused))
#else
#define TLK_UNUSED_CONSTANT
#endif

/* The identifiers shared by the library and its plug-ins. Fixed for good:
 * registered plug-ins depend on them. */
/* IUnknown {00000000-0000-0000-C000-000000000046}: answered by every object. */
static const TlkGuid TLK_IID_UNKNOWN TLK_UNUSED_CONSTANT =
    {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
/* The plug-in interface (legacy) {5B86F5D9-00EB-4909-A907-8C60AADC81B2}. */
static const TlkGuid TLK_IID_PLUGIN TLK_UNUSED_CONSTANT =
    {0x5B86F5D9, 0x00EB, 0x4909, {0xA9, 0x07, 0x8C, 0x60, 0xAA, 0xDC, 0x81, 0xB2}};
/* The plug-in interface (V4) {FE16066C-956F-4FF8-9FD2-55D7DB107048}. */
static const TlkGuid TLK_IID_PLUGIN_V4 TLK_UNUSED_CONSTANT =
    {0xFE16066C, 0x956F, 0x4FF8, {0x9F, 0xD2, 0x55, 0xD7, 0xDB, 0x10, 0x70, 0x48}};
/* The plug-in error-text interface {3D24037C-C4D2-45F9-85BF-20CC879CC1F8}. */
static const TlkGuid TLK_IID_PLUGIN_ERROR_TEXT TLK_UNUSED_CONSTANT =
    {0x3D24037C, 0xC4D2, 0x45F9, {0x85, 0xBF, 0x20, 0xCC, 0x87, 0x9C, 0xC1, 0xF8}};
/* The plug-in component category {02E9FA33-4525-4D51-BAB2-9313BC70EFD7}:
 * every communication plug-in is filed under it. */
static const TlkGuid TLK_CATID_PLUGIN TLK_UNUSED_CONSTANT =
    {0x02E9FA33, 0x4525, 0x4D51, {0xBA, 0xB2, 0x93, 0x13, 0xBC, 0x70, 0xEF, 0xD7}};
/* The built-in remote-serial plug-in {7EB112F4-2456-4418-808F-3F03DCB237CC}
 * (short ID "TCP"). */
static const TlkGuid TLK_CLSID_REMOTE_SERIAL TLK_UNUSED_CONSTANT =
    {0x7EB112F4, 0x2456, 0x4418, {0x80, 0x8F, 0x3F, 0x03, 0xDC, 0xB2, 0x37, 0xCC}};
/* The built-in board-server plug-in {71E776ED-27A9-4A3E-AAE4-5577E8DD1990}
 * (short ID "SERVER"): a board shared by `tlk serve`. */
static const TlkGuid TLK_CLSID_BOARD_SERVER TLK_UNUSED_CONSTANT =
    {0x71E776ED, 0x27A9, 0x4A3E, {0xAA, 0xE4, 0x55, 0x77, 0xE8, 0xDD, 0x19, 0x90}};
/* The example loopback plug-in of examples/ {AB9B0619-1DA2-4775-B334-20D2759DE5E5}
 * (short ID "LOOP"). */
static const TlkGuid TLK_CLSID_EXAMPLE_LOOPBACK TLK_UNUSED_CONSTANT =
    {0xAB9B0619, 0x1DA2, 0x4775, {0xB3, 0x34, 0x20, 0xD2, 0x75, 0x9D, 0xE5, 0xE5}};

/* Result codes of plug-in creation and of the settings store. */
#define TLK_E_CLASS_NOT_AVAILABLE  TLK_RESULT(0x80040111) /* the module has no such class */
#define TLK_E_CLASS_NOT_REGISTERED TLK_RESULT(0x80040154) /* no registration, or no absolute Module path */
#define TLK_E_INVALID_CLASS_STRING TLK_RESULT(0x800401F3) /* neither a class identifier nor a registered ProgID */
#define TLK_E_MODULE_NOT_FOUND     TLK_RESULT(0x8007007E) /* the registered module cannot be loaded */
#define TLK_E_PROC_NOT_FOUND       TLK_RESULT(0x8007007F) /* the module exports no TlkGetClassObject */
#define TLK_E_SETTINGS_DAMAGED     TLK_RESULT(0x800703F1) /* a settings database is damaged; it is left as it is */

typedef struct ITlkPlugin ITlkPlugin;
typedef struct ITlkPluginV4 ITlkPluginV4;
typedef struct ITlkPluginErrorText ITlkPluginErrorText;

/* The plug-in interface (legacy), TLK_IID_PLUGIN. Slots in this order:
 *   Configure: shows the plug-in's own setup for `connectString` (the
 *     plug-in's part, or a whole plug-in connect string) below the window
 *     `parentWindow` (may be NULL) and returns the new string in
 *     *newConnectString, allocated with TlkTaskMemAlloc().
 *   Connect: opens the medium named by the plug-in's part of the connect
 *     string; a failure ends the open.
 *   Disconnect: closes it; called once when the session closes.
 *   SendRecvPacket: sends one request (the low byte of `command`, then
 *     `dataLength` bytes of `data`) and fills `response` with `responseSize`
 *     bytes of the answer as the serial transport delivers it (a
 *     variable-length answer led by its length byte); returns the target's
 *     status as a result code. The library never passes NULL pointers here.
 *   LockFeature, UnlockFeature: feature locks of a shared medium. */
typedef struct ITlkPluginVtbl {
  TlkResult(TLK_STDCALL* QueryInterface)(ITlkPlugin* self, const TlkGuid* iid, void** out);
  uint32_t(TLK_STDCALL* AddRef)(ITlkPlugin* self);
  uint32_t(TLK_STDCALL* Release)(ITlkPlugin* self);
  TlkResult(TLK_STDCALL* Configure)(ITlkPlugin* self, void* parentWindow,
                                     const wchar_t* connectString, wchar_t** newConnectString);
  TlkResult(TLK_STDCALL* Connect)(ITlkPlugin* self, const wchar_t* connectString);
  TlkResult(TLK_STDCALL* Disconnect)(ITlkPlugin* self);
  TlkResult(TLK_STDCALL* SendRecvPacket)(ITlkPlugin* self, uint32_t command, const uint8_t* data,
                                          uint16_t dataLength, uint8_t* response,
                                          uint16_t responseSize, int32_t feature);
  TlkResult(TLK_STDCALL* LockFeature)(ITlkPlugin* self, int32_t feature);
  TlkResult(TLK_STDCALL* UnlockFeature)(ITlkPlugin* self, int32_t feature);
} ITlkPluginVtbl;
struct ITlkPlugin {
  const ITlkPluginVtbl* lpVtbl;
};

/* The plug-in interface (V4), TLK_IID_PLUGIN_V4: the slots of ITlkPlugin,
 * then SendRecvPacketV4, which receives up to `responseSize` bytes and
 * stores how many arrived in *received. */
typedef struct ITlkPluginV4Vtbl {
  TlkResult(TLK_STDCALL* QueryInterface)(ITlkPluginV4* self, const TlkGuid* iid, void** out);
  uint32_t(TLK_STDCALL* AddRef)(ITlkPluginV4* self);
  uint32_t(TLK_STDCALL* Release)(ITlkPluginV4* self);
  TlkResult(TLK_STDCALL* Configure)(ITlkPluginV4* self, void* parentWindow,
                                     const wchar_t* connectString, wchar_t** newConnectString);
  TlkResult(TLK_STDCALL* Connect)(ITlkPluginV4* self, const wchar_t* connectString);
  TlkResult(TLK_STDCALL* Disconnect)(ITlkPluginV4* self);
  TlkResult(TLK_STDCALL* SendRecvPacket)(ITlkPluginV4* self, uint32_t command,
                                          const uint8_t* data, uint16_t dataLength,
                                          uint8_t* response, uint16_t responseSize,
                                          int32_t feature);
  TlkResult(TLK_STDCALL* LockFeature)(ITlkPluginV4* self, int32_t feature);
  TlkResult(TLK_STDCALL* UnlockFeature)(ITlkPluginV4* self, int32_t feature);
  TlkResult(TLK_STDCALL* SendRecvPacketV4)(ITlkPluginV4* self, uint32_t command,
                                            const uint8_t* data, uint16_t dataLength,
                                            uint8_t* response, uint16_t responseSize,
                                            uint16_t* received, int32_t feature);
} ITlkPluginV4Vtbl;
struct ITlkPluginV4 {
  const ITlkPluginV4Vtbl* lpVtbl;
};

/* The plug-in error-text interface, TLK_IID_PLUGIN_ERROR_TEXT, reached by
 * QueryInterface from the plug-in interface: GetErrorText returns the text
 * of a result code of the plug-in in *text, allocated with
 * TlkTaskMemAlloc(). */
typedef struct ITlkPluginErrorTextVtbl {
  TlkResult(TLK_STDCALL* QueryInterface)(ITlkPluginErrorText* self, const TlkGuid* iid, void** out);
  uint32_t(TLK_STDCALL* AddRef)(ITlkPluginErrorText* self);
  uint32_t(TLK_STDCALL* Release)(ITlkPluginErrorText* self);
  TlkResult(TLK_STDCALL* GetErrorText)(ITlkPluginErrorText* self, TlkResult code, wchar_t** text);
} ITlkPluginErrorTextVtbl;
struct ITlkPluginErrorText {
  const ITlkPluginErrorTextVtbl* lpVtbl;
};

/* What a plug-in's shared object exports, by these names:
 *
 * TlkGetClassObject: creates a new object of class `clsid` and stores its
 * interface `iid` (with one reference) in *out. On failure stores NULL and
 * returns TLK_E_CLASS_NOT_AVAILABLE for a class it does not have,
 * TLK_E_NOINTERFACE for an interface the class lacks. */
typedef TlkResult(TLK_STDCALL* TlkGetClassObjectFn)(const TlkGuid* clsid, const TlkGuid* iid,
                                                     void** out);
#define TLK_GET_CLASS_OBJECT_SYMBOL "TlkGetClassObject"

/* TlkGetPluginRegistration: describes class number `index` (from 0) of the
 * module for its registration; returns 0 and fills `info`, or TLK_S_FALSE
 * past the last class. The strings are the module's own constant data. */
typedef struct TlkPluginRegistration {
  TlkGuid clsid;
  const wchar_t* userTypeName;          /* shown to users; 1 to 255 characters */
  const wchar_t* progId;                /* e.g. L"Vendor.Medium.1"; NULL: none */
  const wchar_t* const* stdConnStrings; /* the plug-in's parts of its standard connect
                                           strings, NULL-terminated; NULL: none */
} TlkPluginRegistration;
typedef TlkResult(TLK_STDCALL* TlkGetPluginRegistrationFn)(uint32_t index,
                                                            TlkPluginRegistration* info);
#define TLK_GET_PLUGIN_REGISTRATION_SYMBOL "TlkGetPluginRegistration"

/* The task allocator for strings that cross between plug-ins and the
 * library. TlkTaskMemAlloc returns NULL when out of memory (a size of 0
 * gives a valid block); TlkTaskMemFree(NULL) does nothing. */
TLK_API void* TlkTaskMemAlloc(size_t size);
TLK_API void TlkTaskMemFree(void* block);

/* Plug-in registry: where plug-ins are found and named.
 *
 * A plug-in connect string is "NAME; PART": NAME (after leading white space,
 * up to the first ';', at most 255 characters, trailing blanks kept) is a
 * short ID from the library's table ("TCP", "LOOP"; compared with case), a
 * braced class identifier or a registered ProgID; PART, after the ';' and
 * any white space, belongs to the plug-in. The string functions below follow
 * the copy-out convention of TlkBuildRS232ConnectString(). */

/* Called by TlkEnumPlugins() for each plug-in; nonzero continues, 0 stops. */
typedef int32_t(TLK_STDCALL* TlkEnumPluginsCallback)(const TlkGuid* clsid, uintptr_t user);

/* Calls `callback` with the class identifier of each plug-in: the built-in
 * plug-ins first, then those registered for the user, then those of the
 * machine. Returns 0 after the last, 1 when the callback stopped the
 * enumeration, TLK_E_POINTER for a NULL callback, or the store's failure
 * (TLK_E_SETTINGS_DAMAGED) before any call. */
TLK_API TlkResult TlkEnumPlugins(TlkEnumPluginsCallback callback, uintptr_t user);

/* String ids of TlkGetPluginString(). */
#define TLK_PLUGSTR_CLSID     0     /* the braced class identifier (also any id not below) */
#define TLK_PLUGSTR_NAME      1     /* the user type name; the class identifier when it has none */
#define TLK_PLUGSTR_MRU_FIRST 20000 /* 20000 + n: most recently used connect string n */
#define TLK_PLUGSTR_MRU_LAST  20999
#define TLK_PLUGSTR_STD_FIRST 21000 /* 21000 + n: standard connect string n */
#define TLK_PLUGSTR_STD_LAST  21999

/* Copies a string of plug-in `clsid` (see TLK_PLUGSTR_*) out into `buffer`.
 * Stored connect strings come from CLSID\{clsid}\PrivateData\MRUConnStrings
 * or StdConnStrings in the classes view, in their stored order. Returns the
 * copy-out result; TLK_E_FAIL for a stored string that does not exist (or is
 * no text of 1 to 65,535 bytes); TLK_E_POINTER for a NULL `clsid`. */
TLK_API TlkResult TlkGetPluginString(const TlkGuid* clsid, uint32_t id, wchar_t* buffer, int* size);

/* Creates plug-in `clsid`, lets it edit the connect string in `buffer`
 * (in: the current string, read up to its NUL or *size characters; NULL: an
 * empty string) and copies the new string out into `buffer`. Returns the
 * copy-out result; the plug-in's failure, or the creation failure
 * (TLK_E_CLASS_NOT_REGISTERED, TLK_E_MODULE_NOT_FOUND, ...); TLK_E_POINTER
 * for a NULL `clsid` or when the plug-in reports success without a
 * string. `buffer` is unchanged on failure. */
TLK_API TlkResult TlkConfigurePlugin(void* parentWindow, const TlkGuid* clsid, wchar_t* buffer,
                                     int* size);

/* Tests whether `connectString` is a plug-in connect string. Stores the
 * class identifier in *clsid and a pointer to the plug-in's part (inside
 * `connectString`) in *part, each when not NULL. Returns 0;
 * TLK_E_INVALIDARG for a first field over 255 characters;
 * TLK_E_INVALID_CLASS_STRING (or the store's failure) when the field names no
 * plug-in; TLK_E_POINTER for a NULL string. Outputs are written only on
 * success. */
TLK_API TlkResult TlkIsPluginConnectString(const wchar_t* connectString, TlkGuid* clsid,
                                           const wchar_t** part);

/* As TlkIsPluginConnectString(), but copies the plug-in's part out into
 * `buffer` and returns the copy-out result on success. */
TLK_API TlkResult TlkIsPluginConnectString2(const wchar_t* connectString, TlkGuid* clsid,
                                            wchar_t* buffer, int* size);

/* Builds "{clsid}; PART" into `buffer` (with a NULL buffer, *size becomes
 * 38 + 2 + the length of `part` + 1). Returns the copy-out result;
 * TLK_E_POINTER for a NULL `clsid` or `part`. */
TLK_API TlkResult TlkBuildPluginConnectString(const TlkGuid* clsid, const wchar_t* part,
                                              wchar_t* buffer, int* size);

/* Short ID to braced class identifier and back, through the library's
 * short-ID table (exact, case-sensitive comparison). Return the copy-out
 * result, TLK_E_NOINTERFACE when the table has no such row, TLK_E_POINTER
 * for a NULL argument. */
TLK_API TlkResult TlkPluginShortID2CLSID(const wchar_t* shortId, wchar_t* buffer, int* size);
TLK_API TlkResult TlkPluginCLSID2ShortID(const wchar_t* clsidText, wchar_t* buffer, int* size);

/* Registers every class of the plug-in module at `modulePath` (an absolute
 * path), for the current user (`machine` 0) or the machine (nonzero): the
 * module is loaded and asked for its TlkGetPluginRegistration() entries,
 * which are written in one transaction into Software\Classes of that root:
 * CLSID\{clsid} (default value the user type name, Module the path, ProgID),
 * its Implemented Categories\{TLK_CATID_PLUGIN}, its
 * PrivateData\StdConnStrings, and <ProgID>\CLSID. Stored most recently used
 * strings are kept. Returns 0 (the number of classes in *count when not
 * NULL); TLK_E_INVALIDARG for a relative path or entries that break the
 * limits (names of 1 to 255 characters, ProgIDs of 1 to 39 letters, digits
 * and dots not starting with a digit, strings of at most 32,766 UTF-16 units);
 * TLK_E_MODULE_NOT_FOUND; TLK_E_PROC_NOT_FOUND when the module lacks either
 * export; the store's failure. Nothing is written on failure. */
TLK_API TlkResult TlkRegisterPlugin(const wchar_t* modulePath, int32_t machine, uint32_t* count);

/* Removes the registration of a class (`target` a braced class identifier)
 * or of every class whose Module is `target` (an absolute path; the module
 * is not loaded), from the user's (`machine` 0) or the machine's classes, in
 * one transaction. Returns 0 (the number removed in *count when not NULL);
 * TLK_E_CLASS_NOT_REGISTERED when nothing matched; the store's failure. */
TLK_API TlkResult TlkUnregisterPlugin(const wchar_t* target, int32_t machine, uint32_t* count);

/* ------------------------------------------------------------------------ */
/* Plug-in sessions from several threads                                     */
/* ------------------------------------------------------------------------ */

/* A plug-in session serves up to four threads at a time, each through an
 * interface of the plug-in of its own. A thread takes one on its first call;
 * TlkAttachThread does it in advance and tells whether it worked: 0, or
 * TLK_E_TOO_MANY_THREADS while four other threads hold one; 0 on a serial
 * session; TLK_E_NOT_OPEN for a NULL handle. TlkDetachThread gives the
 * calling thread's share back for another thread (nothing for a NULL handle
 * or a thread that holds none); a thread that ends without it keeps its
 * share until the session closes. Any thread may close the session. */
TLK_API TlkResult TlkAttachThread(TlkHandle handle);
TLK_API void TlkDetachThread(TlkHandle handle);

/* ------------------------------------------------------------------------ */
/* Named connections                                                         */
/* ------------------------------------------------------------------------ */

/* A connect string stored under a name, for the current user or the whole
 * machine (settings key Software\Quorvane\Tarvelo\Named Connections).
 * TlkOpenComEx opens a connect string whose first field is such a name
 * (the user's before the machine's), following names that name names at
 * most ten levels deep. Names are 1 to 255 characters, stored strings at
 * most TLK_NAMEDCONN_MAX_STRING characters. Strings are copied out by the
 * buffer-and-size convention (0, or TLK_S_FALSE when cut or `size` is NULL;
 * a NULL buffer stores the length + 1 in *size). */
#define TLK_NAMEDCONN_USER    0
#define TLK_NAMEDCONN_MACHINE 1
#define TLK_NAMEDCONN_MAX_NAME   255
#define TLK_NAMEDCONN_MAX_STRING 32766

/* 0; TLK_E_INVALIDARG for a name or string outside the limits, or a name
 * that a connect string's first field could never give back (a ';', blanks
 * at either end, control characters), nothing stored; TLK_E_POINTER for a NULL argument; TLK_E_ACCESSDENIED when the
 * key cannot be opened or created; TLK_E_FAIL when the value cannot be
 * written. Saving over a name replaces its string in one step. */
TLK_API TlkResult TlkSaveNamedConnection(const wchar_t* name, int32_t machine,
                                         const wchar_t* connectString);
/* The copy-out result; TLK_E_ACCESSDENIED when there is no key yet;
 * TLK_E_FAIL for a name that is not stored. */
TLK_API TlkResult TlkLoadNamedConnection(const wchar_t* name, int32_t machine, wchar_t* buffer,
                                         int* size);
/* 0; TLK_E_FAIL for a name that is not stored; TLK_E_ACCESSDENIED. */
TLK_API TlkResult TlkDeleteNamedConnection(const wchar_t* name, int32_t machine);
/* The name at `index` (from 0), copied out; TLK_E_FAIL past the last. */
TLK_API TlkResult TlkEnumNamedConnection(uint32_t index, int32_t machine, wchar_t* buffer,
                                         int* size);
/* Looks the first field of `connectString` (up to ';') up as a name, the
 * user's first: the stored string copied out, and TLK_NAMEDCONN_USER or
 * TLK_NAMEDCONN_MACHINE in *scope (may be NULL); TLK_E_INVALIDARG for a
 * field over 255 characters; else the machine-wide lookup's failure. */
TLK_API TlkResult TlkIsNamedConnection(const wchar_t* connectString, int32_t* scope,
                                       wchar_t* buffer, int* size);
/* ======================================================================== */
/* Authentication and feature locks                                          */
/* ======================================================================== */

/* Feature numbers of TlkLockFeature / TlkUnlockFeature: the groups of
 * services that the packet exchange names. */
#define TLK_FEATURE_MEMORY   0 /* memory, target information and detection */
#define TLK_FEATURE_SCOPE    1
#define TLK_FEATURE_RECORDER 2
#define TLK_FEATURE_APPCMD   3
#define TLK_FEATURE_SFIO     5
#define TLK_FEATURE_PIPE     6

/* Proves to a V4 target that the host knows the password of access level
 * `require`, by challenge and response: the target sends a challenge, the
 * host answers SHA-1(challenge, SHA-1(password), challenge). The password
 * (at most its first 128 characters count) never travels, is never logged
 * and is wiped from the library's memory when the call ends. `*response`
 * receives the target's one-byte answer. Returns the answer's result;
 * TLK_S_OK without an answer (and `*response` untouched) when the target
 * asks for no proof; TLK_E_BUFFER_POINTER for a NULL password (nothing
 * sent); TLK_E_POINTER for a NULL response when an answer is due (the
 * challenge was asked for, the answer is not sent); TLK_E_V4_ONLY on a
 * legacy target; TLK_E_AUTH_ALGORITHM for an algorithm or challenge this
 * library does not know; TLK_E_CRYPTO_INIT when hashing failed; the target
 * refuses a wrong password with status 0x92 (0x80000092). */
TLK_API TlkResult TlkAuthenticate(TlkHandle handle, const char* password, uint8_t require,
                                  uint8_t* response);

/* Reserve and release one group of services (TLK_FEATURE_*) for this
 * client of a connection shared through a plug-in. On a serial session
 * both return TLK_S_OK without traffic. */
TLK_API TlkResult TlkLockFeature(TlkHandle handle, int32_t feature);
TLK_API TlkResult TlkUnlockFeature(TlkHandle handle, int32_t feature);

/* ======================================================================== */
/* Flash programmer                                                          */
/* ======================================================================== */

/* The target's flash programmer is driven through its memory: a
 * command/status variable and an I/O buffer that the target publishes.
 * Records of this section have natural C alignment. */

struct TlkFlashProgOp;

/* Called between the chunks of an operation: the operation, the next flash
 * address (low 32 bits), the bytes still to do and the user value. Return
 * nonzero to go on, 0 to abort (TLK_E_FLASH_ABORTED). */
typedef int (*TlkFlashProgressFn)(const struct TlkFlashProgOp* op, uint32_t nextAddress,
                                   uint32_t bytesLeft, void* userData);

/* Groups of TlkFlashProgConfig.validMask. */
#define TLK_FPCFG_CMDSTATUS 0x1u /* cmdStatusAddress, cmdStatusSize */
#define TLK_FPCFG_IOBUFFER  0x2u /* ioBufferAddress, ioBufferSize, addr32 */
#define TLK_FPCFG_TIMEOUT   0x4u /* timeoutMs */
#define TLK_FPCFG_PROGRESS  0x8u /* progressFn, progressUserData */

typedef struct TlkFlashProgConfig {
  uint32_t validMask;        /* the groups this record carries */
  uint32_t cmdStatusAddress; /* target address of the command/status variable */
  uint16_t cmdStatusSize;    /* its size: 1, 2 or 4 bytes */
  uint32_t ioBufferAddress;  /* target address of the I/O buffer */
  uint16_t ioBufferSize;     /* its size in bytes */
  uint32_t addr32;           /* nonzero: 32-bit flash addresses; 0: 16-bit */
  uint32_t timeoutMs;        /* time for one command; 0 means 5000 */
  TlkFlashProgressFn progressFn; /* NULL: no progress reports */
  void* progressUserData;
} TlkFlashProgConfig;

/* One operation of the flash programmer. */
typedef struct TlkFlashProgOp {
  uint32_t command;        /* command value of the target's programmer */
  uint32_t address;        /* first flash address, in the target's units */
  uint32_t length;         /* bytes */
  const void* writeData;   /* NULL, or data written with each command */
  void* readData;          /* NULL, or where each command's data go */
} TlkFlashProgOp;

#if defined(__x86_64__) || defined(_M_X64)
TLK_STATIC_ASSERT(sizeof(TlkFlashProgConfig) == 48, "TlkFlashProgConfig layout");
TLK_STATIC_ASSERT(sizeof(TlkFlashProgOp) == 32, "TlkFlashProgOp layout");
#endif

/* Stores the groups that `config->validMask` names; groups not named keep
 * their values. TLK_E_UNEXPECTED for NULL; detection failures;
 * TLK_E_FLASH_IOBUF_SIZE for an I/O buffer below 5 bytes (7 with addr32);
 * TLK_E_FLASH_CMDSTAT_SIZE for a command/status size other than 1, 2, 4. */
TLK_API TlkResult TlkFlashProgSetup(TlkHandle handle, const TlkFlashProgConfig* config);
/* Copies the stored groups that `config->validMask` asks for. */
TLK_API TlkResult TlkFlashProgGetConfig(TlkHandle handle, TlkFlashProgConfig* config);
/* Runs one operation in as many commands as the I/O buffer needs, polling
 * the status every millisecond and calling the progress function between
 * commands. Returns 0; TLK_E_FLASH_NOT_CONFIGURED, TLK_E_FLASH_NEEDS_ADDR32,
 * TLK_E_FLASH_IOBUF_SIZE, TLK_E_FLASH_BUSY, TLK_E_FLASH_TIMEOUT,
 * TLK_E_FLASH_ABORTED, 0x80000201-0x8000020F (the target's error code),
 * TLK_E_UNEXPECTED for a NULL operation, TLK_E_INVALIDARG for a 32-bit
 * operation whose end lies above 2^32 (checked before any traffic),
 * TLK_E_SIZE_BUS_WIDTH for a bus width above 2, or a memory failure.
 * Chunks done before a failure stay done. */
TLK_API TlkResult TlkFlashProgOperation(TlkHandle handle, const TlkFlashProgOp* op);

/* ======================================================================== */
/* ======================================================================== */
/* Pipes, application commands, target-side symbols, SFIO frames            */
/* ======================================================================== */

/* Pipes: byte streams in both directions between the host and a port of
 * the target (ports 0 to 127). Each open pipe has a transmit ring (host to
 * target) and a receive ring (target to host) in the session; writing and
 * reading move bytes between the caller and these rings, and the bytes
 * travel in exchanges made by TlkPipeFlush() and by TlkPipeRead() while it
 * waits. An exchange carries pending transmit bytes, acknowledges what the
 * previous one delivered, and brings target data; a failed exchange is
 * repeated with the same sequence bit, so the target recognises it. Opening
 * and closing are local; the target is not told. At most 32 pipes per
 * session; a ring of size R holds R - 1 bytes (R from 0 to 0xFFFFF; larger
 * sizes make a ring of size 0 that holds nothing). */

/* Pipe information (V4 targets): bytes 0, 1 and 2 of the target's answer,
 * zero-extended; their meaning is the target's. */
typedef struct TlkPipeInfo {
  uint16_t value0;
  uint16_t value1;
  uint16_t value2;
} TlkPipeInfo;
TLK_STATIC_ASSERT(sizeof(TlkPipeInfo) == 6, "TlkPipeInfo is three u16");

/* Opens the pipe on `port` with rings of the given sizes. Returns 0;
 * TLK_E_INVALIDARG for a port above 127; TLK_E_PIPE_ALREADY_OPEN;
 * TLK_E_TOO_MANY_PIPES (32 are open); TLK_E_OUTOFMEMORY. */
TLK_API TlkResult TlkPipeOpen(TlkHandle handle, uint16_t port, uint32_t txSize, uint32_t rxSize);

/* Closes the pipe on `port`, dropping what its rings hold. Returns 0 or
 * TLK_E_PIPE_NOT_OPEN. */
TLK_API TlkResult TlkPipeClose(TlkHandle handle, uint16_t port);

/* Puts up to `count` bytes of `data` into the transmit ring, in whole
 * granules of `granularity` bytes when not all fit (0 counts as 1); sends
 * nothing. `*written` (when not NULL) gets the number taken. With `data`
 * NULL nothing is taken and `*written` gets the free space. Returns 0, a
 * detection failure or TLK_E_PIPE_NOT_OPEN (then `*written` is untouched). */
TLK_API TlkResult TlkPipeWrite(TlkHandle handle, uint16_t port, const void* data, uint32_t count,
                               uint32_t granularity, uint32_t* written);

/* Reads up to `count` bytes, in whole granules of `granularity` (cut to
 * `count`, 0 counts as 1), into `buffer`: first what the receive ring holds,
 * then from exchanges until `count` bytes came, `timeout` ms passed (0: one
 * exchange at most; negative: none), an exchange failed, or less than one
 * granule is left to read. `*read` (when not NULL) gets the number of bytes
 * read. With `buffer` NULL, `*read` gets the number of bytes buffered and
 * nothing is exchanged. Returns the last exchange's result (0 when none was
 * made), a detection failure or TLK_E_PIPE_NOT_OPEN. Holds the session for
 * the whole wait. */
TLK_API TlkResult TlkPipeRead(TlkHandle handle, uint16_t port, void* buffer, uint32_t count,
                              uint32_t granularity, int32_t timeout, uint32_t* read);

/* Exchanges with the target until the transmit ring is empty and the target
 * has nothing more to send, or `timeout` ms passed (0: exactly one
 * exchange; negative: none). `*pending` (when not NULL) gets the bytes still
 * in the transmit ring. Returns the last exchange's result (0 for a negative
 * timeout), a detection failure or TLK_E_PIPE_NOT_OPEN. Stops at once on
 * TLK_E_INVALID_COMMAND and TLK_E_PIPE_ACCESS (the port is not open on the
 * target); other failures are retried until the timeout, with the same
 * sequence bit. An answer that is no pipe answer (too short, a wrong echo)
 * counts as TLK_E_RESPONSE. */
TLK_API TlkResult TlkPipeFlush(TlkHandle handle, uint16_t port, int32_t timeout, uint32_t* pending);

/* The capacities (size - 1, 0 for size 0) of the pipe's transmit and
 * receive rings; either pointer may be NULL. Returns 0 or
 * TLK_E_PIPE_NOT_OPEN. */
TLK_API TlkResult TlkPipeGetBufferSizes(TlkHandle handle, uint16_t port, uint32_t* txCapacity,
                                        uint32_t* rxCapacity);

/* V4 targets only (else TLK_E_V4_ONLY): the information of pipe `index`
 * (0 to 255, else TLK_E_TOO_MANY_ENTITIES) under `selector` (low byte
 * sent; its meaning is the target's). Returns the exchange's result;
 * TLK_E_BUFFER_POINTER for a NULL `info`; TLK_E_RESPONSE for an answer of
 * fewer than 3 bytes (`*info` then holds the bytes received, the rest 0). */
TLK_API TlkResult TlkGetPipeInfo(TlkHandle handle, int index, int selector, TlkPipeInfo* info);

/* V4 targets only: the name of pipe `index` into `name` of `size` bytes,
 * always terminated. Returns the exchange's result; TLK_E_BUFFER_POINTER
 * for a NULL name or a size below 2; TLK_E_TOO_MANY_ENTITIES for an index
 * above 255; TLK_E_BUFFER_TOO_SMALL when the name was cut to size - 1
 * characters. */
TLK_API TlkResult TlkGetPipeName(TlkHandle handle, int index, int selector, char* name, int size);

/* Application commands: a code (low byte used) and argument bytes handed to
 * the target application, which runs it on its own time. Sends `argSize`
 * bytes of `args` behind the code (none when `argSize` is 0 or `args` is
 * NULL). Returns the exchange's result; TLK_E_COMMAND_TOO_LONG for more than
 * 254 argument bytes on a serial line (nothing sent). */
TLK_API TlkResult TlkSendAppCmd(TlkHandle handle, int code, uint32_t argSize, const void* args);

/* The status byte of the last application command (its meaning is the
 * application's). Returns the exchange's result; TLK_E_POINTER for a NULL
 * `status` (nothing sent); `*status` is untouched on failure. */
TLK_API TlkResult TlkGetAppCmdStatus(TlkHandle handle, uint8_t* status);

/* Reads `size` bytes of the last application command's result data from
 * `position` into `data`. Legacy targets: size and position up to 255, else
 * TLK_E_INVALID_SIZE (nothing sent). V4 targets: `data` is zeroed first and
 * may receive fewer bytes. TLK_E_POINTER for a NULL `data` with a size above
 * 0 (nothing sent). */
TLK_API TlkResult TlkGetAppCmdData(TlkHandle handle, void* data, uint16_t size, uint16_t position);

/* Cancels the pending application command (legacy targets; V4 targets have
 * no cancel and return TLK_E_INVALID_COMMAND without an exchange). */
TLK_API TlkResult TlkCancelAppCmd(TlkHandle handle);

/* Where the target keeps its symbol table number `tblindex`: flags (legacy
 * answers mapped onto the V4 layout: bit 0x100 also sets 0x10, bit 0x200
 * sets 0x80, bits 0x10 and 0x20 of the answer are cleared), size as the
 * target reports it, and address (legacy: in address units). 16 bytes. */
typedef struct TlkSymbolTableInfo {
  uint32_t flags;
  uint32_t size;
  uint64_t address;
} TlkSymbolTableInfo;
TLK_STATIC_ASSERT(sizeof(TlkSymbolTableInfo) == 16, "TlkSymbolTableInfo is 16 bytes");
TLK_STATIC_ASSERT(offsetof(TlkSymbolTableInfo, address) == 8, "TlkSymbolTableInfo layout");

/* Asks the target for symbol table `tblindex` into `*info`. Legacy targets
 * are asked with the 16-bit address form and, when that fails, the 32-bit
 * form; a form refused as TLK_E_INVALID_COMMAND is not sent again in this
 * session. Returns the answer's result; TLK_E_BUFFER_POINTER for a NULL
 * `info`; TLK_E_INVALID_COMMAND when the target knows neither form;
 * TLK_E_ENTRY_DATA for a V4 answer too short for its fields. */
TLK_API TlkResult TlkGetTargetSideSymbolInfo(TlkHandle handle, uint16_t tblindex,
                                             TlkSymbolTableInfo* info);

/* The length of the string at target `address` into `*length` (0 after a
 * failure). Legacy targets: the 16-bit form for addresses up to 0xFFFF, then
 * the 32-bit form; TLK_E_ADDR64_NOT_SUPPORTED above 32 bits;
 * TLK_E_INVALID_COMMAND when neither form is known. TLK_E_BUFFER_POINTER
 * for a NULL `length`; TLK_E_ENTRY_DATA for an empty or cut V4 answer. */
TLK_API TlkResult TlkGetStringLength(TlkHandle handle, uint64_t address, uint32_t* length);

/* SFIO: opaque frames to the target's SFIO system and its responses. A
 * response record: `length` data bytes follow at offset 2; a caller may
 * allocate a smaller record and state its capacity. */
#define TLK_SFIO_MAX_DATA 254
typedef struct TlkSfioResponse {
  uint16_t length;
  uint8_t data[TLK_SFIO_MAX_DATA];
} TlkSfioResponse;
TLK_STATIC_ASSERT(offsetof(TlkSfioResponse, data) == 2, "TlkSfioResponse layout");

/* Sends a frame of `length` bytes (1 to 254 and at most the command buffer)
 * with the next toggle bit and keeps what the target answered. Returns 64
 * when the response came with it; TLK_E_COMMAND_TOO_LONG, TLK_E_UNEXPECTED
 * for length 0, TLK_E_BUFFER_POINTER for a NULL frame with a length (nothing
 * sent); else the target's answer, for TlkReadSfioResponse() to follow up. */
TLK_API TlkResult TlkSendSfioFrame(TlkHandle handle, const void* frame, int length);

/* Delivers the response to the last frame into `response` (NULL: nothing
 * copied) of `capacity` data bytes (0 or above 254: 254). Asks the target
 * again when the response was not there yet, and sends the frame again when
 * the target lost the sequence; at most one exchange per call. Returns 64
 * when delivered; TLK_E_BUFFER_TOO_SMALL when the response is longer than
 * `capacity` (nothing copied; a read with a larger record delivers it);
 * TLK_E_SFIO_UNEXPECTED for an answer that is no SFIO response; else the
 * target's answer (TLK_E_SERVICE_BUSY: call again). */
TLK_API TlkResult TlkReadSfioResponse(TlkHandle handle, TlkSfioResponse* response, int capacity);

#ifdef __cplusplus
/* The scope object of one log record: the constructor opens the record, the
 * destructor ends it with the value the result pointer points to at that
 * moment (a `long*` is read as a 32-bit result code; a nonzero `int` or
 * `short` ends it with 0, zero with E_FAIL; no pointer ends it with "done").
 * Lives on the stack of the function whose work it records. Library code
 * keeps its result in a `long` preset to TLK_E_FAIL: its low 32 bits are the
 * code, whether it holds the code sign- or zero-extended. A record without a
 * result passes `(long*)NULL` (a bare NULL would be ambiguous). */
class TLK_VISIBLE CTlkLogger {
public:
  CTlkLogger(void* session, unsigned long service, int level, short* result, const char* format, ...)
      TLK_PRINTF_FORMAT(6, 7);
  CTlkLogger(void* session, unsigned long service, int level, int* result, const char* format, ...)
      TLK_PRINTF_FORMAT(6, 7);
  CTlkLogger(void* session, unsigned long service, int level, long* result, const char* format, ...)
      TLK_PRINTF_FORMAT(6, 7);
  /* A copy would end the record a second time. */
  CTlkLogger(const CTlkLogger&) = delete;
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
