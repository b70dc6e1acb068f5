// Failures of the tlk tool, sorted by how they end the process: a UsageError
// is a bad argument (exit status 2), a LibraryError carries a result code of
// the library (exit status 1), a ToolError is any other failure of the tool
// itself, such as a file that cannot be read or written (exit status 1), an
// Interrupted is a command stopped by Ctrl-C (exit status 130). Each may
// carry a hint: one more line that says what to do. Plain value types; no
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

class ToolError : public std::runtime_error {
public:
  // `osError`: the errno behind the failure, 0 when there is none.
  explicit ToolError(const std::string& what, int osError = 0, std::string hint = {})
      : std::runtime_error(what), m_osError(osError), m_hint(std::move(hint)) {}
  int osError() const { return m_osError; }
  const std::string& hint() const { return m_hint; }

private:
  int m_osError;
  std::string m_hint;
};

// A write to an output (a file, standard output) failed: "cannot write
// NAME: No space left on device".
class OutputError final : public ToolError {
public:
  OutputError(const std::string& name, int osError);
};

class Interrupted final : public std::runtime_error {
public:
  explicit Interrupted(const std::string& what) : std::runtime_error(what) {}
};

// `context` says what was being done ("reading 0x1000"); the message text of
// the code is added when the error is reported, then the hint. An
// `explained` context already says what happened in words of its own
// ("cannot open /dev/ttyUSB0: permission denied"), so the code's text (here
// a bare "Unspecified error") is left out of the message.
class LibraryError final : public std::runtime_error {
public:
  LibraryError(TlkResult code, const std::string& context, std::string hint = {}, bool explained = false)
      : std::runtime_error(context), m_code(code), m_hint(std::move(hint)), m_explained(explained) {}
  TlkResult code() const { return m_code; }
  const std::string& hint() const { return m_hint; }
  bool explained() const { return m_explained; }

private:
  TlkResult m_code;
  std::string m_hint;
  bool m_explained;
};

// Throws LibraryError when `result` is a failure; returns it otherwise.
inline TlkResult check(TlkResult result, const std::string& context) {
  if (TLK_FAILED(result)) throw LibraryError(result, context);
  return result;
}

// The message text of a result code without its line break; empty when no
// table knows the code.
std::string messageText(TlkResult code);

// "0x80000101".
std::string hexCode(TlkResult code);

}  // namespace tlk
