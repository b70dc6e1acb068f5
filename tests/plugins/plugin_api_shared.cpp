// The plug-in registry through the public C API of libtlkcom.so, with the
// example loopback plug-in, a counting and misbehaving test plug-in and a
// module that is no plug-in registered in a temporary settings store.
// Values a host application writes itself (most recently used connect
// strings, hand-edited registrations) go straight into the database through
// its documented schema.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/settings_dir.h"
#include "tlkcom.h"

namespace {

constexpr const wchar_t* kLoopbackText = L"{AB9B0619-1DA2-4775-B334-20D2759DE5E5}";
// The built-in remote-serial and board-server plug-ins, always enumerated first.
constexpr const wchar_t* kRemoteText = L"{7EB112F4-2456-4418-808F-3F03DCB237CC}";
constexpr const wchar_t* kBoardServerText = L"{71E776ED-27A9-4A3E-AAE4-5577E8DD1990}";
// The second class of the loopback module, which is why registering that one file counts 2. Unlike
// the first class it answers a request for TLK_IID_PLUGIN_V4 with TLK_E_NOINTERFACE.
constexpr const wchar_t* kLegacyOnlyText = L"{C4AABED9-194C-4FF0-8F54-89A1A2A9D8FB}";
constexpr const wchar_t* kFaultText = L"{8525A75A-432B-4D94-89F9-4BFDDA2727FD}";
// The same identifier as kFaultText in binary form: three numbers, then the last two text groups
// as eight bytes, so 89F9-4BFDDA2727FD becomes 0x89, 0xF9, 0x4B and so on. It must equal
// kClsidFault in fault_plugin.c, or that module answers TLK_E_CLASS_NOT_AVAILABLE.
const TlkGuid kFault = {0x8525A75A, 0x432B, 0x4D94, {0x89, 0xF9, 0x4B, 0xFD, 0xDA, 0x27, 0x27, 0xFD}};
const TlkGuid kLegacyOnly = {0xC4AABED9, 0x194C, 0x4FF0, {0x8F, 0x54, 0x89, 0xA1, 0xA2, 0xA9, 0xD8, 0xFB}};

std::string EnvPath(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives NULL for an unset variable, from which no std::string may be built. The empty
  // string lets SetUp stop the test with a message instead.
  return v != nullptr ? v : "";
}
// Widens byte by byte without decoding, so the text must be plain ASCII.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Lets the library do the formatting, so each comparison also covers that output. An identifier
// takes 38 characters and a terminator, which fits the 64 places.
std::wstring GuidText(const TlkGuid& g) {
  wchar_t buffer[64];
  int size = 64;
  EXPECT_EQ(TLK_S_OK, TlkGetPluginString(&g, TLK_PLUGSTR_CLSID, buffer, &size));
  return buffer;
}

// The most direct way to a string: the size query, then the copy.
TlkResult PluginString(const TlkGuid& g, uint32_t id, std::wstring* text) {
  // The first call, with no buffer, only asks for the size, and the second fills a buffer of just
  // that size. *text is assigned only when both succeed, so after a failure it still holds the
  // string of an earlier call.
  int size = 0;
  TlkResult hr = TlkGetPluginString(&g, id, nullptr, &size);
  if (hr != TLK_S_OK) return hr;
  std::vector<wchar_t> buffer(static_cast<size_t>(size));
  hr = TlkGetPluginString(&g, id, buffer.data(), &size);
  if (hr == TLK_S_OK) *text = buffer.data();
  return hr;
}

// `user` carries the address of a std::vector<TlkGuid>. The identifier is copied rather than its
// pointer kept, and the non-zero return asks for the next plug-in.
int32_t TLK_STDCALL Collect(const TlkGuid* clsid, uintptr_t user) {
  reinterpret_cast<std::vector<TlkGuid>*>(user)->push_back(*clsid);
  return 1;
}

// Returning 0 ends the enumeration, so the counter behind `user` stops at 1 and TlkEnumPlugins
// reports TLK_S_FALSE.
int32_t TLK_STDCALL StopAtOnce(const TlkGuid*, uintptr_t user) {
  ++*reinterpret_cast<int*>(user);
  return 0;
}

// Collects all identifiers first and formats them afterwards, so the callback itself never calls
// back into the library.
std::vector<std::wstring> EnumeratedTexts() {
  std::vector<TlkGuid> found;
  EXPECT_EQ(TLK_S_OK, TlkEnumPlugins(Collect, reinterpret_cast<uintptr_t>(&found)));
  std::vector<std::wstring> texts;
  for (const TlkGuid& g : found) texts.push_back(GuidText(g));
  return texts;
}

// Writes each character as one 16-bit unit, low byte first: L'n' (0x6E) becomes 6E 00. Higher bits
// of the wider wchar_t are dropped, so only characters up to 0xFFFF survive. Without `terminator`
// the two closing zero bytes are left out, to imitate data stored without them.
std::vector<uint8_t> Utf16(const std::wstring& text, bool terminator = true) {
  std::vector<uint8_t> out;
  for (wchar_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>((c >> 8) & 0xFF));
  }
  if (terminator) out.insert(out.end(), {0, 0});
  return out;
}

