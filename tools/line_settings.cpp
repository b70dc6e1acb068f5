// Line settings of a serial device. See line_settings.h.
#include "line_settings.h"

#include <cctype>

#include "connection.h"
#include "errors.h"

namespace tlk {
namespace {

// One setting: its key (option and config key), its connect-string key,
// the values it takes (the first spelling of each is the canonical one)
// and the member it fills.
struct SettingRule {
  const char* key;
  const char* connectKey;
  const char* values[6][3];  // each: canonical, aliases...; ends at a null canonical
  const char* valueList;      // for messages
  std::string LineSettings::*member;
};

const SettingRule kRules[] = {
    {"data-bits", "databits", {{"8"}, {"7"}, {"6"}, {"5"}}, "5, 6, 7 or 8", &LineSettings::dataBits},
    {"parity", "parity", {{"none", "n"}, {"odd", "o"}, {"even", "e"}, {"mark", "m"}, {"space", "s"}},
     "none, odd, even, mark or space", &LineSettings::parity},
    {"stop-bits", "stopbits", {{"1"}, {"1.5"}, {"2"}}, "1, 1.5 or 2", &LineSettings::stopBits},
    {"flow", "flow", {{"none"}, {"rtscts"}, {"xonxoff"}}, "none, rtscts or xonxoff", &LineSettings::flow},
    {"dtr", "dtr", {{"on", "1"}, {"off", "0"}}, "on or off", &LineSettings::dtr},
    {"rts", "rts", {{"on", "1"}, {"off", "0"}}, "on or off", &LineSettings::rts},
};

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool LineSettings::any() const { return !firstGivenOption().empty(); }

std::string LineSettings::firstGivenOption() const {
  for (const auto& rule : kRules)
    if (!(this->*rule.member).empty()) return std::string("--") + rule.key;
  return "";
}

void LineSettings::fillFrom(const LineSettings& other) {
  for (const auto& rule : kRules)
    if ((this->*rule.member).empty()) this->*rule.member = other.*rule.member;
}

bool setLineSetting(LineSettings& line, const std::string& key, const std::string& value, const std::string& where) {
  const std::string label = where.empty() ? "--" + key : key;
  for (const auto& rule : kRules) {
    if (key != rule.key) continue;
    const std::string v = lowered(value);
    for (const auto& spellings : rule.values) {
      if (spellings[0] == nullptr) break;
      for (const char* s : spellings) {
        if (s != nullptr && v == s) {
          line.*rule.member = spellings[0];
          return true;
        }
      }
    }
    throw UsageError(where + "bad " + label + " '" + value + "': use " + rule.valueList);
  }
  return false;
}

std::wstring deviceConnectString(const std::string& path, uint32_t baud, const LineSettings& line) {
  if (path.empty() || path[0] != '/')
    throw UsageError("the device '" + path + "' needs an absolute path, e.g. /dev/ttyUSB0");
  if (path.find(';') != std::string::npos)
    throw UsageError("the device path '" + path + "' has a ';', which a connect string cannot carry: "
                     "use a link to it without one");
  std::wstring s = L"RS232;device=" + widen(path) + L";speed=" + std::to_wstring(baud);
  for (const auto& rule : kRules) {
    const std::string& v = line.*rule.member;
    if (!v.empty()) s += L";" + widen(rule.connectKey) + L"=" + widen(v);
  }
  return s;
}

}  // namespace tlk
