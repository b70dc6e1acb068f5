// Plug-ins as COM objects, through tlkcom.dll as a Windows host uses it:
// the example loopback plug-in and the counting channel test plug-in, both
// in-process servers registered with regsvr32 (scripts/test-windows), and
// the built-in remote-serial plug-in against tlk-sim's TCP listener. Every
// thread here enters an apartment of its own first, as the library asks of
// its callers; one thread enters none on purpose.
#include <windows.h>

#include <gtest/gtest.h>
#include <objbase.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "tlkcom.h"

namespace {

constexpr const wchar_t* kChannelV4 = L"{6F1C2E47-8A3B-4C5D-9E0F-1A2B3C4D5E6F}";
constexpr const wchar_t* kChannelLegacy = L"{6F1C2E47-8A3B-4C5D-9E0F-1A2B3C4D5E70}";
constexpr TlkGuid kChannelV4Clsid = {
    0x6F1C2E47, 0x8A3B, 0x4C5D, {0x9E, 0x0F, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F}};
constexpr TlkResult kChannelConnectFailure = TLK_RESULT(0x80042001);
constexpr TlkResult kNotInitialized = TLK_RESULT(0x800401F0);  // CO_E_NOTINITIALIZED

enum Mode { kNormal = 0, kV4Overlong = 1, kLengthByte = 2, kConnectFail = 3, kNoErrorText = 4, kCreateNull = 5 };

// The channel plug-in's controls, in the module COM loaded for the library.
struct Controls {
  void (*setMode)(int) = nullptr;
  void (*reset)() = nullptr;
  long (*live)() = nullptr;
  long (*connects)() = nullptr;
  long (*disconnects)() = nullptr;
};

// `body` on a new thread in an apartment of its own (none for kNone).
enum class Apartment { kSingle, kMulti, kNone };
TlkResult OnNewThread(Apartment apartment, const std::function<TlkResult()>& body) {
  TlkResult result = TLK_E_FAIL;
  std::thread([&] {
    const bool entered = apartment != Apartment::kNone &&
                         SUCCEEDED(CoInitializeEx(nullptr, apartment == Apartment::kSingle
                                                               ? COINIT_APARTMENTTHREADED
                                                               : COINIT_MULTITHREADED));
    result = body();
    if (entered) CoUninitialize();
  }).join();
  return result;
}

std::string LogText() {
  std::string all;
  char line[1024];
  uint32_t n = 0;
  while (TlkReadLogLine(line, sizeof line, &n) == TLK_S_OK) all += line;
  return all;
}

class ComPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    // The module the class's InprocServer32 names: the one COM loads.
    m_module = LoadLibraryW(L"tlk_channel_plugin.dll");
    ASSERT_NE(nullptr, m_module);
    Find(&c.setMode, "channel_plugin_set_mode");
    Find(&c.reset, "channel_plugin_reset");
    Find(&c.live, "channel_plugin_live_references");
    Find(&c.connects, "channel_plugin_connects");
    Find(&c.disconnects, "channel_plugin_disconnects");
    ASSERT_TRUE(c.setMode && c.reset && c.live && c.connects && c.disconnects);
    c.setMode(kNormal);
    c.reset();
  }
  void TearDown() override {
    if (c.live != nullptr) {
      EXPECT_EQ(0, c.live()) << "every interface is released";
    }
    TlkEnableLogging(0);
    if (m_module != nullptr) FreeLibrary(m_module);
    CoUninitialize();
  }

  TlkHandle Open(const std::wstring& connect) {
    TlkHandle h = nullptr;
    EXPECT_EQ(TLK_S_OK, TlkOpenComEx(&h, connect.c_str())) << std::string(connect.begin(), connect.end());
    return h;
  }

  template <class F>
  void Find(F* f, const char* name) {
    *f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m_module, name)));
  }

  HMODULE m_module = nullptr;
  Controls c;
};

