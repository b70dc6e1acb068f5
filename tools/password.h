// The password that unlocks a protected target: from --password TEXT,
// --password-file FILE (its first line) or the TLK_PASSWORD environment
// variable, in that order. The text lives in one Secret, wiped when it goes
// away; it is never printed, logged, put into a document or passed to a
// child process on its command line. Used from the tool's one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tlk {

class Secret final {
public:
  explicit Secret(std::string text) : m_text(std::move(text)) {}
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  const std::string& text() const { return m_text; }

private:
  std::string m_text;
};

// Where a password came from, for messages (never the password itself).
enum class PasswordSource { None, Option, File, Environment };

struct PasswordOptions {
  std::string text;  // --password
  bool textGiven = false;
  std::string file;  // --password-file
  int level = -1;    // --level; -1: the default
};

struct Password {
  std::shared_ptr<const Secret> secret;  // null: no password
  PasswordSource source = PasswordSource::None;
  uint8_t level = 1;
  // "--password", "--password-file FILE", "TLK_PASSWORD".
  std::string origin() const;
};

// The access level asked for without --level.
constexpr uint8_t kDefaultAccessLevel = 1;

// Reads the password the options name. Throws UsageError when both
// --password and --password-file are given, ToolError when the file cannot
// be read.
Password resolvePassword(const PasswordOptions& options);

// Takes the text of --password TEXT (or --password=TEXT) out of the
// process's argument list before the command line is parsed: returns it and
// overwrites it there with 'x's, so that neither `ps` nor a parse error
// shows it (a text that starts with '-' is taken too). Null when there is
// none.
std::unique_ptr<Secret> takePasswordArgument(int argc, char** argv);

}  // namespace tlk
