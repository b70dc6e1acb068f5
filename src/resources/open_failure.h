// The process-wide record of the last failed open: why a transport could not
// be opened, kept after the failed session is gone so that the caller can
// still ask (TlkGetLastOpenFailure). Written by the transport that failed
// (the serial port today; a plug-in stores its failing code and text the
// same way), read by the exports.
//
// Threads: every function may be called from any thread; one lock guards
// the record, and no call-out runs under it.
#ifndef TLK_RESOURCES_OPEN_FAILURE_H
#define TLK_RESOURCES_OPEN_FAILURE_H

#include "tlkcom.h"

namespace tlk {

// Replaces the record. Texts in `failure` must be NUL-terminated.
void StoreLastOpenFailure(const TlkOpenFailure& failure);

// The record; false (and a zeroed record) when no open has failed yet.
bool LoadLastOpenFailure(TlkOpenFailure* failure);

// Copies `text` into `field` of `size` bytes, cut to fit on a UTF-8
// character boundary and NUL-terminated.
void CopyOpenFailureText(char* field, size_t size, const char* text);

}  // namespace tlk

#endif  // TLK_RESOURCES_OPEN_FAILURE_H
