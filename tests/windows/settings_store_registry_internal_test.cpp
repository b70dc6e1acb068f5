// The settings store's registry backend, through the store's own interface:
// every value type as the registry keeps it, keys and their trees, the
// classes view, refused paths, and the registry's lack of transactions
// (what the store's contract says for Windows). Each test works below a key
// of its own in HKEY_CURRENT_USER of the test's Wine prefix.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/settings_store.h"

namespace {

using tlk::platform::SettingsPath;
using tlk::platform::SettingsRoot;
using tlk::platform::SettingsStatus;
using tlk::platform::SettingsValue;
using tlk::platform::SettingsWriter;

tlk::platform::SettingsStore& Store() { return tlk::platform::SettingsStore::Default(); }

class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    m_key = {"Software", "TlkTest", ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    Store().Write(SettingsRoot::kUser, [&](SettingsWriter& w) {
      w.DeleteKey(m_key);
      return SettingsStatus::kOk;
    });
  }
  void TearDown() override {
    Store().Write(SettingsRoot::kUser, [&](SettingsWriter& w) { return w.DeleteKey({"Software", "TlkTest"}); });
  }
  SettingsPath Key(const std::string& below = "") const {
    SettingsPath k = m_key;
    if (!below.empty()) k.push_back(below);
    return k;
  }

  SettingsPath m_key;
};

TEST_F(RegistryStore, EveryValueTypeComesBackAsStored) {
  const uint32_t dword = 0x12345678;
  const uint64_t qword = 0x1122334455667788ull;
  const uint8_t binary[] = {0, 1, 2, 0xFF};
  const std::vector<uint8_t> text = tlk::platform::EncodeRegString(L"caf\u00e9");
  const uint8_t multi[] = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    uint32_t type;
    const void* data;
    size_t size;
  };
  const Case cases[] = {
      {"", tlk::platform::kRegSz, text.data(), text.size()},  // the default value
      {"dword", tlk::platform::kRegDword, &dword, sizeof dword},
      {"qword", tlk::platform::kRegQword, &qword, sizeof qword},
      {"binary", tlk::platform::kRegBinary, binary, sizeof binary},
      {"multi", tlk::platform::kRegMultiSz, multi, sizeof multi},
      {"empty", tlk::platform::kRegBinary, nullptr, 0},
  };
  ASSERT_EQ(Store().Write(SettingsRoot::kUser,
                          [&](SettingsWriter& w) {
                            for (const Case& c : cases) {
                              const SettingsStatus s = w.SetValue(Key(), c.name, c.type, c.data, c.size);
                              if (s != SettingsStatus::kOk) return s;
                            }
                            return SettingsStatus::kOk;
                          }),
            SettingsStatus::kOk);
  for (const Case& c : cases) {
    SettingsValue v;
    ASSERT_EQ(Store().QueryValue(SettingsRoot::kUser, Key(), c.name, &v), SettingsStatus::kOk) << c.name;
    EXPECT_EQ(v.type, c.type) << c.name;
    ASSERT_EQ(v.data.size(), c.size) << c.name;
    EXPECT_TRUE(c.size == 0 || std::memcmp(v.data.data(), c.data, c.size) == 0) << c.name;
  }
  // The system sees the same value.
  DWORD seen = 0;
  DWORD size = sizeof seen;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, (L"Software\\TlkTest\\" + std::wstring(L"EveryValueTypeComesBackAsStored")).c_str(),
                         L"dword", RRF_RT_REG_DWORD, nullptr, &seen, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(seen, dword);
  std::vector<SettingsValue> listed;
  ASSERT_EQ(Store().ListValues(SettingsRoot::kUser, Key(), false, &listed), SettingsStatus::kOk);
  EXPECT_EQ(listed.size(), sizeof cases / sizeof cases[0]);
  for (const SettingsValue& v : listed) EXPECT_TRUE(v.data.empty()) << v.name;
}

TEST_F(RegistryStore, KeysTreesAndTheClassesView) {
  ASSERT_EQ(Store().Write(SettingsRoot::kUser,
                          [&](SettingsWriter& w) {
                            w.CreateKey(Key("b"));
                            w.CreateKey(Key("a"));
                            const uint32_t one = 1;
                            return w.SetValue(Key("a"), "v", tlk::platform::kRegDword, &one, sizeof one);
                          }),
            SettingsStatus::kOk);
  std::vector<std::string> names;
  ASSERT_EQ(Store().ListSubkeys(SettingsRoot::kUser, Key(), &names), SettingsStatus::kOk);
  EXPECT_EQ(names.size(), 2u);  // in the registry's order
  EXPECT_EQ(Store().KeyExists(SettingsRoot::kUser, Key("a")), SettingsStatus::kOk);
  EXPECT_EQ(Store().KeyExists(SettingsRoot::kUser, Key("c")), SettingsStatus::kNotFound);
  ASSERT_EQ(Store().Write(SettingsRoot::kUser, [&](SettingsWriter& w) { return w.DeleteKey(Key()); }),
            SettingsStatus::kOk);
  EXPECT_EQ(Store().KeyExists(SettingsRoot::kUser, Key("a")), SettingsStatus::kNotFound);

  // Software\\Classes of the user is what the classes view shows.
  const SettingsPath classes = {"Software", "Classes", "TlkTest.Probe"};
  ASSERT_EQ(Store().Write(SettingsRoot::kUser, [&](SettingsWriter& w) { return w.CreateKey(classes); }),
            SettingsStatus::kOk);
  EXPECT_EQ(Store().KeyExists(SettingsRoot::kClasses, {"TlkTest.Probe"}), SettingsStatus::kOk);
  EXPECT_EQ(Store().Write(SettingsRoot::kClasses, [](SettingsWriter&) { return SettingsStatus::kOk; }),
            SettingsStatus::kInvalidArgument);
  Store().Write(SettingsRoot::kUser, [&](SettingsWriter& w) { return w.DeleteKey(classes); });
}

TEST_F(RegistryStore, BadPathsAndMissingValuesAreClearFailures) {
  SettingsValue v;
  EXPECT_EQ(Store().QueryValue(SettingsRoot::kUser, Key(), "none", &v), SettingsStatus::kNotFound);
  for (const SettingsPath& bad : {SettingsPath{"Software", ""}, SettingsPath{"Software", "a\\b"},
                                  SettingsPath{"Software", std::string(256, 'k')}}) {
    EXPECT_EQ(Store().KeyExists(SettingsRoot::kUser, bad), SettingsStatus::kInvalidArgument);
    EXPECT_EQ(Store().Write(SettingsRoot::kUser, [&](SettingsWriter& w) { return w.CreateKey(bad); }),
              SettingsStatus::kInvalidArgument);
  }
  EXPECT_EQ(Store().Write(SettingsRoot::kUser, [](SettingsWriter& w) { return w.DeleteKey({}); }),
            SettingsStatus::kInvalidArgument);
}

TEST_F(RegistryStore, AFailedChangeKeepsWhatItWroteBefore) {
  // The registry has no transactions: the first value stays.
  const uint32_t one = 1;
  EXPECT_EQ(Store().Write(SettingsRoot::kUser,
                          [&](SettingsWriter& w) {
                            w.SetValue(Key(), "first", tlk::platform::kRegDword, &one, sizeof one);
                            return SettingsStatus::kFailed;
                          }),
            SettingsStatus::kFailed);
  SettingsValue v;
  EXPECT_EQ(Store().QueryValue(SettingsRoot::kUser, Key(), "first", &v), SettingsStatus::kOk);
}

}  // namespace
