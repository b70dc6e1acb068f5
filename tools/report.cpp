// Failure reports of the tool. Single-threaded.
#include "report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "errors.h"
#include "json.h"

namespace tlk {
namespace {

// A bad argument may be the shell's doing: an unquoted > or < in a value
// (--trigger sine>0) cuts it there and redirects standard output to (or
// input from) a file named by the rest. A standard output that is a new,
// empty file in the current folder named like a number (0, 2.5), or a
// standard input from such a file, says so; nobody names a file of their
// own that way.
bool looksLikeNumber(const std::string& name) {
  if (name.empty() || name.size() > 24) return false;
  char* end = nullptr;
  std::strtod(name.c_str(), &end);
  return end != nullptr && *end == '\0';
}

std::string redirectionHint() {
  for (const int fd : {1, 0}) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (fd == 1 && st.st_size != 0)) continue;
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    char cwd[4096];
    if (n <= 0 || getcwd(cwd, sizeof cwd) == nullptr) continue;
    target[n] = '\0';
    const std::string folder = std::string(cwd) + "/";
    std::string name = target;
    if (name.compare(0, folder.size(), folder) != 0) continue;
    name.erase(0, folder.size());
    if (!looksLikeNumber(name)) continue;
    const char op = fd == 1 ? '>' : '<';
    return std::string("the shell took '") + op + name + "' as a redirection " +
           (fd == 1 ? "(standard output went to a new file '" + name + "')"
                    : "(standard input comes from '" + name + "')") +
           ": quote an argument that holds < or >, e.g. --trigger 'sine" + op + name + "'";
  }
  return "";
}

// Turns an exception into a message on stderr, an optional JSON document on stdout and an exit
// status. failure() sorts the exception by type and passes its parts to printError(), which builds
// the document with errorText() when JSON is on. setCommand() should come before a failure is
// reported, because the command name goes into the document and selects the usage line.
std::string osErrorName(int error) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // strerrorname_np exists from glibc 2.32 on and returns null for an unknown number; the plain
  // number is used then, as with other C libraries.
  if (const char* name = strerrorname_np(error)) return name;
#endif
  return std::to_string(error);
}

}  // namespace

int Report::usage(const std::string& message, const std::string& usageLine) {
  std::fprintf(stderr, "tlk: %s\n", message.c_str());
  if (const std::string hint = redirectionHint(); !hint.empty()) std::fprintf(stderr, "tlk: %s\n", hint.c_str());
  std::fprintf(stderr, "%s\n", usageLine.c_str());
  printError("usage", TLK_E_INVALIDARG, message, "", "", 0, 2);
  return 2;
}

std::string Report::errorText(const std::string& kind, int32_t code, const std::string& message,
                              const std::string& context, const std::string& hint, int osError, int status) const {
  Json doc = beginDocument(m_command);
  doc["ok"] = false;
  Json error = Json::object();
  error["kind"] = kind;
  error.update(resultJson(code));
  // For kind "library" the `message` argument is not written; failure() passes the exception's own
  // text as the context instead.
  if (kind != "library") error["message"] = message;
  if (!context.empty()) error["context"] = context;
  if (!hint.empty()) error["hint"] = hint;
  // An osError of 0 means that no system error is known, and both fields are left out.
  if (osError != 0) {
    error["osError"] = osError;
    error["osErrorName"] = osErrorName(osError);
  }
  error["exitStatus"] = status;
  doc["error"] = std::move(error);
  return jsonText(doc) + "\n";
}

// Uses the same kind, code and status as the Interrupted branch of failure(), so both ways of
// ending give the same document for the same message.
std::string Report::interruptDocument(const std::string& message) const {
  if (!m_json) return "";
  return errorText("interrupted", TLK_E_ABORT, message, "", "", 0, 128 + SIGINT);
}

void Report::printError(const std::string& kind, int32_t code, const std::string& message,
                        const std::string& context, const std::string& hint, int osError, int status) {
  if (!m_json) return;
  const std::string text = errorText(kind, code, message, context, hint, osError, status);
  // stdout may be what failed: the message on stderr has said it then.
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) std::fflush(stdout);
}

int Report::failure(std::exception_ptr error, const Cli& cli) {
  try {
    std::rethrow_exception(error);
  } catch (const UsageError& e) {
    return usage(e.what(), cli.usageLine(m_command));
  } catch (const LibraryError& e) {
    const std::string text = messageText(e.code());
    if (e.explained())
      std::fprintf(stderr, "tlk: %s (code %s)\n", e.what(), hexCode(e.code()).c_str());
    else
      std::fprintf(stderr, "tlk: %s: %s (code %s)\n", e.what(), text.empty() ? "unknown error" : text.c_str(),
                   hexCode(e.code()).c_str());
    if (!e.hint().empty()) std::fprintf(stderr, "tlk: %s\n", e.hint().c_str());
    printError("library", e.code(), text, e.what(), e.hint(), 0, 1);
    return 1;
  } catch (const Interrupted& e) {
    std::fprintf(stderr, "tlk: %s\n", e.what());
    printError("interrupted", TLK_E_ABORT, e.what(), "", "", 0, 128 + SIGINT);
    return 128 + SIGINT;
  } catch (const ToolError& e) {
    if (e.osError() == EPIPE) {
      // The reader went away (tlk scope | head): end quietly, as the
      // standard tools do, by the signal a write would have raised.
      std::signal(SIGPIPE, SIG_DFL);
      std::raise(SIGPIPE);
      return 128 + SIGPIPE;
    }
    std::fprintf(stderr, "tlk: %s\n", e.what());
    if (!e.hint().empty()) std::fprintf(stderr, "tlk: %s\n", e.hint().c_str());
    printError("tool", TLK_E_FAIL, e.what(), "", e.hint(), e.osError(), 1);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tlk: %s\n", e.what());
    printError("tool", TLK_E_FAIL, e.what(), "", "", 0, 1);
    return 1;
  } catch (...) {
    std::fprintf(stderr, "tlk: unexpected failure\n");
    printError("tool", TLK_E_UNEXPECTED, "unexpected failure", "", "", 0, 1);
    return 1;
  }
}

}  // namespace tlk