// Edits a settings database through its documented schema, as an
// administrator with the sqlite3 shell would.
class Database {
 public:
  // sqlite3_open makes an empty database for a missing file, without the keys and vals tables. The
  // library must therefore have created the database first, which is why the tests call
  // RegisterAll before they use this class.
  explicit Database(const std::string& path) {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &m_db)) << path;
    // Another connection may hold a lock on the file, so a statement waits up to ten seconds for
    // it instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(m_db, 10000);
  }
  ~Database() { sqlite3_close(m_db); }

  // The id of the key at `path`, created when `create`; 0 when missing.
  int64_t Key(const std::vector<std::string>& path, bool create = true) {
    // Each round looks up one name below the id found in the round before: "Software" below 1,
    // then "Classes" below the id of "Software". INSERT OR IGNORE keeps a key that exists, and
    // with it its id and subkeys; this relies on (parent, name) being unique in the schema.
    int64_t id = 1;  // the root
    for (const std::string& name : path) {
      if (create) Run("INSERT OR IGNORE INTO keys(parent, name) VALUES (?1, ?2)", id, name);
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(m_db, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2", -1, &s, nullptr);
      sqlite3_bind_int64(s, 1, id);
      sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      // The column has to be read while the row is current, before sqlite3_finalize ends the
      // statement. With no row the id becomes 0 and the walk stops, rather than searching below a
      // parent that does not exist.
      id = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
      sqlite3_finalize(s);
      if (id == 0) return 0;
    }
    return id;
  }

  // Creates missing keys on the way, then inserts the value or overwrites both type and data of an
  // existing one. The module path test depends on that: it stores one "Module" after another under
  // the same key.
  void SetValue(const std::vector<std::string>& path, const std::string& name, int type,
                const std::vector<uint8_t>& data) {
    const int64_t key = Key(path);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(m_db,
                                            "INSERT INTO vals(key, name, type, data) VALUES (?1, ?2, ?3, ?4)"
                                            " ON CONFLICT(key, name) DO UPDATE SET type = excluded.type,"
                                            " data = excluded.data",
                                            -1, &s, nullptr));
    sqlite3_bind_int64(s, 1, key);
    sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 3, type);
    // data() of an empty vector may be NULL, and SQLite binds a NULL pointer as SQL NULL. The
    // pointer to "" keeps the value a blob of length 0, which the empty-data case of the stored
    // strings needs.
    sqlite3_bind_blob(s, 4, data.empty() ? "" : static_cast<const void*>(data.data()),
                      static_cast<int>(data.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(s)) << sqlite3_errmsg(m_db);
    sqlite3_finalize(s);
  }

  // Looks the key up without creating it. For a missing key the id is 0, so the statement deletes
  // nothing and still ends in SQLITE_DONE.
  void DeleteValue(const std::vector<std::string>& path, const std::string& name) {
    Run("DELETE FROM vals WHERE key = ?1 AND name = ?2", Key(path, false), name);
  }

 private:
  // Serves statements that take a key id as ?1 and a name as ?2 and return no rows, since the
  // first step is expected to give SQLITE_DONE.
  void Run(const char* sql, int64_t id, const std::string& name) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr);
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(s)) << sqlite3_errmsg(m_db);
    sqlite3_finalize(s);
  }

  sqlite3* m_db = nullptr;
};

// Builds the path one element per level, as Database::Key walks it, with no separators inside an
// element. `below` adds levels under the class, such as PrivateData and then MRUConnStrings.
std::vector<std::string> ClassKey(const std::wstring& clsidText,
                                  std::vector<std::string> below = {}) {
  std::vector<std::string> path{"Software", "Classes", "CLSID",
                                std::string(clsidText.begin(), clsidText.end())};
  path.insert(path.end(), below.begin(), below.end());
  return path;
}

// The fault plug-in's own controls, reached in the very module the library
// loaded (dlopen of the same path gives the same module).
struct FaultControls {
  // All three pointers stay null when the module is not loaded, so a test checks setMode before it
  // calls through any of them.
  void (*setMode)(int) = nullptr;
  long (*liveReferences)() = nullptr;
  long (*created)() = nullptr;
};

class PluginApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_loopback = EnvPath("TLK_TEST_LOOPBACK_PLUGIN");
    m_fault = EnvPath("TLK_TEST_FAULT_PLUGIN");
    m_noEntry = EnvPath("TLK_TEST_NO_ENTRY_PLUGIN");
    ASSERT_FALSE(m_loopback.empty() || m_fault.empty() || m_noEntry.empty())
        << "run through ctest: the plug-in paths come from the environment";
  }

  std::string UserDb() const { return m_dir.path() + "/user.db"; }
  std::string MachineDb() const { return m_dir.path() + "/machine.db"; }

  // The second argument selects the store: 0 is the user's (UserDb), 1 the machine's (MachineDb).
  // The loopback file brings two classes and the fault file one, hence the counts 2 and 1.
  void RegisterAll() {
    uint32_t count = 0;
    ASSERT_EQ(TLK_S_OK, TlkRegisterPlugin(Wide(m_loopback).c_str(), 0, &count));
    EXPECT_EQ(2u, count);
    ASSERT_EQ(TLK_S_OK, TlkRegisterPlugin(Wide(m_fault).c_str(), 1, &count));
    EXPECT_EQ(1u, count);
  }

  // RTLD_NOLOAD finds a module only if it is already in the process, so this must come after a
  // library call that loaded it, such as TlkConfigurePlugin. The returned pointers outlive the
  // dlclose below only because the library keeps its own hold on the module.
  FaultControls Controls() {
    FaultControls c;
    void* module = dlopen(m_fault.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return c;
    c.setMode = reinterpret_cast<void (*)(int)>(dlsym(module, "fault_plugin_set_mode"));
    c.liveReferences = reinterpret_cast<long (*)()>(dlsym(module, "fault_plugin_live_references"));
    c.created = reinterpret_cast<long (*)()>(dlsym(module, "fault_plugin_objects_created"));
    dlclose(module);  // only the NOLOAD reference
    return c;
  }

  tlk::test::TempSettingsDir m_dir;
  std::string m_loopback;
  std::string m_fault;
  std::string m_noEntry;
};

