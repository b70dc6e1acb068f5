// The short-ID table. A row is added with its plug-in and never changes
// afterwards: stored connect strings name plug-ins by these IDs.
#include "plugins/short_ids.h"

namespace tlk::plugins {
namespace {

constexpr ShortIdRow kRows[] = {
    {L"TCP", L"{7EB112F4-2456-4418-808F-3F03DCB237CC}"},   // the built-in remote-serial plug-in
    {L"LOOP", L"{AB9B0619-1DA2-4775-B334-20D2759DE5E5}"},  // the example loopback plug-in
    {L"SERVER", L"{71E776ED-27A9-4A3E-AAE4-5577E8DD1990}"},  // the built-in board-server plug-in
    {nullptr, nullptr},
};

}  // namespace

const ShortIdRow* ShortIdTable() { return kRows; }

const wchar_t* FindShortIdClsid(const wchar_t* shortId) {
  if (shortId == nullptr) return nullptr;
  for (const ShortIdRow* row = kRows; row->shortId != nullptr; ++row) {
    if (std::wcscmp(row->shortId, shortId) == 0) return row->clsidText;
  }
  return nullptr;
}

const wchar_t* FindClsidShortId(const wchar_t* clsidText) {
  if (clsidText == nullptr) return nullptr;
  for (const ShortIdRow* row = kRows; row->shortId != nullptr; ++row) {
    if (std::wcscmp(row->clsidText, clsidText) == 0) return row->shortId;
  }
  return nullptr;
}

}  // namespace tlk::plugins
