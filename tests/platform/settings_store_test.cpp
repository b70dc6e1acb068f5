// The settings store on SQLite: typed values and their order, both roots and
// the classes view, a missing folder, damaged files that are left alone,
// writers in several processes at once and a writer killed inside its
// transaction. Every test has a temporary TLK_SETTINGS_DIR of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/serial_port.h"
#include "platform/settings_store.h"
#include "support/settings_dir.h"

namespace {

using tlk::platform::SettingsPath;
using tlk::platform::SettingsRoot;
using tlk::platform::SettingsStatus;
using tlk::platform::SettingsStore;
using tlk::platform::SettingsValue;
using tlk::platform::SettingsWriter;
namespace p = tlk::platform;

SettingsStore& Store() { return SettingsStore::Default(); }

// Each call is one transaction of its own. The size passed on includes the two terminator bytes
// that EncodeRegString adds, so the sizes the tests check count the NUL too.
SettingsStatus SetString(SettingsRoot root, const SettingsPath& key, const std::string& name,
                         const std::wstring& text) {
  const std::vector<uint8_t> data = p::EncodeRegString(text);
  return Store().Write(root, [&](SettingsWriter& w) {
    return w.SetValue(key, name, p::kRegSz, data.data(), data.size());
  });
}

// Every status other than kOk becomes "<missing>", so a damaged store and an absent value look the
// same here. Tests that care about the difference check the status themselves. The value's type is
// not checked either.
std::wstring GetString(SettingsRoot root, const SettingsPath& key, const std::string& name) {
  SettingsValue v;
  if (Store().QueryValue(root, key, name, &v) != SettingsStatus::kOk) return L"<missing>";
  return p::DecodeRegString(v.data.data(), v.data.size());
}

// Binary mode keeps the bytes exact for comparison. A file that can't be opened reads as an empty
// string, so a caller that needs content has to check the size first.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so the folder exists before the test body runs
  // and lasts until after it.
  tlk::test::TempSettingsDir m_dir;
};