TEST_F(PluginApiTest, RegisteredPluginsAreEnumeratedUserFirstThenMachine) {
  EXPECT_EQ((std::vector<std::wstring>{kRemoteText, kBoardServerText}), EnumeratedTexts());
  RegisterAll();
  EXPECT_EQ((std::vector<std::wstring>{kRemoteText, kBoardServerText, kLoopbackText, kLegacyOnlyText, kFaultText}), EnumeratedTexts());

  int calls = 0;
  EXPECT_EQ(TLK_S_FALSE, TlkEnumPlugins(StopAtOnce, reinterpret_cast<uintptr_t>(&calls)));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(TLK_E_POINTER, TlkEnumPlugins(nullptr, 0));

  // A class key without the plug-in category is no plug-in.
  Database(UserDb()).Key(ClassKey(L"{11111111-2222-3333-4444-555555555555}"));
  EXPECT_EQ(5u, EnumeratedTexts().size());

  // Registering again changes nothing in the order.
  uint32_t count = 0;
  ASSERT_EQ(TLK_S_OK, TlkRegisterPlugin(Wide(m_loopback).c_str(), 0, &count));
  EXPECT_EQ((std::vector<std::wstring>{kRemoteText, kBoardServerText, kLoopbackText, kLegacyOnlyText, kFaultText}), EnumeratedTexts());
}

TEST_F(PluginApiTest, PluginStringsByIdIncludingStoredConnectStrings) {
  RegisterAll();
  std::wstring text;
  // Any id that is not a name or a stored string is the class identifier.
  for (uint32_t id : {0u, 7u, 19999u, 22000u}) {
    // The ids 19999 and 22000 lie outside the two groups of stored strings tested below, which
    // start at 20000 and 21000.
    ASSERT_EQ(TLK_S_OK, PluginString(TLK_CLSID_EXAMPLE_LOOPBACK, id, &text)) << id;
    EXPECT_EQ(kLoopbackText, text) << id;
  }
  ASSERT_EQ(TLK_S_OK, PluginString(TLK_CLSID_EXAMPLE_LOOPBACK, TLK_PLUGSTR_NAME, &text));
  EXPECT_EQ(L"Loopback target (example plug-in)", text);
  // Ids from 21000 count through the strings a class has straight after registration: 21000 is the
  // first, 21001 the second, and 21002 fails because this class has two.
  ASSERT_EQ(TLK_S_OK, PluginString(TLK_CLSID_EXAMPLE_LOOPBACK, 21000, &text));
  EXPECT_EQ(L"name=Loopback", text);
  ASSERT_EQ(TLK_S_OK, PluginString(TLK_CLSID_EXAMPLE_LOOPBACK, 21001, &text));
  EXPECT_EQ(L"name=Bench; fail=0x80041001", text);
  EXPECT_EQ(TLK_E_FAIL, PluginString(TLK_CLSID_EXAMPLE_LOOPBACK, 21002, &text));
  EXPECT_EQ(TLK_E_FAIL, PluginString(TLK_CLSID_EXAMPLE_LOOPBACK, 20000, &text));  // no MRU key yet

  // Most recently used strings, as a host application stores them.
  {
    // The enclosing block closes this connection before the library reads the values back.
    Database db(UserDb());
    const auto mru = ClassKey(kLoopbackText, {"PrivateData", "MRUConnStrings"});
    db.SetValue(mru, "a", 1, Utf16(L"name=Recent"));
    db.SetValue(mru, "b", 1, Utf16(L"no terminator", false));
    std::vector<uint8_t> odd = Utf16(L"odd", false);
    // Three characters make six bytes, and this seventh is half a unit. The reader must drop it
    // and still return "odd".
    odd.push_back('!');
    db.SetValue(mru, "c", 1, odd);
    db.SetValue(mru, "d", 4, {1, 0, 0, 0});  // not a text
    db.SetValue(mru, "e", 1, {});            // empty data
    db.SetValue(mru, std::string(256, 'n'), 1, Utf16(L"long name"));
  }
  ASSERT_EQ(TLK_S_OK, PluginString(TLK_CLSID_EXAMPLE_LOOPBACK, 20000, &text));
  EXPECT_EQ(L"name=Recent", text);
  ASSERT_EQ(TLK_S_OK, PluginString(TLK_CLSID_EXAMPLE_LOOPBACK, 20001, &text));
  EXPECT_EQ(L"no terminator", text);
  ASSERT_EQ(TLK_S_OK, PluginString(TLK_CLSID_EXAMPLE_LOOPBACK, 20002, &text));
  EXPECT_EQ(L"odd", text);
  // Six values are stored but only a, b and c yield a string. The other ids must fail alike,
  // whether the value has another type, has no data, has a 256-character name or does not exist.
  for (uint32_t id : {20003u, 20004u, 20005u, 20006u}) {
    EXPECT_EQ(TLK_E_FAIL, PluginString(TLK_CLSID_EXAMPLE_LOOPBACK, id, &text)) << id;
  }

  // A class without a user type name shows its identifier.
  Database(MachineDb()).DeleteValue(ClassKey(kFaultText), "");
  ASSERT_EQ(TLK_S_OK, PluginString(kFault, TLK_PLUGSTR_NAME, &text));
  EXPECT_EQ(kFaultText, text);
  // So does a class that is not registered at all.
  const TlkGuid unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  ASSERT_EQ(TLK_S_OK, PluginString(unknown, TLK_PLUGSTR_NAME, &text));
  // Shows how the fields map to text: the numbers 1, 2 and 3 are padded to 8, 4 and 4 digits, then
  // bytes 4 and 5 form the fourth group and 6 to 11 the last.
  EXPECT_EQ(L"{00000001-0002-0003-0405-060708090A0B}", text);

  // Eight places hold seven characters and the terminator, so the text is cut to "{AB9B06" and the
  // result is TLK_S_FALSE rather than an error.
  int size = 8;
  wchar_t small[8];
  EXPECT_EQ(TLK_S_FALSE, TlkGetPluginString(&TLK_CLSID_EXAMPLE_LOOPBACK, 0, small, &size));
  EXPECT_EQ(std::wstring(L"{AB9B06"), small);
  EXPECT_EQ(TLK_S_FALSE, TlkGetPluginString(&TLK_CLSID_EXAMPLE_LOOPBACK, 0, small, nullptr));
  EXPECT_EQ(TLK_E_POINTER, TlkGetPluginString(nullptr, 0, small, &size));
}

