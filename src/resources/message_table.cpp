// Compiles messages.def into a sorted constant table. Each row's header
// constant is checked against the row's value at compile time, and the table
// is checked to be sorted without duplicates, so neither the header nor the
// lookup can drift from the table. Constant data, safe from any thread.
#include "resources/message_table.h"

#include <algorithm>
#include <iterator>

#include "tlkcom.h"

namespace tlk {
namespace {

#define TLK_MESSAGE(name, value, text)                                         \
  static_assert((name) == TLK_RESULT(value), #name " differs from the table"); \
  static_assert(sizeof(text) > 2, #name " has no text");
#include "resources/messages.def"
#undef TLK_MESSAGE

constexpr MessageEntry kTable[] = {
#define TLK_MESSAGE(name, value, text) {static_cast<uint32_t>(value), #name, text},
#include "resources/messages.def"
#undef TLK_MESSAGE
};

constexpr bool IsStrictlySorted() {
  for (size_t i = 1; i < std::size(kTable); ++i) {
    if (kTable[i - 1].code >= kTable[i].code) {
      return false;
    }
  }
  return true;
}
static_assert(IsStrictlySorted(), "messages.def must list codes once each, in ascending order");

}  // namespace

const MessageEntry* FindMessage(uint32_t code) {
  const MessageEntry* end = std::end(kTable);
  const MessageEntry* it = std::lower_bound(
      std::begin(kTable), end, code,
      [](const MessageEntry& entry, uint32_t value) { return entry.code < value; });
  return (it != end && it->code == code) ? it : nullptr;
}

const MessageEntry* MessageTable(size_t* count) {
  if (count != nullptr) {
    *count = std::size(kTable);
  }
  return kTable;
}

}  // namespace tlk
