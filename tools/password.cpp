// Reading the password and keeping it out of sight. Single-threaded.
#include "password.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "errors.h"

extern char** environ;

namespace tlk {
namespace {

constexpr const char kEnvironmentName[] = "TLK_PASSWORD=";
constexpr size_t kEnvironmentNameLength = sizeof kEnvironmentName - 1;

std::unique_ptr<Secret> secretOf(const char* text) {
  auto secret = std::make_unique<Secret>();
  secret->append(text, std::strlen(text));
  return secret;
}

// The first line of `file`, without its line end, read into a Secret.
std::unique_ptr<Secret> readPasswordFile(const std::string& file) {
  const auto failed = [&](int err) {
    return ToolError("cannot read the password file " + file + ": " + std::strerror(err), err);
  };
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failed(errno);
  auto secret = std::make_unique<Secret>();
  constexpr size_t kChunk = 512;
  while (true) {
    const size_t before = secret->size();
    char* room = secret->tail(kChunk);
    const ssize_t n = read(fd, room, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      throw failed(err);
    }
    if (n == 0) break;
    const void* lineEnd = std::memchr(room, '\n', static_cast<size_t>(n));
    secret->commit(static_cast<size_t>(n));
    if (lineEnd != nullptr) {
      secret->truncate(before + static_cast<size_t>(static_cast<const char*>(lineEnd) - room));
      break;
    }
    if (secret->size() > kMaxPasswordFileLine) {
      close(fd);
      throw ToolError("the password in " + file + " is longer than " + std::to_string(kMaxPasswordFileLine) +
                      " bytes: its first line is the password");
    }
  }
  close(fd);
  if (secret->size() > 0 && secret->c_str()[secret->size() - 1] == '\r') secret->truncate(secret->size() - 1);
  return secret;
}

std::unique_ptr<Secret> takePasswordArgument(int argc, char** argv) {
  std::unique_ptr<Secret> found;
  for (int i = 1; i < argc; ++i) {
    char* value = nullptr;
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc) value = argv[++i];
    else if (std::strncmp(argv[i], "--password=", 11) == 0) value = argv[i] + 11;
    if (value == nullptr) continue;
    found = secretOf(value);
    // An empty password stays empty, which the parser still takes as a value.
    std::memset(value, 'x', std::strlen(value));
  }
  return found;
}

std::unique_ptr<Secret> takePasswordEnvironment() {
  std::unique_ptr<Secret> found;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, kEnvironmentName, kEnvironmentNameLength) != 0) continue;
    char* value = *e + kEnvironmentNameLength;
    if (!found) found = secretOf(value);  // the first one counts, as for getenv
    explicit_bzero(value, std::strlen(value));
  }
  if (found) unsetenv("TLK_PASSWORD");
  return found;
}

}  // namespace

std::string Password::origin() const {
  switch (source) {
    case PasswordSource::Option: return "--password";
    case PasswordSource::File: return "--password-file";
    case PasswordSource::Environment: return "TLK_PASSWORD";
    default: return "";
  }
}

PasswordSources takePasswordSources(int argc, char** argv) {
  PasswordSources sources;
  sources.argument = takePasswordArgument(argc, argv);
  sources.environment = takePasswordEnvironment();
  return sources;
}

Password resolvePassword(const PasswordOptions& options, PasswordSources sources) {
  Password p;
  if (options.level >= 0) {
    if (options.level > 255) throw UsageError("--level must be 0 to 255");
    p.level = static_cast<uint8_t>(options.level);
  } else {
    p.level = kDefaultAccessLevel;
  }
  if (options.textGiven && !options.file.empty())
    throw UsageError("--password and --password-file both name a password: give one of them");
  if (options.textGiven) {
    p.secret = sources.argument ? std::move(sources.argument) : std::make_unique<Secret>();
    p.source = PasswordSource::Option;
  } else if (!options.file.empty()) {
    p.secret = readPasswordFile(options.file);
    p.source = PasswordSource::File;
  } else if (sources.environment) {
    p.secret = std::move(sources.environment);
    p.source = PasswordSource::Environment;
  } else if (options.level >= 0) {
    throw UsageError("--level needs a password: --password-file FILE, TLK_PASSWORD or --password");
  }
  return p;
}

}  // namespace tlk
