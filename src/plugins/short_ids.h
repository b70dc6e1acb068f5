// The short-ID table: fixed short names ("TCP", "LOOP") of plug-ins that a
// connect string may use in place of the braced class identifier. Constant
// data; safe from any thread.
#ifndef TLK_PLUGINS_SHORT_IDS_H
#define TLK_PLUGINS_SHORT_IDS_H

#include <cwchar>

namespace tlk::plugins {

struct ShortIdRow {
  const wchar_t* shortId;    // 3 to 7 upper-case letters; never begins with "RS232"
  const wchar_t* clsidText;  // braced, upper case, 38 characters
};

// The rows, ended by a row of two NULLs.
const ShortIdRow* ShortIdTable();

// The class identifier text of `shortId` (exact, case-sensitive), or NULL.
const wchar_t* FindShortIdClsid(const wchar_t* shortId);

// The short ID whose class identifier text is `clsidText` (exact,
// case-sensitive), or NULL.
const wchar_t* FindClsidShortId(const wchar_t* clsidText);

}  // namespace tlk::plugins

#endif  // TLK_PLUGINS_SHORT_IDS_H