TEST_F(PluginApiTest, BuildingAPluginConnectString) {
  int size = 0;
  ASSERT_EQ(TLK_S_OK, TlkBuildPluginConnectString(&TLK_CLSID_EXAMPLE_LOOPBACK, L"name=A", nullptr, &size));
  // 38 for the identifier, 1 for the terminator, 2 for the separator "; " and 6 for "name=A", 47
  // in all.
  EXPECT_EQ(38 + 1 + 2 + 6, size);
  std::vector<wchar_t> buffer(static_cast<size_t>(size));
  ASSERT_EQ(TLK_S_OK,
            TlkBuildPluginConnectString(&TLK_CLSID_EXAMPLE_LOOPBACK, L"name=A", buffer.data(), &size));
  EXPECT_EQ(std::wstring(kLoopbackText) + L"; name=A", buffer.data());
  // 40 places leave room for 39 characters: the 38 of the identifier and the semicolon. The cut
  // falls inside the separator, and the result is still terminated.
  size = 40;
  EXPECT_EQ(TLK_S_FALSE,
            TlkBuildPluginConnectString(&TLK_CLSID_EXAMPLE_LOOPBACK, L"name=A", buffer.data(), &size));
  EXPECT_EQ(std::wstring(kLoopbackText) + L";", buffer.data());
  size = 0;
  ASSERT_EQ(TLK_S_OK, TlkBuildPluginConnectString(&TLK_CLSID_EXAMPLE_LOOPBACK, L"", nullptr, &size));
  // The separator is written even before an empty string: 38 + 2 + 1.
  EXPECT_EQ(41, size);
  EXPECT_EQ(TLK_E_POINTER, TlkBuildPluginConnectString(nullptr, L"x", nullptr, &size));
  EXPECT_EQ(TLK_E_POINTER, TlkBuildPluginConnectString(&TLK_CLSID_EXAMPLE_LOOPBACK, nullptr, nullptr, &size));
}

