// Failures of the tlk tool, sorted by how they end the process: a UsageError
// is a bad argument (usage message, exit status 2), a LibraryError carries a
// result code of the library (its message text, exit status 1), a ToolError is
// any other failure of the tool itself (exit status 1), an Interrupted is a
// dump or load stopped by Ctrl-C (exit status 130). Plain value types; no
// shared state.
#pragma once

#include <stdexcept>
#include <string>

#include "tlkcom.h"

namespace tlk {

class UsageError final : public std::runtime_error {
public:
  explicit UsageError(const std::string& what) : std::runtime_error(what) {}
};

class ToolError final : public std::runtime_error {
public:
  explicit ToolError(const std::string& what) : std::runtime_error(what) {}
};

class Interrupted final : public std::runtime_error {
public:
  explicit Interrupted(const std::string& what) : std::runtime_error(what) {}
};

// `context` says what was being done ("reading 0x1000"); the message text of
// the code is added when the error is reported.
class LibraryError final : public std::runtime_error {
public:
  LibraryError(TlkResult code, const std::string& context)
      : std::runtime_error(context), m_code(code) {}
  TlkResult code() const { return m_code; }

private:
  TlkResult m_code;
};

// Throws LibraryError when `result` is a failure; returns it otherwise.
inline TlkResult check(TlkResult result, const std::string& context) {
  if (TLK_FAILED(result)) throw LibraryError(result, context);
  return result;
}

// The message text of a result code without its line break; empty when no
// table knows the code.
std::string messageText(TlkResult code);

}  // namespace tlk
