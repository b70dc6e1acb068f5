// The registry's own rules: built-in plug-ins (created without a Module,
// listed first, never twice), the short-ID table, the identifier text form
// and the registry path walk.
#include <gtest/gtest.h>

#include <cwctype>

#include "platform/settings_store.h"
#include "platform/guid.h"
#include "plugins/plugin_registry.h"
#include "plugins/registry_path.h"
#include "plugins/short_ids.h"
#include "support/settings_dir.h"

namespace {

using tlk::platform::SettingsRoot;
using tlk::platform::SettingsStatus;
using tlk::platform::SettingsStore;
using namespace tlk::plugins;
using namespace tlk::platform;

const TlkGuid kBuiltin = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
// Counts the objects that exist now. CreateBuiltin raises it and the last release lowers it, so a
// leak or a missing object shows as a wrong number.
int g_builtinObjects = 0;

// The interface must stay the first member, because the functions below cast the ITlkPlugin
// pointer straight back to the whole object.
struct BuiltinObject {
  ITlkPlugin plugin;
  int refs;
};

// The output is cleared before the check, so a refused interface leaves null behind. A successful
// query adds a reference that the caller has to release.
TlkResult TLK_STDCALL BuiltinQuery(ITlkPlugin* self, const TlkGuid* iid, void** out) {
  *out = nullptr;
  if (!GuidEqual(*iid, TLK_IID_UNKNOWN) && !GuidEqual(*iid, TLK_IID_PLUGIN)) return TLK_E_NOINTERFACE;
  ++reinterpret_cast<BuiltinObject*>(self)->refs;
  *out = self;
  return TLK_S_OK;
}
uint32_t TLK_STDCALL BuiltinAddRef(ITlkPlugin* self) {
  return static_cast<uint32_t>(++reinterpret_cast<BuiltinObject*>(self)->refs);
}
uint32_t TLK_STDCALL BuiltinRelease(ITlkPlugin* self) {
  auto* object = reinterpret_cast<BuiltinObject*>(self);
  // The count is copied first because the object may be deleted before the return.
  const int left = --object->refs;
  if (left == 0) {
    delete object;
    --g_builtinObjects;
  }
  return static_cast<uint32_t>(left);
}
const ITlkPluginVtbl kBuiltinVtbl = {BuiltinQuery, BuiltinAddRef, BuiltinRelease};

// The object starts with one reference, which belongs to this function. A successful query makes
// it 2 and the release brings it back to 1, the caller's. A refused query leaves 1, so the release
// deletes the object.
TlkResult TLK_STDCALL CreateBuiltin(const TlkGuid*, const TlkGuid* iid, void** out) {
  auto* object = new BuiltinObject{{&kBuiltinVtbl}, 1};
  ++g_builtinObjects;
  const TlkResult hr = BuiltinQuery(&object->plugin, iid, out);
  BuiltinRelease(&object->plugin);
  return hr;
}

const BuiltinPlugin kBuiltins[] = {{kBuiltin, L"Built-in test plug-in", nullptr, CreateBuiltin}};

class PluginRegistryTest : public ::testing::Test {
 protected:
  tlk::test::TempSettingsDir m_dir;
  // Members are built in order, so the temporary directory exists before the default store is
  // asked for. The 1 is the length of kBuiltins and has to change with it.
  CPluginRegistry m_registry{SettingsStore::Default(), BuiltinPluginList{kBuiltins, 1}};
};

TEST_F(PluginRegistryTest, BuiltinsComeFirstOnceAndNeedNoModule) {
  // A registration of the same class in the store does not list it twice.
  const std::vector<uint8_t> name = tlk::platform::EncodeRegString(L"stored name");
  ASSERT_EQ(SettingsStatus::kOk,
            SettingsStore::Default().Write(SettingsRoot::kUser, [&](tlk::platform::SettingsWriter& w) {
              const std::string cat = GuidToUtf8(TLK_CATID_PLUGIN);
              const std::string id = GuidToUtf8(kBuiltin);
              // The category key under the class id is what marks a stored class as a plug-in.
              // Without it the listing would have no duplicate to remove.
              SettingsStatus s = w.CreateKey({"Software", "Classes", "CLSID", id, "Implemented Categories", cat});
              if (s == SettingsStatus::kOk)
                s = w.SetValue({"Software", "Classes", "CLSID", id}, "", tlk::platform::kRegSz, name.data(), name.size());
              return s;
            }));
  std::vector<TlkGuid> list;
  ASSERT_EQ(TLK_S_OK, m_registry.ListPlugins(&list));
  ASSERT_EQ(1u, list.size());
  EXPECT_TRUE(GuidEqual(kBuiltin, list[0]));
  std::wstring text;
  ASSERT_EQ(TLK_S_OK, m_registry.UserTypeName(kBuiltin, &text));
  // The store holds "stored name" for the same class, so this shows that the built-in row's text
  // wins.
  EXPECT_EQ(L"Built-in test plug-in", text);

  void* object = nullptr;
  ASSERT_EQ(TLK_S_OK, m_registry.CreateInstance(kBuiltin, TLK_IID_PLUGIN, &object));
  ASSERT_NE(nullptr, object);
  EXPECT_EQ(1, g_builtinObjects);
  auto* plugin = static_cast<ITlkPlugin*>(object);
  // A result of zero proves that the caller held the only reference and that the registry kept
  // none.
  EXPECT_EQ(0u, plugin->lpVtbl->Release(plugin));
  EXPECT_EQ(0, g_builtinObjects);
  // The non-null start value shows that the failed call clears the pointer. The object made for
  // the attempt must also be gone again.
  object = reinterpret_cast<void*>(1);
  EXPECT_EQ(TLK_E_NOINTERFACE, m_registry.CreateInstance(kBuiltin, TLK_IID_PLUGIN_V4, &object));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(0, g_builtinObjects);
  // BuiltinQuery writes to its output at once, so the null has to be caught before the creation
  // function is reached.
  EXPECT_EQ(TLK_E_POINTER, m_registry.CreateInstance(kBuiltin, TLK_IID_PLUGIN, nullptr));
}

TEST(ShortIdTableTest, RowsAreShortUpperCaseNamesOfValidClassIds) {
  size_t rows = 0;
  // The table has no stored length and ends at a row with a null shortId. After the loop, rows is
  // the index of that end row.
  for (const ShortIdRow* row = ShortIdTable(); row->shortId != nullptr; ++row, ++rows) {
    const std::wstring id = row->shortId;
    SCOPED_TRACE(std::string(id.begin(), id.end()));
    EXPECT_GE(id.size(), 3u);
    EXPECT_LE(id.size(), 7u);
    for (wchar_t c : id) EXPECT_TRUE(c >= L'A' && c <= L'Z');
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_NE(0u, id.rfind(L"RS232", 0)) << "would be taken for a serial connect string";
    TlkGuid g;
    ASSERT_TRUE(GuidFromText(row->clsidText, &g));
    // Converting to an identifier and back must give the same text, which a lower-case row would
    // fail even though it parses.
    EXPECT_EQ(std::wstring(row->clsidText), GuidToText(g));  // upper case, braced
  }
  EXPECT_GE(rows, 2u);
  EXPECT_EQ(nullptr, ShortIdTable()[rows].clsidText);
}

TEST(GuidTextTest, OnlyTheBracedFormParses) {
  TlkGuid g;
  EXPECT_TRUE(GuidFromText(L"{ab9b0619-1da2-4775-b334-20d2759de5e5}", &g));
  EXPECT_TRUE(GuidEqual(TLK_CLSID_EXAMPLE_LOOPBACK, g));
  // The entries fail for different reasons: no braces, one digit too few, a trailing blank, a plus
  // in place of a hyphen, G as a digit, and no text at all.
  const wchar_t* bad[] = {L"AB9B0619-1DA2-4775-B334-20D2759DE5E5",
                          L"{AB9B0619-1DA2-4775-B334-20D2759DE5E}",
                          L"{AB9B0619-1DA2-4775-B334-20D2759DE5E5} ",
                          L"{AB9B0619+1DA2-4775-B334-20D2759DE5E5}",
                          L"{AB9B0619-1DA2-4775-B334-20D2759DE5EG}", L""};
  for (const wchar_t* text : bad) EXPECT_FALSE(GuidFromText(text, &g));
}

TEST_F(PluginRegistryTest, RegistryPathWalk) {
  tlk::platform::SettingsPath key;
  // Without the create flag a missing key is a failure. The next call sets the flag and builds the
  // whole path.
  EXPECT_FALSE(OpenRegistryPath(SettingsStore::Default(), "Software\nQuorvane", SettingsRoot::kUser, false, &key));
  ASSERT_TRUE(OpenRegistryPath(SettingsStore::Default(), "Software\nQuorvane\nTarvelo\nNamed Connections",
                               SettingsRoot::kUser, true, &key));
  EXPECT_EQ((tlk::platform::SettingsPath{"Software", "Quorvane", "Tarvelo", "Named Connections"}), key);
  // An empty part ends the walk, so "ignored" is never looked up and the key is the one reached
  // before it.
  ASSERT_TRUE(OpenRegistryPath(SettingsStore::Default(), "Software\nQuorvane\n\nignored", SettingsRoot::kUser,
                               false, &key));
  EXPECT_EQ((tlk::platform::SettingsPath{"Software", "Quorvane"}), key);
  // An empty path is valid and names the root itself, unlike the null pointer refused below.
  ASSERT_TRUE(OpenRegistryPath(SettingsStore::Default(), "", SettingsRoot::kMachine, false, &key));
  EXPECT_TRUE(key.empty());
  // A part of 256 characters is refused even when creation is allowed.
  const std::string tooLong = "Software\n" + std::string(256, 'x');
  EXPECT_FALSE(OpenRegistryPath(SettingsStore::Default(), tooLong.c_str(), SettingsRoot::kUser, true, &key));
  EXPECT_FALSE(OpenRegistryPath(SettingsStore::Default(), nullptr, SettingsRoot::kUser, true, &key));
}

}  // namespace