TEST_F(ComPluginTest, RegisteredLoopbackOpensByShortIdClassIdAndProgId) {
  for (const wchar_t* connect : {L"LOOP; name=Bench", L"{AB9B0619-1DA2-4775-B334-20D2759DE5E5}; name=Bench",
                                 L"Tarvelo.Loopback.1; name=Bench", L"Tarvelo.LoopbackLegacy.1; name=Bench"}) {
    SCOPED_TRACE(std::string(connect, connect + std::wcslen(connect)));
    TlkHandle h = Open(connect);
    ASSERT_NE(nullptr, h);
    TlkBoardInfo info{};
    ASSERT_GE(TlkGetInfo(h, &info), 0);
    EXPECT_STREQ("Bench", reinterpret_cast<const char*>(info.boardName));
    const uint8_t pattern[] = {0x11, 0xFF, 0x2B, 0x00, 0x7E};
    ASSERT_GE(TlkWriteDataMem(h, pattern, 0x100, sizeof pattern), 0);
    uint8_t back[sizeof pattern] = {};
    ASSERT_GE(TlkReadDataMem(h, back, 0x100, sizeof back), 0);
    EXPECT_EQ(0, std::memcmp(pattern, back, sizeof pattern));
    TlkCloseCom(h);
  }
  // A name that no class has is COM's lookup failure, which OpenPort then
  // tries as a named connection.
  TlkGuid clsid{};
  EXPECT_TRUE(TLK_FAILED(TlkIsPluginConnectString(L"No.Such.Plugin; x", &clsid, nullptr)));
}

TEST_F(ComPluginTest, V4InterfaceIsPreferredAndALegacyOneRefusesV4) {
  ASSERT_EQ(TLK_S_OK, TlkEnableLogging(1 << 20));
  TlkSetLogVerbosity(TLK_LOGLVL_DUMP);
  c.setMode(kV4Overlong);
  TlkHandle h = Open(std::wstring(kChannelV4) + L";");
  ASSERT_NE(nullptr, h);
  LogText();
  TlkBoardInfo info{};
  TlkGetInfo(h, &info);  // detection asks the V4 parameters first
  std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find("SendRecvPacketV4(cmd:0x20")) << log;
  EXPECT_NE(std::string::npos, log.find("done [ERROR code=0x80000084]")) << "beyond the buffer: " << log;
  char text[256] = {};
  TlkGetErrorMessage(static_cast<uint32_t>(TLK_E_RESPONSE_OVERFLOW), text, sizeof text);
  EXPECT_STREQ("Response buffer overflow.\r\n", text);
  TlkCloseCom(h);

  c.setMode(kNormal);
  h = Open(std::wstring(kChannelLegacy) + L";");
  ASSERT_NE(nullptr, h);
  LogText();
  TlkGetInfo(h, &info);
  log = LogText();
  const size_t v4 = log.find("SendRecvPacketV4(cmd:0x20");
  ASSERT_NE(std::string::npos, v4) << log;
  EXPECT_NE(std::string::npos, log.find("done [ERROR code=0x80000115]", v4)) << log;
  TlkCloseCom(h);
}

TEST_F(ComPluginTest, PluginErrorTextsAndFailedCreations) {
  c.setMode(kConnectFail);
  TlkHandle h = reinterpret_cast<TlkHandle>(0x1);
  EXPECT_EQ(kChannelConnectFailure, TlkOpenComEx(&h, (std::wstring(kChannelV4) + L"; x").c_str()));
  EXPECT_EQ(nullptr, h);
  char text[256] = {};
  EXPECT_GT(TlkGetErrorMessage(static_cast<uint32_t>(kChannelConnectFailure), text, sizeof text), 0u);
  EXPECT_STREQ("The channel test plug-in refused to connect.", text);
  EXPECT_EQ(0, c.disconnects()) << "a connection that failed is not disconnected";

  c.setMode(kNormal);
  h = Open(std::wstring(kChannelV4) + L";");
  ASSERT_NE(nullptr, h);
  std::memset(text, 0, sizeof text);
  EXPECT_EQ(std::strlen("The channel test plug-in refused to connect."),
            TlkGetErrorMessage2(h, static_cast<uint32_t>(kChannelConnectFailure), text, sizeof text));
  EXPECT_STREQ("The channel test plug-in refused to connect.", text);
  c.setMode(kNoErrorText);
  EXPECT_EQ(0u, TlkGetErrorMessage2(h, 0x80042002u, text, sizeof text));
  TlkCloseCom(h);

  // A class factory that reports success without an object.
  c.setMode(kCreateNull);
  h = reinterpret_cast<TlkHandle>(0x1);
  EXPECT_EQ(TLK_E_POINTER, TlkOpenComEx(&h, (std::wstring(kChannelV4) + L";").c_str()));
  EXPECT_EQ(nullptr, h);
}

