// Class, interface and category identifiers: comparison and the braced text
// form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}. Pure functions; safe from any
// thread.
#ifndef TLK_PLATFORM_GUID_H
#define TLK_PLATFORM_GUID_H

#include <string>

#include "tlkcom.h"

namespace tlk::platform {

bool GuidEqual(const TlkGuid& a, const TlkGuid& b);

// The braced text form in upper case, 38 characters.
std::wstring GuidToText(const TlkGuid& guid);
std::string GuidToUtf8(const TlkGuid& guid);

// Parses exactly the braced form (hex digits in either case, nothing before
// or after). False, with `*guid` unchanged, for anything else.
bool GuidFromText(const std::wstring& text, TlkGuid* guid);
bool GuidFromUtf8(const std::string& text, TlkGuid* guid);

}  // namespace tlk::platform

#endif  // TLK_PLATFORM_GUID_H
