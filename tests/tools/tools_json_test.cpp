// The tool's JSON layer (tools/json.h), which every command's documents go
// through: one layout, signed result codes with hex, text that is always
// valid UTF-8 whatever bytes a target sends.
#include <gtest/gtest.h>

#include "json.h"

namespace tlk {
namespace {

TEST(ToolJson, DocumentsShareOneLayout) {
  Json doc = beginDocument("read");
  doc["address"] = uint64_t{0xFFFFFFFFFFFFFFFFull};
  doc["value"] = -5;
  EXPECT_EQ(jsonText(doc),
            "{\"schema\":1,\"command\":\"read\",\"ok\":true,\"address\":18446744073709551615,\"value\":-5}");
  EXPECT_EQ(jsonText(beginDocument("")), "{\"schema\":1,\"command\":null,\"ok\":true}");
}

TEST(ToolJson, ResultCodesAreSignedWithHexAndText) {
  EXPECT_EQ(jsonText(resultJson(TLK_E_RESPONSE_TIMEOUT)),
            "{\"code\":-2147483391,\"hex\":\"0x80000101\",\"message\":\"Response timeout.\"}");
  EXPECT_EQ(jsonText(resultJson(0x7F)), "{\"code\":127,\"hex\":\"0x0000007F\"}") << "no text, no message";
}

TEST(ToolJson, InvalidUtf8IsReplacedAndControlsEscaped) {
  struct Case {
    std::string bytes;
    const char* json;
  };
  const Case cases[] = {
      {"board\xff", "\"board\xEF\xBF\xBD\""},
      {"\xC3\xA9t\xC3", "\"\xC3\xA9t\xEF\xBF\xBD\""},          // a cut sequence at the end
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is no character
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},            // an overlong form
      {"a\"b\\c\n\x01", "\"a\\\"b\\\\c\\n\\u0001\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},            // valid four bytes stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string text = jsonText(Json(c.bytes));
    EXPECT_EQ(text, c.json);
    EXPECT_NO_THROW(parseJson(text)) << "always valid JSON";
  }
}

TEST(ToolJson, ParseErrorsNameTheFault) {
  EXPECT_THROW(parseJson("{\"a\":"), std::runtime_error);
  EXPECT_THROW(parseJson("[1,]"), std::runtime_error);
  EXPECT_EQ(parseJson(" [18446744073709551615] ")[0].get<uint64_t>(), 18446744073709551615ull);
}

}  // namespace
}  // namespace tlk
