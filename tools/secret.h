// Secret: a text such as a password in memory of its own, kept out of core
// dumps and wiped when done. The bytes live in an anonymous mapping marked
// MADV_DONTDUMP and locked against swapping where the limits allow; growing
// moves them to a larger mapping and wipes the old one. While any Secret
// holds memory the process is not dumpable (PR_SET_DUMPABLE 0: no core, no
// debugger of the same user, /proc/PID/mem closed to others); the setting
// it had comes back when the last one lets go. Used from the tool's one
// thread.
#pragma once

#include <cstddef>

namespace tlk {

class Secret final {
public:
  Secret() = default;
  ~Secret() { release(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // The text, always NUL-terminated ("" when empty or released).
  const char* c_str() const { return m_size > 0 ? m_data : ""; }
  size_t size() const { return m_size; }

  // Appends `length` bytes. Throws ToolError when no memory can be mapped.
  void append(const char* bytes, size_t length);
  // Room for at least `length` more bytes right after the text, to read
  // into; commit(n) then adds the first n of them to the text.
  char* tail(size_t length);
  void commit(size_t n);
  // Keeps the first `length` bytes and wipes the rest.
  void truncate(size_t length);

  // Wipes and unmaps the bytes: the secret is empty from here on.
  void release();

private:
  void reserve(size_t capacity);

  char* m_data = nullptr;
  size_t m_size = 0;
  size_t m_mapped = 0;  // bytes mapped; the text and its NUL fit in them
};

}  // namespace tlk
