// Named connections over a settings store that another process changes
// between two reads: an open that finds its stored string grown between the
// size query and the read fails as an invalid connect string instead of
// opening a string cut to the first size; one that shrank is taken whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/named_connections.h"

namespace {

using tlk::platform::SettingsPath;
using tlk::platform::SettingsRoot;
using tlk::platform::SettingsStatus;
using tlk::platform::SettingsValue;

// A store whose one named connection reads as the next text of a list on
// every query (the last text stays).
class ChangingStore final : public tlk::platform::SettingsStore {
 public:
  explicit ChangingStore(std::vector<std::wstring> texts) : m_texts(std::move(texts)) {}
  SettingsStatus KeyExists(SettingsRoot, const SettingsPath&) override { return SettingsStatus::kOk; }
  SettingsStatus QueryValue(SettingsRoot root, const SettingsPath&, const std::string& name,
                            SettingsValue* value) override {
    if (root != SettingsRoot::kUser || name != "lab") return SettingsStatus::kNotFound;
    const std::wstring& text = m_texts[std::min(m_reads++, m_texts.size() - 1)];
    value->name = name;
    value->type = tlk::platform::kRegSz;
    value->data = tlk::platform::EncodeRegString(text);
    value->size = static_cast<uint32_t>(value->data.size());
    return SettingsStatus::kOk;
  }
  SettingsStatus ListValues(SettingsRoot, const SettingsPath&, bool, std::vector<SettingsValue>*) override {
    return SettingsStatus::kNotFound;
  }
  SettingsStatus ListSubkeys(SettingsRoot, const SettingsPath&, std::vector<std::string>*) override {
    return SettingsStatus::kNotFound;
  }
  SettingsStatus Write(SettingsRoot, const std::function<SettingsStatus(tlk::platform::SettingsWriter&)>&) override {
    return SettingsStatus::kFailed;
  }

 private:
  std::vector<std::wstring> m_texts;
  size_t m_reads = 0;
};

TEST(NamedConnectionsForOpen, AStringThatGrewBetweenTheReadsIsRefusedNotCut) {
  struct Case {
    std::vector<std::wstring> reads;
    TlkResult expected;
    std::wstring opened;
  };
  const Case cases[] = {
      {{L"LOOP; name=A"}, TLK_S_OK, L"LOOP; name=A"},
      {{L"LOOP; name=A", L"LOOP; name=Longer"}, TLK_E_CONNECT_STRING, L""},
      {{L"LOOP; name=Longer", L"LOOP; name=A"}, TLK_S_OK, L"LOOP; name=A"},
      {{L""}, TLK_S_FALSE, L""},
  };
  for (const Case& c : cases) {
    ChangingStore store(c.reads);
    tlk::plugins::NamedConnections connections(store);
    std::wstring opened;
    EXPECT_EQ(c.expected, connections.LoadForOpen(L"lab; rest", &opened));
    EXPECT_EQ(c.opened, opened);
  }
  ChangingStore store({L"x"});
  std::wstring opened;
  EXPECT_EQ(TLK_S_FALSE, tlk::plugins::NamedConnections(store).LoadForOpen(L"other", &opened));
}

}  // namespace