TEST_F(SettingsStoreTest, TypedValuesKeepTypeDataAndCreationOrder) {
  const SettingsPath key{"Software", "Test"};
  const uint32_t dword = 0x12345678;
  const uint64_t qword = 0x1122334455667788ull;
  const uint8_t binary[] = {0, 1, 2, 0xFF};
  // All five values go in through one transaction. Each step runs only if the one before it
  // succeeded, so the first failure is the status that Write returns.
  ASSERT_EQ(SettingsStatus::kOk, Store().Write(SettingsRoot::kUser, [&](SettingsWriter& w) {
    const std::vector<uint8_t> sz = p::EncodeRegString(L"z\u00e9\U0001F600");
    SettingsStatus s = w.SetValue(key, "zeta", p::kRegSz, sz.data(), sz.size());
    if (s == SettingsStatus::kOk) s = w.SetValue(key, "alpha", p::kRegDword, &dword, 4);
    // The empty name is a value in its own right and takes its place in the order like the others.
    if (s == SettingsStatus::kOk) s = w.SetValue(key, "", p::kRegQword, &qword, 8);
    if (s == SettingsStatus::kOk) s = w.SetValue(key, "mid", p::kRegBinary, binary, 4);
    // A null pointer is valid data as long as the size is 0; the value must still be listed, with
    // no bytes.
    if (s == SettingsStatus::kOk) s = w.SetValue(key, "empty", p::kRegBinary, nullptr, 0);
    return s;
  }));
  std::vector<SettingsValue> values;
  ASSERT_EQ(SettingsStatus::kOk, Store().ListValues(SettingsRoot::kUser, key, true, &values));
  ASSERT_EQ(5u, values.size());
  // Creation order differs from sorted order here ("", alpha, empty, mid, zeta), so a listing
  // sorted by name would fail the loop below.
  const char* names[] = {"zeta", "alpha", "", "mid", "empty"};
  const uint32_t types[] = {p::kRegSz, p::kRegDword, p::kRegQword, p::kRegBinary, p::kRegBinary};
  const uint32_t sizes[] = {10, 4, 8, 4, 0};  // UTF-16LE: z, e-acute, a surrogate pair, NUL
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(names[i], values[i].name);
    EXPECT_EQ(types[i], values[i].type);
    EXPECT_EQ(sizes[i], values[i].size);
    EXPECT_EQ(sizes[i], values[i].data.size());
  }
  EXPECT_EQ(L"z\u00e9\U0001F600", p::DecodeRegString(values[0].data.data(), values[0].size));
  uint32_t d = 0;
  std::memcpy(&d, values[1].data.data(), 4);
  EXPECT_EQ(dword, d);

  // Overwriting keeps the place and takes the new type; names ignore case.
  ASSERT_EQ(SettingsStatus::kOk, SetString(SettingsRoot::kUser, key, "ALPHA", L"now text"));
  // With false the listing leaves the data out but still reports the stored size. "now text" has 8
  // characters, which with the NUL make 9 units of 2 bytes, so 18.
  ASSERT_EQ(SettingsStatus::kOk, Store().ListValues(SettingsRoot::kUser, key, false, &values));
  // The value was overwritten as "ALPHA", but the spelling from its creation stays.
  EXPECT_EQ("alpha", values[1].name);
  EXPECT_EQ(p::kRegSz, values[1].type);
  EXPECT_TRUE(values[1].data.empty());
  EXPECT_EQ(18u, values[1].size);
  EXPECT_EQ(L"now text", GetString(SettingsRoot::kUser, {"software", "TEST"}, "Alpha"));

  // A deleted value is gone; one added again goes to the end.
  ASSERT_EQ(SettingsStatus::kOk, Store().Write(SettingsRoot::kUser, [&](SettingsWriter& w) {
    return w.DeleteValue(key, "zeta");
  }));
  // Deleting the value a second time finds nothing, and Write hands the callback's status through
  // unchanged.
  EXPECT_EQ(SettingsStatus::kNotFound, Store().Write(SettingsRoot::kUser, [&](SettingsWriter& w) {
    return w.DeleteValue(key, "zeta");
  }));
  ASSERT_EQ(SettingsStatus::kOk, SetString(SettingsRoot::kUser, key, "zeta", L"back"));
  ASSERT_EQ(SettingsStatus::kOk, Store().ListValues(SettingsRoot::kUser, key, false, &values));
  // Four values were left after the deletion; the new "zeta" makes five and must not get its old
  // first place back.
  ASSERT_EQ(5u, values.size());
  EXPECT_EQ("zeta", values.back().name);
}

// The names are created out of alphabetical order, and each sits between a parent and a child that
// do not exist yet, so CreateKey has to make the whole path.
TEST_F(SettingsStoreTest, SubkeysInCreationOrderAndTreeDeletion) {
  ASSERT_EQ(SettingsStatus::kOk, Store().Write(SettingsRoot::kUser, [&](SettingsWriter& w) {
    for (const char* name : {"b", "a", "c"}) {
      const SettingsStatus s = w.CreateKey({"Top", name, "leaf"});
      if (s != SettingsStatus::kOk) return s;
    }
    // Creating an existing key succeeds. It must neither add a second entry nor respell or move
    // "a", which the list below shows.
    return w.CreateKey({"Top", "A"});  // exists already (case ignored)
  }));
  std::vector<std::string> names;
  ASSERT_EQ(SettingsStatus::kOk, Store().ListSubkeys(SettingsRoot::kUser, {"Top"}, &names));
  EXPECT_EQ((std::vector<std::string>{"b", "a", "c"}), names);
  // The value sits two levels below "Top", so the deletion has to remove a subtree that holds both
  // a key and a value.
  ASSERT_EQ(SettingsStatus::kOk, SetString(SettingsRoot::kUser, {"Top", "a", "leaf"}, "v", L"x"));
  ASSERT_EQ(SettingsStatus::kOk, Store().Write(SettingsRoot::kUser, [&](SettingsWriter& w) {
    return w.DeleteKey({"Top", "a"});
  }));
  EXPECT_EQ(SettingsStatus::kNotFound, Store().KeyExists(SettingsRoot::kUser, {"Top", "a", "leaf"}));
  ASSERT_EQ(SettingsStatus::kOk, Store().ListSubkeys(SettingsRoot::kUser, {"Top"}, &names));
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), names);
  // The empty path stands for the root itself, which can't be deleted.
  EXPECT_EQ(SettingsStatus::kInvalidArgument,
            Store().Write(SettingsRoot::kUser, [](SettingsWriter& w) { return w.DeleteKey({}); }));
}

