// A small JSON writer for the tool's --json output and a small parser for the
// variable list that tlk-sim prints. Writers and parsed values are plain
// objects owned by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tlk {

// Builds one JSON text. Calls must nest properly (key() only inside an
// object, before each of its values); text is emitted on one line.
class JsonWriter final {
public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  // Any bytes: invalid UTF-8 becomes U+FFFD, control characters are escaped.
  JsonWriter& string(std::string_view text);
  JsonWriter& number(uint64_t v);
  JsonWriter& number(int64_t v);
  JsonWriter& number(double v);  // null when not finite
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // A token that is already valid JSON (a formatted number).
  JsonWriter& raw(std::string_view token);

  // Shorthands for one member of an object.
  template <typename T>
  JsonWriter& member(std::string_view name, T v) {
    key(name);
    return value(v);
  }

  const std::string& str() const { return m_out; }

private:
  JsonWriter& value(std::string_view v) { return string(v); }
  JsonWriter& value(const std::string& v) { return string(v); }
  JsonWriter& value(const char* v) { return string(v); }
  JsonWriter& value(bool v) { return boolean(v); }
  JsonWriter& value(double v) { return number(v); }
  JsonWriter& value(uint64_t v) { return number(v); }
  JsonWriter& value(int64_t v) { return number(v); }
  JsonWriter& value(unsigned v) { return number(static_cast<uint64_t>(v)); }
  JsonWriter& value(int v) { return number(static_cast<int64_t>(v)); }
  void beforeValue();
  void appendQuoted(std::string_view text);

  std::string m_out;
  std::vector<bool> m_first;  // per open container: nothing written yet
  bool m_afterKey = false;
};

// A parsed JSON value. Numbers keep their text so that 64-bit integers are
// exact.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // string contents or number text
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member `name` of an object, or nullptr.
  const JsonValue* find(std::string_view name) const;
};

// Parses one JSON text (surrounding white space allowed). Throws
// std::runtime_error with the offset of the first fault.
JsonValue parseJson(std::string_view text);

}  // namespace tlk
