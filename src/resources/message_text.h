// Result-code texts and names for the library's own codes: the formatter
// over the compiled-in message table and the system texts, the process-wide
// record of the last failed plug-in open, and the hook through which
// plug-in sessions add their plug-in's own texts. It stands below the log,
// which asks it for the text of a failing record's result, and below the
// exports, which hand the texts to callers.
//
// Threads: every function may be called from any thread. The table is
// constant; the last plug-in open error and the session hook are guarded
// internally, so a reader always sees a complete record.
#ifndef TLK_RESOURCES_MESSAGE_TEXT_H
#define TLK_RESOURCES_MESSAGE_TEXT_H

#include <cstdint>

#include "tlkcom.h"

// The message formatter shared by TlkGetErrorMessage, TlkGetErrorMessage2 and
// the session message function: the library's table, then the system texts.
// Copies the text of `code` (with its trailing CR LF) into `buffer` of `size`
// bytes, cut to fit and NUL-terminated, and returns the number of characters
// stored, not counting the NUL. Returns 0 when neither table knows the code
// (the buffer then holds an empty string), and 0 without writing anything
// when `buffer` is NULL or `size` is 0.
uint32_t FormatMessageText(uint32_t code, char* buffer, uint32_t size);

// The name of `code` as the header spells it ("TLK_E_RESPONSE_TIMEOUT",
// "TLK_E_FAIL"), or NULL for a code that has no name. The returned string is
// static.
const char* TlkResultName(TlkResult code);

// Records the failure of a plug-in open: `code` and its text, cut to 255
// characters (NULL stores an empty text). ErrorMessageText falls back to
// this record for `code` when no table knows it. The record lives for the
// whole process, beyond the session that failed.
void SetLastPluginOpenError(TlkResult code, const char* text);

// Reads the last plug-in open error: returns its code and copies its text
// into `buffer` of `size` bytes (cut, NUL-terminated; nothing written for a
// NULL buffer or a size of 0).
TlkResult GetLastPluginOpenError(char* buffer, uint32_t size);

// What TlkGetErrorMessage hands out: FormatMessageText, then the text of the
// last plug-in open error when its code is `code`. Same buffer rules as
// FormatMessageText.
uint32_t ErrorMessageText(uint32_t code, char* buffer, uint32_t size);

// The message text of `code` for a session: FormatMessageText, then, when
// neither table knows the code and `session` is not NULL, the registered
// session message function (a plug-in session asks its plug-in; a serial
// session has none and gets 0). A NULL session behaves as ErrorMessageText.
// Same buffer rules as FormatMessageText; a count the session function
// reports beyond the buffer is cut to size - 1 and the text terminated there.
uint32_t SessionMessageText(TlkHandle session, uint32_t code, char* buffer, uint32_t size);

// The session message function consulted by SessionMessageText for codes no
// table knows. The log calls it before it takes its lock, never under it, so
// the function may itself write to the log. Returns the count it stored
// (0: no text).
using TlkSessionMessageFn = uint32_t (*)(TlkHandle session, uint32_t code, char* buffer,
                                         uint32_t size);

// Installs the session message function (NULL removes it); returns the one
// installed before.
TlkSessionMessageFn SetSessionMessageFunction(TlkSessionMessageFn fn);

#endif  // TLK_RESOURCES_MESSAGE_TEXT_H