TEST_F(PluginApiTest, PluginConnectStringsNameAPluginByShortIdClassIdOrProgId) {
  RegisterAll();
  struct Case {
    const wchar_t* text;
    TlkResult result;
    const wchar_t* clsid;
    const wchar_t* part;
  };
  // These two sit on either side of the length limit of the first field. 255 characters are still
  // looked up and merely name no plug-in, while 256 are refused as TLK_E_INVALIDARG.
  const std::wstring field255 = L"x" + std::wstring(254, L'y');
  const std::wstring field256 = field255 + L"z";
  const Case cases[] = {
      {L"LOOP; name=A", TLK_S_OK, kLoopbackText, L"name=A"},
      {L"  LOOP;\t  name=A;x=1", TLK_S_OK, kLoopbackText, L"name=A;x=1"},
      {L"LOOP", TLK_S_OK, kLoopbackText, L""},
      {L"{c4aabed9-194c-4ff0-8f54-89a1a2a9d8fb};p", TLK_S_OK, kLegacyOnlyText, L"p"},
      {L"Tarvelo.Loopback.1; name=B", TLK_S_OK, kLoopbackText, L"name=B"},
      {L"tarvelo.loopback.1;q", TLK_S_OK, kLoopbackText, L"q"},  // ProgIDs ignore case
      {L"Tests.Fault;", TLK_S_OK, kFaultText, L""},              // registered for the machine
      {L"loop; name=A", TLK_E_INVALID_CLASS_STRING, nullptr, nullptr},  // short IDs keep case
      {L"LOOP ; name=A", TLK_E_INVALID_CLASS_STRING, nullptr, nullptr}, // trailing blanks stay
      {L"My bench; x", TLK_E_INVALID_CLASS_STRING, nullptr, nullptr},   // a named connection
      {L"RS232;port=COM1", TLK_E_INVALID_CLASS_STRING, nullptr, nullptr},
      {L"", TLK_E_INVALID_CLASS_STRING, nullptr, nullptr},
      {L"CLSID\\x;", TLK_E_INVALID_CLASS_STRING, nullptr, nullptr},
      {field255.c_str(), TLK_E_INVALID_CLASS_STRING, nullptr, nullptr},
      {field256.c_str(), TLK_E_INVALIDARG, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Two of the texts are 255 and 256 characters long, so the trace shows at most the first 40.
    const std::wstring shown = std::wstring(c.text).substr(0, 40);
    SCOPED_TRACE(std::string(shown.begin(), shown.end()));
    TlkGuid clsid{};
    const wchar_t* part = nullptr;
    ASSERT_EQ(c.result, TlkIsPluginConnectString(c.text, &clsid, &part));
    // The preset text reveals any write on failure: for a refused string neither this buffer nor
    // `part` may change.
    wchar_t copied[64] = L"unchanged";
    int size = 64;
    TlkGuid clsid2{};
    EXPECT_EQ(c.result, TlkIsPluginConnectString2(c.text, &clsid2, copied, &size));
    if (c.result != TLK_S_OK) {
      EXPECT_EQ(nullptr, part);
      EXPECT_EQ(std::wstring(L"unchanged"), copied);
      continue;
    }
    EXPECT_EQ(c.clsid, GuidText(clsid));
    EXPECT_EQ(c.clsid, GuidText(clsid2));
    EXPECT_EQ(std::wstring(c.part), part);
    EXPECT_EQ(std::wstring(c.part), copied);
    // The part is expected as a pointer into the caller's own text, where the second function
    // copies it to a buffer instead.
    EXPECT_GE(part, c.text);
  }
  EXPECT_EQ(TLK_S_OK, TlkIsPluginConnectString(L"LOOP;x", nullptr, nullptr));
  EXPECT_EQ(TLK_E_POINTER, TlkIsPluginConnectString(nullptr, nullptr, nullptr));
  EXPECT_EQ(TLK_E_POINTER, TlkIsPluginConnectString2(nullptr, nullptr, nullptr, nullptr));
}

TEST_F(PluginApiTest, ShortIdsAndClassIdsMapBothWaysWithCase) {
  wchar_t buffer[64];
  int size = 64;
  // Nothing is registered in this test. The short ids come from a table that does not depend on
  // the settings store.
  ASSERT_EQ(TLK_S_OK, TlkPluginShortID2CLSID(L"LOOP", buffer, &size));
  EXPECT_EQ(std::wstring(kLoopbackText), buffer);
  ASSERT_EQ(TLK_S_OK, TlkPluginShortID2CLSID(L"TCP", buffer, &size));
  EXPECT_EQ(std::wstring(L"{7EB112F4-2456-4418-808F-3F03DCB237CC}"), buffer);
  ASSERT_EQ(TLK_S_OK, TlkPluginCLSID2ShortID(kLoopbackText, buffer, &size));
  EXPECT_EQ(std::wstring(L"LOOP"), buffer);
  size = 0;
  ASSERT_EQ(TLK_S_OK, TlkPluginCLSID2ShortID(kLoopbackText, nullptr, &size));
  EXPECT_EQ(5, size);
  // The size query above left 5 in `size` (four characters and the terminator), so it is set back
  // to the real buffer length.
  size = 64;
  EXPECT_EQ(TLK_E_NOINTERFACE, TlkPluginShortID2CLSID(L"loop", buffer, &size));
  EXPECT_EQ(TLK_E_NOINTERFACE, TlkPluginShortID2CLSID(L"LOOPX", buffer, &size));
  EXPECT_EQ(TLK_E_NOINTERFACE, TlkPluginShortID2CLSID(L"", buffer, &size));
  // The identifier is compared as text here, so lower case is not found, although a connect string
  // may begin with a lower-case identifier.
  EXPECT_EQ(TLK_E_NOINTERFACE,
            TlkPluginCLSID2ShortID(L"{ab9b0619-1da2-4775-b334-20d2759de5e5}", buffer, &size));
  EXPECT_EQ(TLK_E_POINTER, TlkPluginShortID2CLSID(nullptr, buffer, &size));
  EXPECT_EQ(TLK_E_POINTER, TlkPluginCLSID2ShortID(nullptr, buffer, &size));
}

TEST_F(PluginApiTest, ConfigureLetsThePluginEditTheString) {
  RegisterAll();
  wchar_t buffer[64] = L"";
  int size = 64;
  // The buffer is input and output at once. An empty string comes back as the plug-in's default
  // "name=Loopback", while "name=Kept" below comes back unchanged.
  ASSERT_EQ(TLK_S_OK, TlkConfigurePlugin(nullptr, &TLK_CLSID_EXAMPLE_LOOPBACK, buffer, &size));
  EXPECT_EQ(std::wstring(L"name=Loopback"), buffer);
  std::wcscpy(buffer, L"name=Kept");
  ASSERT_EQ(TLK_S_OK, TlkConfigurePlugin(nullptr, &kLegacyOnly, buffer, &size));
  EXPECT_EQ(std::wstring(L"name=Kept"), buffer);
  // Size query with a NULL buffer: the plug-in edits an empty string.
  size = 0;
  ASSERT_EQ(TLK_S_OK, TlkConfigurePlugin(nullptr, &TLK_CLSID_EXAMPLE_LOOPBACK, nullptr, &size));
  // The 13 characters of "name=Loopback" and the terminator.
  EXPECT_EQ(14, size);
  EXPECT_EQ(TLK_E_POINTER, TlkConfigurePlugin(nullptr, nullptr, buffer, &size));
}

TEST_F(PluginApiTest, MisbehavingPluginsGiveClearCodesAndLeakNoReference) {
  RegisterAll();
  wchar_t buffer[16];
  int size = 16;
  std::wcscpy(buffer, L"abc");
  ASSERT_EQ(TLK_S_OK, TlkConfigurePlugin(nullptr, &kFault, buffer, &size));
  EXPECT_EQ(std::wstring(L"edited:abc"), buffer);
  FaultControls fault = Controls();
  ASSERT_NE(nullptr, fault.setMode);
  // Zero means the object is gone. Its count goes from 1 at creation to 2 in QueryInterface and
  // back to 1 when TlkGetClassObject releases its own reference; the library has to return that
  // last one and any it added.
  EXPECT_EQ(0, fault.liveReferences());
  const long createdBefore = fault.created();

  // The current string is read no further than the caller's size, and a
  // new string that does not fit is cut.
  std::wmemcpy(buffer, L"0123456789ABCDEF", 16);
  size = 4;
  EXPECT_EQ(TLK_S_FALSE, TlkConfigurePlugin(nullptr, &kFault, buffer, &size));
  EXPECT_EQ(std::wstring(L"edi"), buffer);

  struct Case {
    int mode;
    TlkResult result;
  };
  const Case cases[] = {
      {1, TLK_E_POINTER},             // created "successfully" without an object
      {2, TLK_E_POINTER},             // plug-in interface "found" without an interface
      {3, TLK_E_POINTER},             // Configure "succeeded" without a string
      {4, TLK_RESULT(0x80041234)},    // Configure failed, garbage in its out value
      {5, TLK_E_OUTOFMEMORY},         // creation failed, garbage in its out value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fault.setMode(c.mode);
    // A failed call must leave the caller's string as it was, so this text is expected back after
    // every mode.
    std::wcscpy(buffer, L"keep");
    size = 16;
    EXPECT_EQ(c.result, TlkConfigurePlugin(nullptr, &kFault, buffer, &size));
    EXPECT_EQ(std::wstring(L"keep"), buffer);
    // Modes 1 and 5 return before an object is allocated. In modes 3 and 4 a live object exists
    // when Configure goes wrong, so there the library has to release it on its error path.
    EXPECT_EQ(0, fault.liveReferences());
  }
  // The mode is a static variable of the module and outlives this test while the module stays
  // loaded, so it is put back to normal.
  fault.setMode(0);
  // The module stayed loaded all along: its counter kept counting.
  EXPECT_GT(fault.created(), createdBefore);
}

TEST_F(PluginApiTest, ModulesAreLoadedOnlyByTheirRegisteredAbsolutePath) {
  RegisterAll();
  wchar_t buffer[16] = L"";
  int size = 16;
  const TlkGuid unregistered = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
  EXPECT_EQ(TLK_E_CLASS_NOT_REGISTERED, TlkConfigurePlugin(nullptr, &unregistered, buffer, &size));

  // A relative Module is never searched for, not even in the working
  // folder where a file of that name lies.
  const std::string folder = m_dir.path() + "/cwd";
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(m_fault, folder + "/libfault.so");
  // The working folder belongs to the whole process, so it is remembered here and restored at the
  // end of the test.
  const std::string oldCwd = std::filesystem::current_path();
  ASSERT_EQ(0, chdir(folder.c_str()));
  struct Case {
    std::string module;
    TlkResult result;
  };
  const Case cases[] = {
      {"libfault.so", TLK_E_CLASS_NOT_REGISTERED},
      {"./libfault.so", TLK_E_CLASS_NOT_REGISTERED},
      {"", TLK_E_CLASS_NOT_REGISTERED},
      {m_dir.path() + "/missing.so", TLK_E_MODULE_NOT_FOUND},
      {m_noEntry, TLK_E_PROC_NOT_FOUND},
      {m_fault, TLK_S_OK},
  };
  // A stored path that is not absolute counts as no registration at all. An absolute one is tried,
  // and fails differently for a missing file and for a module without the exports. The last case
  // puts the right path back and shows that the same key then works.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    // The temporary Database closes at the end of this statement, before the library reads the new
    // path.
    Database(MachineDb()).SetValue(ClassKey(kFaultText), "Module", 1, Utf16(Wide(c.module)));
    EXPECT_EQ(c.result, TlkConfigurePlugin(nullptr, &kFault, buffer, &size));
  }
  // Registration wants an absolute path, a loadable module and both exports.
  EXPECT_EQ(TLK_E_INVALIDARG, TlkRegisterPlugin(L"libfault.so", 0, nullptr));
  EXPECT_EQ(TLK_E_MODULE_NOT_FOUND, TlkRegisterPlugin(Wide(m_dir.path() + "/missing.so").c_str(), 0, nullptr));
  EXPECT_EQ(TLK_E_PROC_NOT_FOUND, TlkRegisterPlugin(Wide(m_noEntry).c_str(), 0, nullptr));
  EXPECT_EQ(TLK_E_POINTER, TlkRegisterPlugin(nullptr, 0, nullptr));
  ASSERT_EQ(0, chdir(oldCwd.c_str()));
}

