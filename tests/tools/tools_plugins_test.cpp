// tlk plugins: register the example plug-in for the user and the machine,
// list it with its names and stored connect strings (text and JSON), and
// unregister it, in a temporary settings store; bad arguments and a module
// that cannot be loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/settings_dir.h"
#include "tools/tools_runner.h"

namespace {

using tlktools::RunProcess;
using tlktools::ToolExe;

// Drives the `plugins` command as separate child processes, so what one call registers can reach
// the next only through the settings store on disk. The first test is one ordered story: list,
// register twice, list again, then unregister step by step, each step relying on the state left
// before it. The second runs a table of calls that must fail. Missing environment variables fail
// these tests here, where `ToolTest` would skip them.
class ToolsPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, ToolExe());
    const char* plugin = std::getenv("TLK_TEST_LOOPBACK_PLUGIN");
    ASSERT_NE(nullptr, plugin);
    m_plugin = plugin;
  }
  tlktools::RunResult Tlk(const std::vector<std::string>& args) { return RunProcess(ToolExe(), args); }

  tlk::test::TempSettingsDir m_dir;
  std::string m_plugin;
};

TEST_F(ToolsPluginsTest, RegisterListAndUnregister) {
  auto r = Tlk({"plugins"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  // Only the built-in plug-ins: remote serial and board server.
  EXPECT_NE(std::string::npos,
            r.out.find("{7EB112F4-2456-4418-808F-3F03DCB237CC}  Remote serial port (ser2net, TCP)  short ID TCP"))
      << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("{71E776ED-27A9-4A3E-AAE4-5577E8DD1990}  Board shared by tlk serve (TCP)  short ID SERVER"))
      << r.out;

  r = Tlk({"plugins", "register", m_plugin});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("registered 2 plug-in classes")) << r.out;
  r = Tlk({"plugins", "register", m_plugin, "--machine"});
  ASSERT_EQ(0, r.exitCode) << r.err;

  r = Tlk({"plugins"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_NE(std::string::npos,
            r.out.find("{AB9B0619-1DA2-4775-B334-20D2759DE5E5}  Loopback target (example plug-in)  short ID LOOP\n"
                       "    LOOP; name=Loopback\n    LOOP; name=Bench; fail=0x80041001\n"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("{C4AABED9-194C-4FF0-8F54-89A1A2A9D8FB}")) << r.out;

  r = Tlk({"plugins", "--json"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ(0u, r.out.find("{\"schema\":1,\"command\":\"plugins\",\"ok\":true,\"plugins\":[{\"clsid\":"
                           "\"{7EB112F4-2456-4418-808F-3F03DCB237CC}\""))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("{\"clsid\":"
                           "\"{AB9B0619-1DA2-4775-B334-20D2759DE5E5}\",\"name\":\"Loopback target (example "
                           "plug-in)\",\"shortId\":\"LOOP\",\"standard\":[\"name=Loopback\","))
      << r.out;

  r = Tlk({"plugins", "unregister", m_plugin});
  ASSERT_EQ(0, r.exitCode) << r.err;
  r = Tlk({"plugins", "unregister", m_plugin});
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.err.find("Class not registered")) << r.err;
  r = Tlk({"plugins", "unregister", "{AB9B0619-1DA2-4775-B334-20D2759DE5E5}", "--machine"});
  ASSERT_EQ(0, r.exitCode) << r.err;
  r = Tlk({"plugins", "--json"});
  EXPECT_NE(std::string::npos, r.out.find("\"clsid\":\"{C4AABED9-194C-4FF0-8F54-89A1A2A9D8FB}\"")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("AB9B0619")) << r.out;
}

TEST_F(ToolsPluginsTest, BadArgumentsAndModules) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* err;
  };
  // Exit code 2 marks arguments refused as such, 1 a well-formed command that failed.
  const Case cases[] = {
      {{"plugins", "bogus"}, 2, "unknown action"},
      {{"plugins", "register"}, 2, "needs the plug-in's module"},
      {{"plugins", "list", "--machine"}, 2, "list takes no module"},
      {{"plugins", "register", m_dir.path() + "/none.so"}, 1, "The specified module could not be found."},
      {{"plugins", "register", "relative-none.so"}, 1, "cannot find relative-none.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = Tlk(c.args);
    EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
  }
}

}  // namespace
