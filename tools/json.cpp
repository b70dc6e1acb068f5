// The tool's JSON layer over nlohmann-json. No shared state.
#include "json.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "errors.h"

namespace tlk {

Json beginDocument(std::string_view command) {
  Json doc = Json::object();
  doc["schema"] = kJsonSchemaVersion;
  if (command.empty())
    doc["command"] = nullptr;
  else
    doc["command"] = std::string(command);
  doc["ok"] = true;
  return doc;
}

std::string jsonText(const Json& value) {
  // -1: no indentation, one line; invalid UTF-8 is replaced, never emitted.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void printDocument(const Json& document) {
  const std::string text = jsonText(document) + "\n";
  // fwrite may only fill the stdio buffer, so a full disk can show up first in fflush. Both are
  // tested before errno is used for the message.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw OutputError("standard output", errno);
}

Json resultJson(TlkResult code) {
  Json j = Json::object();
  j["code"] = static_cast<int32_t>(code);
  j["hex"] = hexCode(code);
  const std::string text = messageText(code);
  if (!text.empty()) j["message"] = text;
  return j;
}

// The whole text must be one value: anything but whitespace after it is an error. Library
// exceptions are turned into std::runtime_error, so callers need not know nlohmann's types.
Json parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw std::runtime_error(std::string("bad JSON: ") + e.what());
  }
}

}  // namespace tlk