TEST_F(PluginApiTest, UnregisteringByModuleOrClass) {
  uint32_t count = 0;
  // Nothing registered: nothing to remove, and no database is made for it.
  EXPECT_EQ(TLK_E_CLASS_NOT_REGISTERED, TlkUnregisterPlugin(kFaultText, 1, &count));
  EXPECT_FALSE(std::filesystem::exists(MachineDb()));
  RegisterAll();
  ASSERT_EQ(TLK_S_OK, TlkUnregisterPlugin(Wide(m_loopback).c_str(), 0, &count));
  EXPECT_EQ(2u, count);
  EXPECT_EQ((std::vector<std::wstring>{kRemoteText, kBoardServerText, kFaultText}), EnumeratedTexts());
  EXPECT_EQ(TLK_E_INVALID_CLASS_STRING, TlkIsPluginConnectString(L"Tarvelo.Loopback.1;x", nullptr, nullptr));
  EXPECT_EQ(TLK_S_OK, TlkIsPluginConnectString(L"LOOP;x", nullptr, nullptr));  // the table stays
  EXPECT_EQ(TLK_E_CLASS_NOT_REGISTERED, TlkUnregisterPlugin(Wide(m_loopback).c_str(), 0, &count));
  EXPECT_EQ(TLK_E_CLASS_NOT_REGISTERED, TlkUnregisterPlugin(kFaultText, 0, &count));  // not the user's
  ASSERT_EQ(TLK_S_OK, TlkUnregisterPlugin(kFaultText, 1, &count));
  EXPECT_EQ(1u, count);
  EXPECT_EQ((std::vector<std::wstring>{kRemoteText, kBoardServerText}), EnumeratedTexts());
  EXPECT_EQ(TLK_E_INVALIDARG, TlkUnregisterPlugin(L"relative.so", 0, &count));
}