TEST_F(SettingsStoreTest, BadPathsAndClassesWritesAreRefused) {
  // An empty part, a backslash inside a part, a part of 256 characters, and an empty part after a
  // good one. The longest part allowed is 255, which the write after the loop proves.
  const SettingsPath bad[] = {{""}, {"a\\b"}, {std::string(256, 'k')}, {"ok", ""}};
  for (const SettingsPath& path : bad) {
    EXPECT_EQ(SettingsStatus::kInvalidArgument, SetString(SettingsRoot::kUser, path, "v", L"x"));
    // Reads check the path too: a malformed path gives kInvalidArgument, not the kNotFound of a
    // well-formed path that is absent.
    EXPECT_EQ(SettingsStatus::kInvalidArgument, Store().KeyExists(SettingsRoot::kUser, path));
  }
  EXPECT_EQ(SettingsStatus::kOk, SetString(SettingsRoot::kUser, {std::string(255, 'k')}, "v", L"x"));
  // The path is well formed, so it is the root that gets refused: kClasses is a view for reading,
  // and writes have to name the user or machine root.
  EXPECT_EQ(SettingsStatus::kInvalidArgument, SetString(SettingsRoot::kClasses, {"CLSID"}, "", L"x"));
}

TEST_F(SettingsStoreTest, ChangesOfAFailedTransactionAreRolledBack) {
  EXPECT_EQ(SettingsStatus::kNotFound, Store().Write(SettingsRoot::kUser, [](SettingsWriter& w) {
    const uint32_t one = 1;
    // The status is ignored on purpose of the test: the write has to take effect first, so that
    // the failing delete after it has something to undo.
    w.SetValue({"K"}, "first", p::kRegDword, &one, 4);
    return w.DeleteValue({"K"}, "no such value");
  }));
  // SetValue had also created the key "K" on its way, and the rollback must remove that as well as
  // the value.
  EXPECT_EQ(SettingsStatus::kNotFound, Store().KeyExists(SettingsRoot::kUser, {"K"}));
}

TEST_F(SettingsStoreTest, RootsAreSeparateAndTheClassesViewPrefersTheUser) {
  ASSERT_EQ(SettingsStatus::kOk,
            SetString(SettingsRoot::kMachine, {"Software", "Classes", "CLSID", "{m}"}, "", L"machine"));
  ASSERT_EQ(SettingsStatus::kOk,
            SetString(SettingsRoot::kMachine, {"Software", "Classes", "CLSID", "{both}"}, "", L"m"));
  ASSERT_EQ(SettingsStatus::kOk,
            SetString(SettingsRoot::kUser, {"Software", "Classes", "CLSID", "{u}"}, "", L"user"));
  // Spelled differently from the machine's "{both}", so the view has to ignore case when it
  // matches the two.
  ASSERT_EQ(SettingsStatus::kOk,
            SetString(SettingsRoot::kUser, {"Software", "Classes", "CLSID", "{BOTH}"}, "", L"u"));
  // The user root on its own does not fall back to the machine root; only the classes view
  // combines them.
  EXPECT_EQ(L"<missing>", GetString(SettingsRoot::kUser, {"Software", "Classes", "CLSID", "{m}"}, ""));
  EXPECT_EQ(L"machine", GetString(SettingsRoot::kClasses, {"CLSID", "{m}"}, ""));
  EXPECT_EQ(L"user", GetString(SettingsRoot::kClasses, {"CLSID", "{u}"}, ""));
  EXPECT_EQ(L"u", GetString(SettingsRoot::kClasses, {"CLSID", "{both}"}, ""));
  std::vector<std::string> names;
  ASSERT_EQ(SettingsStatus::kOk, Store().ListSubkeys(SettingsRoot::kClasses, {"CLSID"}, &names));
  // The user's keys come first in creation order, then those machine keys the user lacks. The
  // machine's "{both}" is hidden by "{BOTH}", which leaves three names instead of four.
  EXPECT_EQ((std::vector<std::string>{"{u}", "{BOTH}", "{m}"}), names);
  EXPECT_EQ(SettingsStatus::kNotFound, Store().KeyExists(SettingsRoot::kClasses, {"Nothing"}));
}