// Threads that each hold a slot, each in its own apartment, until released.
class Holders {
 public:
  explicit Holders(TlkHandle h) : m_h(h) {}
  ~Holders() { Release(); }
  // Starts a thread that enters `apartment`, attaches, exchanges through its
  // own interface, reports and waits; it detaches at the end when asked.
  TlkResult Start(Apartment apartment, bool detachAtEnd) {
    std::promise<TlkResult> attached;
    auto result = attached.get_future();
    m_threads.emplace_back([this, apartment, detachAtEnd, p = std::move(attached)]() mutable {
      CoInitializeEx(nullptr, apartment == Apartment::kSingle ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
      TlkResult hr = TlkAttachThread(m_h);
      uint8_t b[2] = {7, 9};
      if (hr == TLK_S_OK) hr = TlkSendRecvPacket(m_h, 0x10, b, 2, b, 2, 0);
      p.set_value(hr);
      {
        std::unique_lock<std::mutex> hold(m_lock);
        m_wake.wait(hold, [&] { return m_released; });
      }
      if (detachAtEnd) TlkDetachThread(m_h);
      CoUninitialize();
    });
    return result.get();
  }
  void Release() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_released = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
  }

 private:
  TlkHandle m_h;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_released = false;
  std::vector<std::thread> m_threads;
};

TEST_F(ComPluginTest, FourApartmentsAtATimeAFifthRefusedAndCloseFromAnother) {
  TlkHandle h = Open(std::wstring(kChannelV4) + L";");
  ASSERT_NE(nullptr, h);
  uint8_t b[1] = {};
  {
    Holders holders(h);
    // The opener (single-threaded apartment) holds slot 0; three more
    // threads, single- and multi-threaded apartments, take slots 1 to 3.
    EXPECT_EQ(TLK_S_OK, holders.Start(Apartment::kSingle, false));
    EXPECT_EQ(TLK_S_OK, holders.Start(Apartment::kMulti, false));
    EXPECT_EQ(TLK_S_OK, holders.Start(Apartment::kSingle, false));
    EXPECT_EQ(TLK_E_TOO_MANY_THREADS, OnNewThread(Apartment::kMulti, [&] { return TlkAttachThread(h); }));
    // A thread that holds nothing detaches: nothing changes.
    OnNewThread(Apartment::kMulti, [&] {
      TlkDetachThread(h);
      return TLK_S_OK;
    });
    EXPECT_EQ(TLK_E_TOO_MANY_THREADS, OnNewThread(Apartment::kSingle, [&] { return TlkAttachThread(h); }));
    // The opener gives its slot back; a fifth thread takes it in another
    // apartment and exchanges.
    TlkDetachThread(h);
    EXPECT_EQ(TLK_S_OK, OnNewThread(Apartment::kMulti, [&] {
                const TlkResult hr = TlkSendRecvPacket(h, 0x10, b, 1, b, 1, 0);
                TlkDetachThread(h);
                return hr;
              }));
  }  // the three end without detaching: they keep their slots
  // A thread that never attached closes the session.
  EXPECT_EQ(TLK_S_OK, OnNewThread(Apartment::kSingle, [&] {
              TlkCloseCom(h);
              return TLK_S_OK;
            }));
  EXPECT_EQ(1, c.disconnects());
  EXPECT_EQ(0, c.live()) << "the slots' interfaces and streams are all released";
}

int32_t TLK_STDCALL KeepGoing(const TlkGuid*, uintptr_t) { return 1; }

TEST_F(ComPluginTest, AThreadWithoutAnApartmentGetsComsCodeAndTakesNoSlot) {
  EXPECT_EQ(kNotInitialized, OnNewThread(Apartment::kNone, [&] {
              TlkHandle h = nullptr;
              return TlkOpenComEx(&h, (std::wstring(kChannelV4) + L";").c_str());
            }));
  EXPECT_EQ(kNotInitialized, OnNewThread(Apartment::kNone, [] {
              return TlkEnumPlugins(KeepGoing, 0);
            }));
  TlkHandle h = Open(std::wstring(kChannelV4) + L";");
  ASSERT_NE(nullptr, h);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(kNotInitialized, OnNewThread(Apartment::kNone, [&] { return TlkAttachThread(h); }));
  }
  // The waiting slots are all still there for threads that entered one.
  Holders holders(h);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TLK_S_OK, holders.Start(Apartment::kMulti, true));
  holders.Release();
  TlkCloseCom(h);
  EXPECT_EQ(0, c.live());
}

struct Seen {
  std::vector<TlkGuid> clsids;
  int stopAfter = -1;
};

int32_t TLK_STDCALL Collect(const TlkGuid* clsid, uintptr_t user) {
  auto* seen = reinterpret_cast<Seen*>(user);
  seen->clsids.push_back(*clsid);
  return seen->stopAfter < 0 || static_cast<int>(seen->clsids.size()) < seen->stopAfter;
}

