// Reading the password and keeping it out of sight. Single-threaded.
#include "password.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "errors.h"

namespace tlk {
namespace {

// Chooses the password and access level from the options, a file or the environment, and hands the
// text on in a Secret that zeroes its buffer on destruction. Working copies made on the way are
// wiped as soon as the Secret holds the text. takePasswordArgument() has to run before anything
// else reads argv, since it replaces the password there.
void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

Secret::~Secret() {
  if (!m_text.empty()) explicit_bzero(m_text.data(), m_text.size());
}

std::string Password::origin() const {
  switch (source) {
    case PasswordSource::Option: return "--password";
    case PasswordSource::File: return "--password-file";
    case PasswordSource::Environment: return "TLK_PASSWORD";
    default: return "";
  }
}

Password resolvePassword(const PasswordOptions& options) {
  Password p;
  // A negative level means that none was asked for. An explicit level without any password is
  // refused further down.
  if (options.level >= 0) {
    if (options.level > 255) throw UsageError("--level must be 0 to 255");
    p.level = static_cast<uint8_t>(options.level);
  } else {
    p.level = kDefaultAccessLevel;
  }
  if (options.textGiven && !options.file.empty())
    throw UsageError("--password and --password-file both name a password: give one of them");
  std::string text;
  if (options.textGiven) {
    text = options.text;
    p.source = PasswordSource::Option;
  } else if (!options.file.empty()) {
    std::ifstream in(options.file, std::ios::binary);
    if (!in) throw ToolError("cannot read the password file " + options.file + ": " + std::strerror(errno), errno);
    std::getline(in, text);
    if (in.bad()) {
      wipe(text);
      throw ToolError("cannot read the password file " + options.file);
    }
    // getline removes only the line feed, so a file with CRLF line ends would otherwise add a
    // carriage return to the password.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    p.source = PasswordSource::File;
  } else if (const char* env = std::getenv("TLK_PASSWORD")) {
    text = env;
    p.source = PasswordSource::Environment;
  } else {
    if (options.level >= 0) throw UsageError("--level needs a password: --password-file FILE, TLK_PASSWORD or --password");
    return p;
  }
  // The Secret gets its own copy, so the local text has to be wiped separately.
  p.secret = std::make_shared<const Secret>(text);
  wipe(text);
  return p;
}

std::unique_ptr<Secret> takePasswordArgument(int argc, char** argv) {
  std::unique_ptr<Secret> found;
  for (int i = 1; i < argc; ++i) {
    char* value = nullptr;
    // Arguments after "--" are operands and stay untouched.
    if (std::strcmp(argv[i], "--") == 0) break;
    // Stepping over the value keeps a password that is itself "--" from ending the scan.
    if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc) value = argv[++i];
    else if (std::strncmp(argv[i], "--password=", 11) == 0) value = argv[i] + 11;
    if (value == nullptr) continue;
    // Copied before the overwrite below, which turns "--password=abc" into "--password=xxx". With
    // a repeated option the last value wins, and each one is overwritten.
    found = std::make_unique<Secret>(value);
    // An empty password stays empty, which the parser still takes as a value.
    std::memset(value, 'x', std::strlen(value));
  }
  return found;
}

}  // namespace tlk