TEST_F(SettingsStoreTest, AMissingFolderIsAnEmptyStoreUntilTheFirstWrite) {
  const std::string folder = m_dir.path() + "/not/yet/there";
  // The variable changes after the fixture has set it, so the store has to look at it again
  // instead of keeping an earlier folder. Several levels are missing, and the first write must
  // create them all.
  ASSERT_EQ(0, setenv("TLK_SETTINGS_DIR", folder.c_str(), 1));
  std::vector<std::string> names;
  EXPECT_EQ(SettingsStatus::kNotFound, Store().ListSubkeys(SettingsRoot::kUser, {}, &names));
  EXPECT_EQ(SettingsStatus::kNotFound, Store().KeyExists(SettingsRoot::kMachine, {"Software"}));
  struct stat st {};
  // This has to come after both reads and before the write, since the write is what may create the
  // folder.
  EXPECT_NE(0, ::stat(folder.c_str(), &st)) << "a read created the folder";
  ASSERT_EQ(SettingsStatus::kOk, SetString(SettingsRoot::kUser, {"Software"}, "v", L"x"));
  EXPECT_EQ(0, ::stat((folder + "/user.db").c_str(), &st));
  EXPECT_EQ(L"x", GetString(SettingsRoot::kUser, {"Software"}, "v"));
}

TEST_F(SettingsStoreTest, DamagedFilesGiveDamagedAndStayUntouched) {
  // A file that is no database, one whose pages were overwritten, and a
  // database of some other program.
  ASSERT_EQ(SettingsStatus::kOk, SetString(SettingsRoot::kMachine, {"Software", "X"}, "v", L"x"));
  std::string good = ReadFile(m_dir.path() + "/machine.db");
  ASSERT_GT(good.size(), 2048u);
  std::string torn = good;
  // The first 100 bytes are SQLite's file header and stay intact, so the file still looks like a
  // database; the page content after it is ruined.
  for (size_t i = 100; i < torn.size(); ++i) torn[i] = static_cast<char>(0xA5);
  const std::string cases[] = {std::string(4096, 'x'), "SQLite format 3", torn};
  for (const std::string& content : cases) {
    SCOPED_TRACE(content.substr(0, 20));
    {
      // The inner scope closes the stream, which flushes the content to disk before the store
      // opens the file.
      std::ofstream out(m_dir.path() + "/user.db", std::ios::binary | std::ios::trunc);
      out << content;
    }
    std::vector<SettingsValue> values;
    EXPECT_EQ(SettingsStatus::kDamaged, Store().ListValues(SettingsRoot::kUser, {"Software", "X"}, true, &values));
    EXPECT_EQ(SettingsStatus::kDamaged, SetString(SettingsRoot::kUser, {"Software", "X"}, "v", L"y"));
    // The machine root has no CLSID key, so a view that skipped the damaged user file would answer
    // kNotFound. The damage has to show through instead.
    EXPECT_EQ(SettingsStatus::kDamaged, Store().KeyExists(SettingsRoot::kClasses, {"CLSID"}));
    // Checked after the refused write, so it also proves that the write neither repaired,
    // truncated nor replaced the file.
    EXPECT_EQ(content, ReadFile(m_dir.path() + "/user.db"));
  }
  // The machine root is fine on its own.
  EXPECT_EQ(L"x", GetString(SettingsRoot::kMachine, {"Software", "X"}, "v"));
}

