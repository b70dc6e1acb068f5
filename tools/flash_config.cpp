// Flash programmer settings from files and tlk-sim. Single-threaded.
#include "flash_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "errors.h"
#include "values.h"

namespace tlk {
namespace {

// Stripping \r lets config lines with CRLF ends parse like plain ones. A text of blanks alone has
// no first character to keep and gives an empty string.
std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

constexpr const char* kKeys =
    "cmdStatusAddress, cmdStatusSize, ioBufferAddress, ioBufferSize, addr32, timeoutMs, address, size, pageSize, erase, "
    "program, read, verify";

std::optional<uint64_t>* numberSlot(FlashSettings& s, const std::string& key) {
  if (key == "cmdStatusAddress") return &s.cmdStatusAddress;
  if (key == "cmdStatusSize") return &s.cmdStatusSize;
  if (key == "ioBufferAddress") return &s.ioBufferAddress;
  if (key == "ioBufferSize") return &s.ioBufferSize;
  if (key == "timeoutMs") return &s.timeoutMs;
  if (key == "address") return &s.flashAddress;
  if (key == "size") return &s.flashSize;
  if (key == "pageSize") return &s.pageSize;
  if (key == "erase") return &s.erase;
  if (key == "program") return &s.program;
  if (key == "read") return &s.read;
  if (key == "verify") return &s.verify;
  return nullptr;
}

// The match is exact and in lower case, so "True" is refused. On a false return, value is left as
// it was.
bool parseBool(const std::string& text, bool& value) {
  if (text == "true" || text == "1" || text == "yes") value = true;
  else if (text == "false" || text == "0" || text == "no") value = false;
  else return false;
  return true;
}

// Sets one field from text. The number is parsed into a local first, so a bad value throws with
// the field still unset. A key given twice keeps the last value.
void setKey(FlashSettings& s, const std::string& key, const std::string& value, const std::string& where) {
  if (key == "addr32") {
    bool b = false;
    if (!parseBool(value, b)) throw UsageError(where + ": addr32 is true or false, not '" + value + "'");
    s.addr32 = b;
    return;
  }
  auto* slot = numberSlot(s, key);
  if (slot == nullptr) throw UsageError(where + ": unknown key '" + key + "' (" + kKeys + ")");
  uint64_t n = 0;
  if (!tryParseUnsigned(value, n)) throw UsageError(where + ": " + key + " is a number, not '" + value + "'");
  *slot = n;
}

// Applies each member of the object to s. A "commands" member that is not an object matches no
// branch and ends up as an unknown key.
void setJson(FlashSettings& s, const Json& object, const std::string& name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string where = name + ": \"" + it.key() + "\"";
    if (it.key() == "commands" && it.value().is_object()) {
      for (auto c = it.value().begin(); c != it.value().end(); ++c) {
        const std::string& k = c.key();
        // Besides refusing strangers such as timeoutMs inside "commands", this check guarantees
        // that numberSlot returns a non-null pointer for the assignment below.
        if (k != "erase" && k != "program" && k != "read" && k != "verify")
          throw UsageError(name + ": unknown command \"" + c.key() + "\" (erase, program, read, verify)");
        if (!c.value().is_number_unsigned()) throw UsageError(name + ": command \"" + c.key() + "\" is not a number");
        *numberSlot(s, c.key()) = c.value().get<uint64_t>();
      }
    } else if (it.key() == "addr32") {
      if (!it.value().is_boolean()) throw UsageError(where + " is true or false");
      s.addr32 = it.value().get<bool>();
    } else if (auto* slot = numberSlot(s, it.key())) {
      // Only a non-negative integer passes as a JSON number: -1 and 1.5 are refused. A quoted
      // number goes through setKey and so follows the same syntax as a KEY = VALUE line.
      if (it.value().is_number_unsigned()) *slot = it.value().get<uint64_t>();
      else if (it.value().is_string()) setKey(s, it.key(), it.value().get<std::string>(), where);
      else throw UsageError(where + " is not a number");
    } else {
      throw UsageError(name + ": unknown key \"" + it.key() + "\" (" + kKeys + ", commands)");
    }
  }
}

}  // namespace

void FlashSettings::fillFrom(const FlashSettings& o) {
  auto fill = [](auto& mine, const auto& theirs) {
    if (!mine && theirs) mine = theirs;
  };
  fill(cmdStatusAddress, o.cmdStatusAddress);
  fill(cmdStatusSize, o.cmdStatusSize);
  fill(ioBufferAddress, o.ioBufferAddress);
  fill(ioBufferSize, o.ioBufferSize);
  fill(addr32, o.addr32);
  fill(timeoutMs, o.timeoutMs);
  fill(erase, o.erase);
  fill(program, o.program);
  fill(read, o.read);
  fill(verify, o.verify);
  fill(flashAddress, o.flashAddress);
  fill(flashSize, o.flashSize);
  fill(pageSize, o.pageSize);
}

FlashSettings parseFlashConfig(const std::string& text, const std::string& name) {
  FlashSettings s;
  const std::string body = trim(text);
  // The format is chosen on the trimmed text, so blank lines before the brace do not matter. An
  // empty text takes the line branch and returns settings with nothing set, without an error.
  if (!body.empty() && body[0] == '{') {
    Json doc;
    try {
      doc = parseJson(body);
    } catch (const std::exception& e) {
      throw UsageError(name + ": not valid JSON: " + e.what());
    }
    if (!doc.is_object()) throw UsageError(name + ": expected a JSON object");
    // A whole `tlk-sim --describe` document: its "flash" object.
    if (doc.contains("flash") && doc["flash"].is_object()) doc = doc["flash"];
    // For a whole description document only the members of "flash" get here, so its other
    // top-level keys are not refused as unknown.
    setJson(s, doc, name);
    return s;
  }
  // Reads the untrimmed text, because body has lost its leading blank lines and the line numbers
  // in messages would then be too low.
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Without a '#', find returns npos and substr keeps the whole line. A '#' inside a value
    // starts a comment as well.
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const std::string where = name + ":" + std::to_string(number);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) throw UsageError(where + ": expected KEY = VALUE");
    std::string key = trim(line.substr(0, eq));
    // Drops the nine characters of the prefix, so "commands.erase = 3" sets the same field as
    // "erase = 3".
    if (key.rfind("commands.", 0) == 0) key = key.substr(9);
    setKey(s, key, trim(line.substr(eq + 1)), where);
  }
  return s;
}

FlashSettings readFlashConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError("cannot read the flash config " + path + ": " + std::strerror(errno), errno);
  std::ostringstream text;
  text << in.rdbuf();
  return parseFlashConfig(text.str(), path);
}

// Every standard exception, including a UsageError from setJson, becomes a ToolError: the text
// comes from tlk-sim, so a fault in it is not a bad argument of the user.
FlashSettings flashSettingsOfSim(const std::string& describeText) {
  try {
    const Json doc = parseJson(describeText);
    if (!doc.contains("flash") || !doc["flash"].is_object()) throw std::runtime_error("no \"flash\" object");
    FlashSettings s;
    setJson(s, doc["flash"], "tlk-sim --describe");
    return s;
  } catch (const std::exception& e) {
    throw ToolError(std::string("unexpected board description from tlk-sim: ") + e.what());
  }
}

}  // namespace tlk
