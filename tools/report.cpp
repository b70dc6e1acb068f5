// Failure reports of the tool. Single-threaded.
#include "report.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "errors.h"
#include "json.h"

namespace tlk {
namespace {

std::string osErrorName(int error) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  if (const char* name = strerrorname_np(error)) return name;
#endif
  return std::to_string(error);
}

}  // namespace

int Report::usage(const std::string& message, const std::string& usageLine) {
  std::fprintf(stderr, "tlk: %s\n%s\n", message.c_str(), usageLine.c_str());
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
  if (kind != "library") error["message"] = message;
  if (!context.empty()) error["context"] = context;
  if (!hint.empty()) error["hint"] = hint;
  if (osError != 0) {
    error["osError"] = osError;
    error["osErrorName"] = osErrorName(osError);
  }
  error["exitStatus"] = status;
  doc["error"] = std::move(error);
  return jsonText(doc) + "\n";
}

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