// The children inherit TLK_SETTINGS_DIR and so share one folder. Nothing has been written there
// yet, so they also compete to create the two database files.
TEST_F(SettingsStoreTest, EightProcessesWritingAtOnceLoseNothing) {
  constexpr int kProcesses = 8;
  constexpr int kWrites = 40;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A googletest failure in a child would not reach the parent's results, so failures are
      // counted and passed on through the exit status.
      int failures = 0;
      for (int k = 0; k < kWrites; ++k) {
        const std::string name = "p" + std::to_string(i) + "-" + std::to_string(k);
        // Even k goes to the user root and odd k to the machine root, so each process makes 20
        // writes to each file.
        const SettingsRoot root = k % 2 ? SettingsRoot::kMachine : SettingsRoot::kUser;
        if (SetString(root, {"Software", "Race"}, name, std::wstring(20, L'a' + i)) !=
            SettingsStatus::kOk) {
          ++failures;
        }
      }
      // _exit ends the child without running the fixture's destructors or the rest of the test
      // program, which belong to the parent.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  size_t total = 0;
  for (SettingsRoot root : {SettingsRoot::kUser, SettingsRoot::kMachine}) {
    std::vector<SettingsValue> values;
    ASSERT_EQ(SettingsStatus::kOk, Store().ListValues(root, {"Software", "Race"}, true, &values));
    total += values.size();
    // 20 letters and the NUL make 21 units of 2 bytes, so 42; any other size would mean a damaged
    // value.
    for (const SettingsValue& v : values) EXPECT_EQ(42u, v.size) << v.name;
  }
  // Names such as "p3-17" are unique across processes, so no write replaces another and the total
  // must be 8 * 40 = 320.
  EXPECT_EQ(static_cast<size_t>(kProcesses * kWrites), total);
}

TEST_F(SettingsStoreTest, AWriterKilledInsideItsTransactionLeavesAReadableStore) {
  // Committed before the fork, so this is the state that must survive the killed writer.
  ASSERT_EQ(SettingsStatus::kOk, SetString(SettingsRoot::kUser, {"Software", "K"}, "kept", L"yes"));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Store().Write(SettingsRoot::kUser, [](SettingsWriter& w) {
      // Each value takes 101 units or 202 bytes, so about 404,000 bytes of uncommitted changes are
      // pending when the process dies.
      for (int k = 0; k < 2000; ++k) {
        const std::vector<uint8_t> data = p::EncodeRegString(std::wstring(100, L'z'));
        w.SetValue({"Software", "K"}, "lost" + std::to_string(k), p::kRegSz, data.data(), data.size());
      }
      // Removing the committed value as well means that a partly applied transaction would show up
      // as a loss, not only as extra values.
      w.DeleteValue({"Software", "K"}, "kept");
      // SIGKILL can't be caught, so no rollback or cleanup code runs in the child; undoing the
      // changes is left to whoever opens the store next.
      raise(SIGKILL);
      return SettingsStatus::kOk;
    });
    // Reached only if Write returns; the child then exits normally and the WIFSIGNALED check in
    // the parent fails.
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<SettingsValue> values;
  ASSERT_EQ(SettingsStatus::kOk, Store().ListValues(SettingsRoot::kUser, {"Software", "K"}, true, &values));
  ASSERT_EQ(1u, values.size());
  EXPECT_EQ(L"yes", GetString(SettingsRoot::kUser, {"Software", "K"}, "kept"));
  // A new write must succeed too: the dead process may not leave behind a lock that blocks others.
  EXPECT_EQ(SettingsStatus::kOk, SetString(SettingsRoot::kUser, {"Software", "K"}, "after", L"ok"));
}

