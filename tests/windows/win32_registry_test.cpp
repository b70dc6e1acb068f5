// The settings store on the registry, through the exports that use it:
// named connections of the user (HKCU) and of the machine (HKLM), checked in
// the registry itself with the system's calls, and a named connection opened
// as the serial session it names. The registry of the test's Wine prefix is
// the test's own (scripts/test-windows); each test uses names of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tlkcom.h"
#include "windows/com_ports.h"

namespace {

const wchar_t kKey[] = L"Software\\Quorvane\\Tarvelo\\Named Connections";

std::wstring RegistryText(HKEY root, const wchar_t* name) {
  wchar_t data[512];
  DWORD size = sizeof data;
  DWORD type = 0;
  if (RegGetValueW(root, kKey, name, RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS) return L"<none>";
  if (type != REG_SZ) return L"<type " + std::to_wstring(type) + L">";
  return std::wstring(data);
}

std::wstring Load(const wchar_t* name, int machine) {
  wchar_t buffer[512];
  int size = 512;
  const TlkResult r = TlkLoadNamedConnection(name, machine, buffer, &size);
  return r == TLK_S_OK ? std::wstring(buffer) : L"<result " + std::to_wstring(r) + L">";
}

TEST(Win32Registry, NamedConnectionsAreRegistryStringsOfTheirRoot) {
  struct Case {
    int machine;
    HKEY root;
  };
  for (const Case& c : {Case{0, HKEY_CURRENT_USER}, Case{1, HKEY_LOCAL_MACHINE}}) {
    const wchar_t* name = c.machine ? L"wine-machine-bench" : L"wine-user-bench";
    ASSERT_EQ(TlkSaveNamedConnection(name, c.machine, L"RS232;port=COM3;speed=57600"), TLK_S_OK);
    EXPECT_EQ(RegistryText(c.root, name), L"RS232;port=COM3;speed=57600");
    EXPECT_EQ(Load(name, c.machine), L"RS232;port=COM3;speed=57600");
    // Saving over a name replaces its string; a change made by another
    // program in the registry is what the next load sees.
    ASSERT_EQ(TlkSaveNamedConnection(name, c.machine, L"RS232;port=COM4"), TLK_S_OK);
    EXPECT_EQ(RegistryText(c.root, name), L"RS232;port=COM4");
    const std::wstring edited = L"RS232;port=COM5";
    ASSERT_EQ(RegSetKeyValueW(c.root, kKey, name, REG_SZ, edited.c_str(),
                              static_cast<DWORD>((edited.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    EXPECT_EQ(Load(name, c.machine), edited);
    ASSERT_EQ(TlkDeleteNamedConnection(name, c.machine), TLK_S_OK);
    EXPECT_EQ(RegistryText(c.root, name), L"<none>");
    EXPECT_EQ(TlkDeleteNamedConnection(name, c.machine), TLK_E_FAIL);
  }
}

TEST(Win32Registry, ListingAndLookupSeeEveryStoredName) {
  ASSERT_EQ(TlkSaveNamedConnection(L"wine-list-b", 0, L"RS232;port=COM2"), TLK_S_OK);
  ASSERT_EQ(TlkSaveNamedConnection(L"wine-list-a", 0, L"RS232;port=COM1"), TLK_S_OK);
  bool sawA = false;
  bool sawB = false;
  for (uint32_t i = 0;; ++i) {
    wchar_t buffer[256];
    int size = 256;
    if (TlkEnumNamedConnection(i, 0, buffer, &size) != TLK_S_OK) break;
    sawA = sawA || std::wstring(buffer) == L"wine-list-a";
    sawB = sawB || std::wstring(buffer) == L"wine-list-b";
  }
  EXPECT_TRUE(sawA && sawB);  // in the registry's order, which is not the order of saving
  wchar_t found[256];
  int size = 256;
  int32_t scope = -1;
  EXPECT_EQ(TlkIsNamedConnection(L"wine-list-a;anything", &scope, found, &size), TLK_S_OK);
  EXPECT_EQ(std::wstring(found), L"RS232;port=COM1");
  EXPECT_EQ(scope, TLK_NAMEDCONN_USER);
  TlkDeleteNamedConnection(L"wine-list-a", 0);
  TlkDeleteNamedConnection(L"wine-list-b", 0);
}

TEST(Win32Registry, BadNamesAreRefusedAndNothingIsStored) {
  EXPECT_EQ(TlkSaveNamedConnection(L"", 0, L"RS232;port=COM1"), TLK_E_INVALIDARG);
  EXPECT_EQ(TlkSaveNamedConnection(std::wstring(300, L'n').c_str(), 0, L"RS232;port=COM1"), TLK_E_INVALIDARG);
  EXPECT_EQ(TlkSaveNamedConnection(nullptr, 0, L"x"), TLK_E_POINTER);
}

TEST(Win32Registry, ANamedConnectionOpensTheSessionItNames) {
  const int com = tlk::wintest::EnvNumber("TLK_TEST_SIM_COM_LEGACY32");
  ASSERT_NE(com, 0) << "TLK_TEST_SIM_COM_LEGACY32 is not set: run scripts/test-windows";
  const std::wstring cs = L"RS232;port=COM" + std::to_wstring(com) + L";speed=115200";
  ASSERT_EQ(TlkSaveNamedConnection(L"wine-bench-board", 0, cs.c_str()), TLK_S_OK);
  ASSERT_EQ(TlkSaveNamedConnection(L"wine-bench-alias", 0, L"wine-bench-board"), TLK_S_OK);
  TlkHandle h = nullptr;
  ASSERT_EQ(TlkOpenComEx(&h, L"wine-bench-alias"), TLK_S_OK);
  TlkBoardInfo info{};
  EXPECT_EQ(TlkDetect(h, &info), TLK_S_OK);
  EXPECT_EQ(info.protocolVersion, 3);
  TlkCloseCom(h);
  // A name that names itself ends after ten levels.
  ASSERT_EQ(TlkSaveNamedConnection(L"wine-loop", 0, L"wine-loop"), TLK_S_OK);
  h = reinterpret_cast<TlkHandle>(1);
  EXPECT_EQ(TlkOpenComEx(&h, L"wine-loop"), TLK_E_CONNECT_STRING);
  EXPECT_EQ(h, nullptr);
  for (const wchar_t* name : {L"wine-bench-board", L"wine-bench-alias", L"wine-loop"}) {
    TlkDeleteNamedConnection(name, 0);
  }
}

}  // namespace