TEST_F(PluginApiTest, ADamagedStoreIsReportedAndLeftAlone) {
  // The bytes do not start with the SQLite file header, so SQLite cannot take the file for a
  // database.
  const std::string junk(4096, 'j');
  {
    std::ofstream out(UserDb(), std::ios::binary);
    out << junk;
  }
  // `user` is 0, which Collect would dereference, so the error has to come before the first
  // callback.
  EXPECT_EQ(TLK_E_SETTINGS_DAMAGED, TlkEnumPlugins(Collect, 0));
  EXPECT_EQ(TLK_E_SETTINGS_DAMAGED, TlkRegisterPlugin(Wide(m_loopback).c_str(), 0, nullptr));
  EXPECT_EQ(TLK_E_SETTINGS_DAMAGED, TlkIsPluginConnectString(L"Some.ProgId;x", nullptr, nullptr));
  char text[128];
  ASSERT_GT(TlkGetErrorMessage(static_cast<uint32_t>(TLK_E_SETTINGS_DAMAGED), text, sizeof text), 0u);
  EXPECT_STREQ("The configuration registry database is corrupt.\r\n", text);
  std::ifstream in(UserDb(), std::ios::binary);
  // The file must be byte for byte the same, even after the registration attempt above, which
  // would normally write to this store.
  EXPECT_EQ(junk, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

TEST_F(PluginApiTest, ComPortsMappedInTheStoreOpenThroughThePublicApi) {
  int master = -1;
  int slave = -1;
  char name[256];
  // A pseudo-terminal takes the place of a serial device. `name` receives the path of its slave
  // side, which is stored below as the target of COM57.
  ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
  unsetenv("TLK_COM57");
  RegisterAll();  // the library creates the database
  TlkHandle com = nullptr;
  // This open has to fail first, or the success after SetValue would say nothing about the stored
  // mapping.
  EXPECT_TRUE(TLK_FAILED(TlkOpenComEx(&com, L"RS232;port=COM57;speed=115200")));  // /dev/ttyS56
  Database(UserDb()).SetValue({"Software", "Quorvane", "Tarvelo", "Ports"}, "COM57", 1,
                              Utf16(Wide(name)));
  ASSERT_EQ(TLK_S_OK, TlkOpenComEx(&com, L"RS232;port=COM57;speed=115200"));
  TlkCloseCom(com);
  close(slave);
  close(master);
}

// The example plug-in as a plug-in author sees it: loaded by hand and
// driven through its function tables.
TEST_F(PluginApiTest, TheLoopbackExampleAnswersLikeATarget) {
  void* module = dlopen(m_loopback.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module) << dlerror();
  auto create = reinterpret_cast<TlkGetClassObjectFn>(dlsym(module, "TlkGetClassObject"));
  ASSERT_NE(nullptr, create);

  void* raw = nullptr;
  ASSERT_EQ(TLK_S_OK, create(&TLK_CLSID_EXAMPLE_LOOPBACK, &TLK_IID_PLUGIN_V4, &raw));
  auto* v4 = static_cast<ITlkPluginV4*>(raw);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(TLK_E_NOINTERFACE, v4->lpVtbl->QueryInterface(v4, &TLK_CATID_PLUGIN, &other));
  EXPECT_EQ(nullptr, other);
  // Every face answers IUnknown with the same pointer: the legacy interface,
  // a face of its own with the legacy table.
  void* legacyRaw = nullptr;
  ASSERT_EQ(TLK_S_OK, v4->lpVtbl->QueryInterface(v4, &TLK_IID_PLUGIN, &legacyRaw));
  auto* legacy = static_cast<ITlkPlugin*>(legacyRaw);
  EXPECT_NE(raw, legacyRaw);
  ASSERT_EQ(TLK_S_OK, legacy->lpVtbl->QueryInterface(legacy, &TLK_IID_UNKNOWN, &other));
  EXPECT_EQ(legacyRaw, other);
  EXPECT_EQ(2u, legacy->lpVtbl->Release(legacy));
  EXPECT_EQ(1u, legacy->lpVtbl->Release(legacy));

  ASSERT_EQ(TLK_S_OK, v4->lpVtbl->Connect(v4, L"name=Bench"));
  uint8_t info[35] = {};
  uint8_t none[4] = {};
  ASSERT_EQ(TLK_S_OK, v4->lpVtbl->SendRecvPacket(v4, 0xC0, none, 0, info, 35, 0));
  EXPECT_EQ(2, info[0]);
  EXPECT_EQ(1, info[2]);
  EXPECT_STREQ("Bench", reinterpret_cast<const char*>(&info[10]));
  const uint8_t write[] = {2, 0x10, 0x00, 0x34, 0x12};
  ASSERT_EQ(TLK_S_OK, v4->lpVtbl->SendRecvPacket(v4, 0x02, write, 5, none, 0, 0));
  uint8_t value[2] = {};
  const uint8_t address[] = {0x10, 0x00};
  ASSERT_EQ(TLK_S_OK, v4->lpVtbl->SendRecvPacket(v4, 0xD1, address, 2, value, 2, 0));
  EXPECT_EQ(0x34, value[0]);
  EXPECT_EQ(0x12, value[1]);
  EXPECT_EQ(TLK_E_INVALID_COMMAND, v4->lpVtbl->SendRecvPacket(v4, 0x77, none, 0, none, 0, 0));
  uint16_t received = 99;
  EXPECT_EQ(TLK_E_INVALID_COMMAND,
            v4->lpVtbl->SendRecvPacketV4(v4, 0x20, none, 0, info, 35, &received, 0));
  EXPECT_EQ(0, received);

  // The error-text interface of the same object.
  void* textRaw = nullptr;
  ASSERT_EQ(TLK_S_OK, v4->lpVtbl->QueryInterface(v4, &TLK_IID_PLUGIN_ERROR_TEXT, &textRaw));
  auto* errorText = static_cast<ITlkPluginErrorText*>(textRaw);
  wchar_t* text = nullptr;
  ASSERT_EQ(TLK_S_OK, errorText->lpVtbl->GetErrorText(errorText, TLK_RESULT(0x80041001), &text));
  ASSERT_EQ(TLK_S_OK, errorText->lpVtbl->QueryInterface(errorText, &TLK_IID_UNKNOWN, &other));
  EXPECT_EQ(legacyRaw, other);
  EXPECT_EQ(2u, errorText->lpVtbl->Release(errorText));
  EXPECT_EQ(std::wstring(L"Loopback: the connect string asked to fail.\r\n"), text);
  TlkTaskMemFree(text);
  EXPECT_EQ(TLK_RESULT(0x80041001), v4->lpVtbl->Connect(v4, L"fail=0x80041001"));
  EXPECT_EQ(1u, errorText->lpVtbl->Release(errorText));
  EXPECT_EQ(0u, v4->lpVtbl->Release(v4));

  // The legacy-only class has no V4 interface.
  raw = reinterpret_cast<void*>(1);
  EXPECT_EQ(TLK_E_NOINTERFACE, create(&kLegacyOnly, &TLK_IID_PLUGIN_V4, &raw));
  EXPECT_EQ(nullptr, raw);
  EXPECT_EQ(TLK_E_CLASS_NOT_AVAILABLE, create(&kFault, &TLK_IID_PLUGIN, &raw));
  dlclose(module);
}

TEST(TaskMemoryTest, BlocksOfAnySizeAndNull) {
  // Unlike malloc(0), which may return NULL, a request for zero bytes must give a real block, so a
  // caller can take NULL to mean out of memory.
  void* block = TlkTaskMemAlloc(0);
  EXPECT_NE(nullptr, block);
  TlkTaskMemFree(block);
  TlkTaskMemFree(nullptr);
}

}  // namespace