TEST(RegStringTest, TextsAreUtf16WithATerminatorAndReadsStopAtTheEnd) {
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give the unit D83D and its lower
  // ten, 0x200, give DE00; each is stored low byte first.
  EXPECT_EQ((std::vector<uint8_t>{'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}),
            p::EncodeRegString(L"A\u00e9\U0001F600"));
  EXPECT_EQ((std::vector<uint8_t>{0, 0}), p::EncodeRegString(L""));
  struct Case {
    std::vector<uint8_t> data;
    std::wstring text;
  };
  const Case cases[] = {
      {{'a', 0, 'b', 0}, L"ab"},            // no terminator: the end of the data ends it
      {{'a', 0, 'b'}, L"a"},                // odd size: the last byte is no character
      {{'a', 0, 0, 0, 'c', 0}, L"a"},       // stops at the first NUL
      {{0x3D, 0xD8}, L"\uFFFD"},            // a lone high surrogate at the end
      {{0x00, 0xDE, 'x', 0}, L"\uFFFDx"},   // a lone low surrogate
      {{}, L""},
  };
  for (const Case& c : cases) {
    // Copied to a heap block of exactly that size, so a read past the end
    // shows under AddressSanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.data.size() + (c.data.empty() ? 1 : 0)]);
    std::copy(c.data.begin(), c.data.end(), exact.get());
    EXPECT_EQ(c.text, p::DecodeRegString(exact.get(), c.data.size()));
  }
}

TEST_F(SettingsStoreTest, ComPortsAreFoundUnderThePortsKeyUserFirst) {
  // The environment outranks the store, as the check with /dev/env42 shows, so variables left over
  // from outside would hide what is tested here.
  unsetenv("TLK_COM41");
  unsetenv("TLK_COM42");
  // With no mapping at all the number less one picks the ttyS device, so COM41 becomes ttyS40.
  EXPECT_EQ("/dev/ttyS40", p::ComPortDevicePath(41));
  ASSERT_EQ(SettingsStatus::kOk, SetString(SettingsRoot::kMachine, p::PortsKeyPath(), "COM41", L"/dev/machine41"));
  ASSERT_EQ(SettingsStatus::kOk, SetString(SettingsRoot::kMachine, p::PortsKeyPath(), "COM42", L"/dev/machine42"));
  ASSERT_EQ(SettingsStatus::kOk, SetString(SettingsRoot::kUser, p::PortsKeyPath(), "COM42", L"/dev/user42"));
  EXPECT_EQ("/dev/machine41", p::ComPortDevicePath(41));
  EXPECT_EQ("/dev/user42", p::ComPortDevicePath(42));
  ASSERT_EQ(0, setenv("TLK_COM42", "/dev/env42", 1));
  EXPECT_EQ("/dev/env42", p::ComPortDevicePath(42));
  unsetenv("TLK_COM42");
  // An empty text or a value of another type does not count.
  const uint32_t number = 5;
  // The empty user text is skipped as if absent, and the search goes on to the machine root
  // instead of ending at the user's entry.
  ASSERT_EQ(SettingsStatus::kOk, SetString(SettingsRoot::kUser, p::PortsKeyPath(), "COM41", L""));
  EXPECT_EQ("/dev/machine41", p::ComPortDevicePath(41));
  ASSERT_EQ(SettingsStatus::kOk, Store().Write(SettingsRoot::kUser, [&](SettingsWriter& w) {
    return w.SetValue(p::PortsKeyPath(), "COM43", p::kRegDword, &number, 4);
  }));
  // COM43 has only a DWORD in the user root and nothing in the machine root, so the lookup ends at
  // the ttyS name.
  EXPECT_EQ("/dev/ttyS42", p::ComPortDevicePath(43));
}

}  // namespace
