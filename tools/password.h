// The password that unlocks a protected target: from --password TEXT,
// --password-file FILE (its first line) or the TLK_PASSWORD environment
// variable, in that order. Its text only ever lives in a Secret (secret.h):
// the option's text and the variable's are moved out of the argument list
// and the environment before anything else runs, the file is read straight
// into one. It is never printed, logged, put into a document or passed to a
// child process on its command line, and it is let go of as soon as the
// connection has used it. Used from the tool's one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "secret.h"

namespace tlk {

// Where a password came from, for messages (never the password itself).
enum class PasswordSource { None, Option, File, Environment };

struct PasswordOptions {
  bool textGiven = false;  // --password (its text is in PasswordSources)
  std::string file;        // --password-file
  int level = -1;          // --level; -1: the default
};

// The passwords tlk was handed before it parsed its command line.
struct PasswordSources {
  std::unique_ptr<Secret> argument;     // --password TEXT
  std::unique_ptr<Secret> environment;  // TLK_PASSWORD
};

struct Password {
  std::shared_ptr<Secret> secret;  // null: no password; empty once let go of
  PasswordSource source = PasswordSource::None;
  uint8_t level = 1;
  // "--password", "--password-file FILE", "TLK_PASSWORD".
  std::string origin() const;
  // Wipes the text (for every holder of the secret).
  void release() const {
    if (secret) secret->release();
  }
};

// The access level asked for without --level.
constexpr uint8_t kDefaultAccessLevel = 1;

// The longest first line of a password file that is read.
constexpr size_t kMaxPasswordFileLine = 64 * 1024;

// Takes the text of --password TEXT (or --password=TEXT; a text that starts
// with '-' too) out of the argument list, overwriting it there with 'x's so
// that neither `ps` nor a parse error shows it, and TLK_PASSWORD out of the
// environment, wiped in place and unset (so that no child inherits it).
PasswordSources takePasswordSources(int argc, char** argv);

// The password the options name, taken from `sources` or read from the
// file; the sources not used are wiped. Throws UsageError when both
// --password and --password-file are given, ToolError when the file cannot
// be read.
Password resolvePassword(const PasswordOptions& options, PasswordSources sources);

}  // namespace tlk
