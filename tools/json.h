// The JSON layer of the tool: every --json document of every command is built
// as a Json value (nlohmann::ordered_json, so members keep the order they are
// added in) and printed with printDocument(). The layout that all commands
// share, documented in the README under "JSON output":
//
//   {"schema":1,"command":"read","ok":true, ...the command's own keys...}
//   {"schema":1,"command":"read","ok":false,"error":{...errorJson()...}}
//
// Conventions for a command's keys, so that the same thing has the same key
// everywhere: "address" (number, target units), "size" (bytes), "type",
// "value", "hex" (integers as 0x text), "name", "file", "busWidth", "data"
// (bytes as lowercase hex text); result codes only through resultJson().
// Used from the tool's one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tlkcom.h"

namespace tlk {

using Json = nlohmann::ordered_json;

// Raised whenever the layout of the documents changes incompatibly.
constexpr int kJsonSchemaVersion = 1;

// {"schema":1,"command":COMMAND,"ok":true}; `command` empty gives null.
Json beginDocument(std::string_view command);

// The text of a value on one line. Strings may hold any bytes: invalid UTF-8
// becomes U+FFFD and control characters are escaped, so the text is always
// valid JSON in UTF-8.
std::string jsonText(const Json& value);

// Prints the document and a line break on stdout and flushes it. Throws
// OutputError (errors.h) when stdout cannot be written.
void printDocument(const Json& document);

// A result code of the library: {"code":-2147483391,"hex":"0x80000101",
// "message":"Response timeout."}; the message is omitted when no table knows
// the code.
Json resultJson(TlkResult code);

// Parses one JSON text. Throws std::runtime_error naming the fault.
Json parseJson(std::string_view text);

}  // namespace tlk
