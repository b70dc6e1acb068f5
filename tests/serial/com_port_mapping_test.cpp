// The COM port mappings of the settings store through the public API: what
// is set is what TlkGetComPortDevice and an open of COM<n> find (the
// user's before the machine's, the environment before both), removal,
// the paths that are refused, and a damaged settings file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/pty_pair.h"
#include "support/settings_dir.h"
#include "tlkcom.h"

namespace {

using tlk::test::TempSettingsDir;

std::string Mapping(int n, int machine, TlkResult* hr = nullptr) {
  char buffer[300];
  const TlkResult r = TlkGetComPortMapping(n, machine, buffer, sizeof buffer);
  if (hr) *hr = r;
  return r == TLK_S_OK ? buffer : "<" + std::to_string(r) + ">";
}

std::string Device(int n, uint32_t* source) {
  char buffer[300];
  EXPECT_EQ(TlkGetComPortDevice(n, buffer, sizeof buffer, source), TLK_S_OK);
  return buffer;
}

TEST(ComPortMapping, RoundTripsAndDecidesWhatAnOpenFinds) {
  TempSettingsDir dir;
  unsetenv("TLK_COM7");
  tlk::test::PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  uint32_t source = 0;

  ASSERT_EQ(TlkSetComPortMapping(7, TLK_NAMEDCONN_MACHINE, "/dev/machine7"), TLK_S_OK);
  EXPECT_EQ(Device(7, &source), "/dev/machine7");
  EXPECT_EQ(source, TLK_COMSRC_SETTINGS);
  ASSERT_EQ(TlkSetComPortMapping(7, TLK_NAMEDCONN_USER, "/dev/old"), TLK_S_OK);
  ASSERT_EQ(TlkSetComPortMapping(7, TLK_NAMEDCONN_USER, pty.SlavePath().c_str()), TLK_S_OK);  // replaces
  EXPECT_EQ(Mapping(7, TLK_NAMEDCONN_USER), pty.SlavePath());
  EXPECT_EQ(Mapping(7, TLK_NAMEDCONN_MACHINE), "/dev/machine7");
  EXPECT_EQ(Device(7, &source), pty.SlavePath()) << "the user's mapping comes first";

  TlkHandle h = nullptr;
  ASSERT_EQ(TlkOpenComEx(&h, L"RS232;port=COM7;speed=115200"), TLK_S_OK) << "COM7 opens the mapped pty";
  TlkCloseCom(h);

  setenv("TLK_COM7", "/dev/from-env", 1);
  EXPECT_EQ(Device(7, &source), "/dev/from-env");
  EXPECT_EQ(source, TLK_COMSRC_ENVIRONMENT);
  unsetenv("TLK_COM7");

  ASSERT_EQ(TlkDeleteComPortMapping(7, TLK_NAMEDCONN_USER), TLK_S_OK);
  EXPECT_EQ(Device(7, &source), "/dev/machine7");
  EXPECT_EQ(TlkDeleteComPortMapping(7, TLK_NAMEDCONN_USER), TLK_E_FAIL) << "nothing left to remove";
  ASSERT_EQ(TlkDeleteComPortMapping(7, TLK_NAMEDCONN_MACHINE), TLK_S_OK);
  EXPECT_EQ(Device(7, &source), "/dev/ttyS6");
  EXPECT_EQ(source, TLK_COMSRC_DEFAULT);
  TlkResult hr = 0;
  Mapping(7, TLK_NAMEDCONN_USER, &hr);
  EXPECT_EQ(hr, TLK_E_FAIL);
}

TEST(ComPortMapping, RefusesWhatNoOpenCouldUse) {
  TempSettingsDir dir;
  const std::string tooLong = "/" + std::string(255, 'x');
  struct Case {
    int number;
    const char* path;
    TlkResult expected;
  };
  const Case cases[] = {
      {0, "/dev/ttyUSB0", TLK_E_INVALIDARG},  {-3, "/dev/ttyUSB0", TLK_E_INVALIDARG},
      {1, "", TLK_E_INVALIDARG},              {1, "ttyUSB0", TLK_E_INVALIDARG},
      {1, "/dev/tty\nUSB0", TLK_E_INVALIDARG}, {1, tooLong.c_str(), TLK_E_INVALIDARG},
      {1, nullptr, TLK_E_POINTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.number) + " " + (c.path ? c.path : "(null)"));
    EXPECT_EQ(TlkSetComPortMapping(c.number, 0, c.path), c.expected);
  }
  TlkResult hr = 0;
  Mapping(1, 0, &hr);
  EXPECT_EQ(hr, TLK_E_FAIL) << "nothing was stored";
  EXPECT_EQ(TlkSetComPortMapping(1, 0, tooLong.substr(0, 255).c_str()), TLK_S_OK) << "255 bytes fit";
  char small[8];
  EXPECT_EQ(TlkGetComPortMapping(1, 0, small, sizeof small), TLK_S_FALSE);
  EXPECT_STREQ(small, "/xxxxxx");
  EXPECT_EQ(TlkGetComPortMapping(1, 0, nullptr, 8), TLK_E_POINTER);
  EXPECT_EQ(TlkDeleteComPortMapping(0, 0), TLK_E_INVALIDARG);
}

TEST(ComPortMapping, ADamagedSettingsFileIsNamedAndLeftAlone) {
  TempSettingsDir dir;
  const std::string file = dir.path() + "/user.db";
  std::ofstream(file) << "not a database, and long enough to be looked at by SQLite as one .......";
  EXPECT_EQ(TlkSetComPortMapping(2, 0, "/dev/ttyUSB0"), TLK_E_SETTINGS_DAMAGED);
  TlkOpenFailure f{};
  ASSERT_EQ(TlkGetLastOpenFailure(&f), TLK_S_OK);
  EXPECT_EQ(f.cause, TLK_OPENFAIL_SETTINGS_DAMAGED);
  EXPECT_EQ(std::string(f.path), file);
  TlkResult hr = 0;
  Mapping(2, 0, &hr);
  EXPECT_EQ(hr, TLK_E_SETTINGS_DAMAGED);
  EXPECT_EQ(TlkDeleteComPortMapping(2, 0), TLK_E_SETTINGS_DAMAGED);
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content.substr(0, 18), "not a database, an") << "the file is left as it was";
}

}  // namespace
