// The wide-string copy-out convention of the exported functions that return
// a text: the caller passes a buffer (or NULL to ask for the size) and a
// pointer to its size in characters, and gets TLK_S_OK, or TLK_S_FALSE when
// the text was cut or no size was given. Pure functions on caller memory;
// safe from any thread as long as the buffers are not shared.
#ifndef TLK_SESSION_COPY_OUT_H
#define TLK_SESSION_COPY_OUT_H

#include <wchar.h>

#include "tlkcom.h"

// Copies `source` (NULL is an empty text) into `buffer` of `*size` chars.
// - `size` NULL: returns TLK_S_FALSE, nothing else happens.
// - `buffer` NULL: stores length + 1 (room for the terminator) in `*size`,
//   returns TLK_S_OK.
// - `*size` <= 0: returns TLK_S_FALSE, nothing written.
// - Otherwise fills all `*size` characters (the text, then NULs), always ends
//   the buffer with NUL, and returns TLK_S_FALSE when the text was cut
//   (length >= `*size`), else TLK_S_OK. `*size` is not changed.
TlkResult CopyOutString(wchar_t* buffer, const wchar_t* source, int* size);

// Appends `source` behind the text already in `buffer` (a string assembled
// piece by piece, started with CopyOutString).
// - `size` NULL: returns TLK_S_FALSE.
// - `buffer` NULL: adds the length of `source` (no terminator) to `*size`,
//   returns TLK_S_OK, so a size query that started with CopyOutString ends
//   with the full size including the terminator.
// - When the buffer holds no terminator within `*size` characters, returns
//   TLK_S_FALSE and writes nothing.
// - Otherwise CopyOutString into the rest of the buffer; `*size` unchanged.
TlkResult AppendOutString(wchar_t* buffer, const wchar_t* source, int* size);

#endif  // TLK_SESSION_COPY_OUT_H
