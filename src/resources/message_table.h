// The compiled-in message table of the library's own result codes, built
// from messages.def: one entry per code with its header name and its text
// (ending in CR LF). Constant data; safe from any thread.
#ifndef TLK_RESOURCES_MESSAGE_TABLE_H
#define TLK_RESOURCES_MESSAGE_TABLE_H

#include <cstddef>
#include <cstdint>

namespace tlk {

struct MessageEntry {
  uint32_t code;
  const char* name;  // the constant's name in tlkcom.h
  const char* text;  // the message text with its trailing CR LF
};

// The entry of `code`, or NULL when the table has none.
const MessageEntry* FindMessage(uint32_t code);

// Every entry, sorted by code.
const MessageEntry* MessageTable(size_t* count);

}  // namespace tlk

#endif  // TLK_RESOURCES_MESSAGE_TABLE_H