bool Same(const TlkGuid& a, const TlkGuid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(ComPluginTest, CategoryEnumerationNamesAndStoredStrings) {
  Seen seen;
  ASSERT_EQ(TLK_S_OK, TlkEnumPlugins(Collect, reinterpret_cast<uintptr_t>(&seen)));
  ASSERT_GE(seen.clsids.size(), 5u);
  EXPECT_TRUE(Same(TLK_CLSID_REMOTE_SERIAL, seen.clsids[0])) << "the built-in comes first";
  int loopbacks = 0;
  int channels = 0;
  for (const TlkGuid& g : seen.clsids) {
    loopbacks += Same(g, TLK_CLSID_EXAMPLE_LOOPBACK);
    channels += Same(g, kChannelV4Clsid);
  }
  EXPECT_EQ(1, loopbacks);
  EXPECT_EQ(1, channels);

  Seen once;
  once.stopAfter = 1;
  EXPECT_EQ(TLK_S_FALSE, TlkEnumPlugins(Collect, reinterpret_cast<uintptr_t>(&once)));
  EXPECT_EQ(1u, once.clsids.size());

  wchar_t text[128] = {};
  int size = 128;
  ASSERT_EQ(TLK_S_OK, TlkGetPluginString(&TLK_CLSID_EXAMPLE_LOOPBACK, TLK_PLUGSTR_NAME, text, &size));
  EXPECT_STREQ(L"Loopback target (example plug-in)", text);
  size = 128;
  ASSERT_EQ(TLK_S_OK, TlkGetPluginString(&TLK_CLSID_EXAMPLE_LOOPBACK, 21001, text, &size));
  EXPECT_STREQ(L"name=Bench; fail=0x80041001", text);
  size = 128;
  ASSERT_EQ(TLK_S_OK, TlkGetPluginString(&TLK_CLSID_REMOTE_SERIAL, TLK_PLUGSTR_NAME, text, &size));
  EXPECT_STREQ(L"Remote serial port (ser2net, TCP)", text);

  // The plug-in edits a string in its own module's task memory; the
  // library copies it out and frees it.
  wcscpy(text, L"speed=1");
  size = 128;
  ASSERT_EQ(TLK_S_OK, TlkConfigurePlugin(nullptr, &TLK_CLSID_EXAMPLE_LOOPBACK, text, &size));
  EXPECT_STREQ(L"speed=1; name=Loopback", text);

  // Registration is regsvr32's here: the library's own form is refused.
  uint32_t count = 0;
  EXPECT_EQ(TLK_E_INVALIDARG, TlkRegisterPlugin(L"C:\\plugins\\tlkloopback.dll", 0, &count));
}

TEST_F(ComPluginTest, TheRemoteSerialPluginReachesABoardThroughWinsock) {
  const char* server = std::getenv("TLK_TEST_SIM_TCP");
  ASSERT_NE(server, nullptr) << "TLK_TEST_SIM_TCP is not set: run scripts/test-windows";
  const std::string where = server;
  TlkHandle h = nullptr;
  ASSERT_EQ(TlkOpenCom(&h, 0, 115200, std::wstring(where.begin(), where.end()).c_str()), TLK_S_OK);
  TlkBoardInfo info{};
  EXPECT_EQ(TlkDetect(h, &info), TLK_S_OK);
  EXPECT_EQ(info.protocolVersion, 4);
  std::vector<uint8_t> out(300);
  std::iota(out.begin(), out.end(), static_cast<uint8_t>(3));
  ASSERT_EQ(TlkWriteDataMem(h, out.data(), 0x20008000, static_cast<uint16_t>(out.size())), TLK_S_OK);
  // A second apartment reads it back through its own interface.
  EXPECT_EQ(TLK_S_OK, OnNewThread(Apartment::kMulti, [&] {
              std::vector<uint8_t> in(out.size());
              TlkResult hr = TlkReadDataMem(h, in.data(), 0x20008000, static_cast<uint16_t>(in.size()));
              if (hr == TLK_S_OK && in != out) hr = TLK_E_FAIL;
              TlkDetachThread(h);
              return hr;
            }));
  TlkCloseCom(h);
  // A refused server is a clear failure, not a hang.
  h = reinterpret_cast<TlkHandle>(1);
  EXPECT_TRUE(TLK_FAILED(TlkOpenCom(&h, 0, 115200, L"127.0.0.1:1")));
  EXPECT_EQ(h, nullptr);
}

}  // namespace
