// Sessions through plug-ins, through the public C API of libtlkcom.so: the
// example loopback plug-in (a legacy board behind the plug-in interface) and
// a counting channel test plug-in registered in a temporary settings store.
// Covers the choice of interface, the exchange's checks of what a plug-in
// reports, error texts, the four thread slots, closing from any thread,
// reference counts, and named connections with OpenPort following them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/settings_dir.h"
#include "tlkcom.h"

namespace {

// The two class ids differ only in their last byte, 6F against 70. Tests open the first where V4
// exchanges should reach the plug-in and the second where they should be refused.
constexpr const wchar_t* kChannelV4 = L"{6F1C2E47-8A3B-4C5D-9E0F-1A2B3C4D5E6F}";
constexpr const wchar_t* kChannelLegacy = L"{6F1C2E47-8A3B-4C5D-9E0F-1A2B3C4D5E70}";
// With kConnectFail set, TlkOpenComEx must return this code unchanged, and both error text calls
// must find a text for it. The neighbouring 0x80042002 has none.
constexpr TlkResult kChannelConnectFailure = TLK_RESULT(0x80042001);

// The values cross into the plug-in as plain ints through setMode, so they are an agreement with
// that module and cannot be renumbered here alone.
enum Mode { kNormal = 0, kV4Overlong = 1, kLengthByte = 2, kConnectFail = 3, kNoErrorText = 4, kCreateNull = 5 };

// An unset variable gives an empty string, because building a std::string from a null pointer is
// undefined. SetUp can then treat unset and empty alike.
std::string EnvPath(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
// Each byte becomes one wide character with no decoding, so the plug-in paths are expected to be
// plain ASCII.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The channel plug-in's controls, in the module the library loaded.
struct Controls {
  void (*setMode)(int) = nullptr;
  void (*reset)() = nullptr;
  long (*live)() = nullptr;
  long (*connects)() = nullptr;
  long (*disconnects)() = nullptr;
  long (*exchanges)() = nullptr;
  int (*sawNull)() = nullptr;
  long (*legacyFaceCalls)() = nullptr;
};

// Reading removes lines from the log, so each call returns what was logged since the previous one.
// Tests also call it and drop the result, to clear the lines of an open before the step they
// examine.
std::string LogText() {
  std::string all;
  char line[1024];
  uint32_t n = 0;
  while (TlkReadLogLine(line, sizeof line, &n) == TLK_S_OK) all += line;
  return all;
}

class PluginChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_loopback = EnvPath("TLK_TEST_LOOPBACK_PLUGIN");
    m_channel = EnvPath("TLK_TEST_CHANNEL_PLUGIN");
    ASSERT_FALSE(m_loopback.empty() || m_channel.empty())
        << "run through ctest: the plug-in paths come from the environment";
    uint32_t count = 0;
    ASSERT_EQ(TLK_S_OK, TlkRegisterPlugin(Wide(m_loopback).c_str(), 0, &count));
    ASSERT_EQ(TLK_S_OK, TlkRegisterPlugin(Wide(m_channel).c_str(), 0, &count));
    ASSERT_EQ(2u, count);
    // Load the module now so that its controls are reachable before the
    // first open.
    m_module = dlopen(m_channel.c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, m_module);
    c.setMode = reinterpret_cast<void (*)(int)>(dlsym(m_module, "channel_plugin_set_mode"));
    c.reset = reinterpret_cast<void (*)()>(dlsym(m_module, "channel_plugin_reset"));
    c.live = reinterpret_cast<long (*)()>(dlsym(m_module, "channel_plugin_live_references"));
    c.connects = reinterpret_cast<long (*)()>(dlsym(m_module, "channel_plugin_connects"));
    c.disconnects = reinterpret_cast<long (*)()>(dlsym(m_module, "channel_plugin_disconnects"));
    c.exchanges = reinterpret_cast<long (*)()>(dlsym(m_module, "channel_plugin_exchanges"));
    c.sawNull = reinterpret_cast<int (*)()>(dlsym(m_module, "channel_plugin_saw_null"));
    c.legacyFaceCalls =
        reinterpret_cast<long (*)()>(dlsym(m_module, "channel_plugin_legacy_face_calls"));
    ASSERT_TRUE(c.setMode && c.reset && c.live && c.connects && c.disconnects && c.exchanges &&
                c.sawNull && c.legacyFaceCalls);
    c.setMode(kNormal);
    c.reset();
  }
  void TearDown() override {
    if (c.live != nullptr) {
      EXPECT_EQ(0, c.live()) << "every interface is released";
    }
    TlkEnableLogging(0);
    if (m_module != nullptr) dlclose(m_module);
  }

  // EXPECT is used because ASSERT needs a function that returns void. Callers therefore check the
  // handle for null themselves before they go on.
  TlkHandle Open(const std::wstring& connect) {
    TlkHandle h = nullptr;
    EXPECT_EQ(TLK_S_OK, TlkOpenComEx(&h, connect.c_str()));
    return h;
  }

  // As a member it exists before SetUp registers the plug-ins and lasts until after TearDown, so
  // registrations and named connections stay within one test.
  tlk::test::TempSettingsDir m_dir;
  std::string m_loopback;
  std::string m_channel;
  void* m_module = nullptr;
  Controls c;
};

TEST_F(PluginChannelTest, LoopbackBoardAnswersThroughThePlugin) {
  TlkHandle h = Open(L"LOOP; name=Bench");
  ASSERT_NE(nullptr, h);
  TlkBoardInfo info{};
  // Success is tested as not negative, since a call may return a positive value as well as
  // TLK_S_OK.
  ASSERT_GE(TlkGetInfo(h, &info), 0);
  EXPECT_STREQ("Bench", reinterpret_cast<const char*>(info.boardName));
  // The zero inside the pattern would cut the data short if a layer on the way handled it as text.
  const uint8_t pattern[] = {0x11, 0xFF, 0x2B, 0x00, 0x7E};
  ASSERT_GE(TlkWriteDataMem(h, pattern, 0x100, sizeof pattern), 0);
  uint8_t back[sizeof pattern] = {};
  ASSERT_GE(TlkReadDataMem(h, back, 0x100, sizeof back), 0);
  EXPECT_EQ(0, std::memcmp(pattern, back, sizeof pattern));
  TlkCloseCom(h);
}

TEST_F(PluginChannelTest, ExchangeNeverHandsThePluginNullAndRefusesMissingData) {
  TlkHandle h = Open(std::wstring(kChannelV4) + L"; any");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(1, c.connects());
  EXPECT_EQ(TLK_S_OK, TlkSendRecvPacket(h, 0xC0, nullptr, 0, nullptr, 0, 0));
  EXPECT_EQ(0, c.sawNull());
  const long before = c.exchanges();
  EXPECT_EQ(TLK_E_POINTER, TlkSendRecvPacket(h, 0x10, nullptr, 3, nullptr, 0, 3));
  uint8_t out[4];
  EXPECT_EQ(TLK_E_POINTER, TlkSendRecvPacket(h, 0x10, out, 0, nullptr, 4, 3));
  EXPECT_EQ(before, c.exchanges()) << "nothing reached the plug-in";

  const uint8_t request[] = {1, 2, 3};
  uint8_t answer[3] = {};
  EXPECT_EQ(TLK_S_OK, TlkSendRecvPacket(h, 0x10, request, 3, answer, 3, 3));
  EXPECT_EQ(0, std::memcmp(request, answer, 3));

  // A legacy answer led by a length byte beyond the buffer is refused as on
  // the serial line.
  c.setMode(kLengthByte);
  uint8_t small[8] = {};
  EXPECT_EQ(TLK_E_RESPONSE_OVERFLOW, TlkSendRecvPacket(h, 0x11, request, 3, small, sizeof small, 0));
  EXPECT_EQ(TLK_E_RESPONSE_OVERFLOW, TlkSendRecvPacket(h, 0x11, request, 3, nullptr, 0, 0));
  uint8_t large[256] = {};
  EXPECT_EQ(0x40, TlkSendRecvPacket(h, 0x11, request, 3, large, sizeof large, 0));

  // Feature locks go to the plug-in unchanged.
  c.setMode(kNormal);
  EXPECT_EQ(TLK_S_OK, TlkLockFeature(h, 2));
  EXPECT_EQ(TLK_E_FEATURE_LOCKED, TlkLockFeature(h, 7));
  TlkCloseCom(h);
  EXPECT_EQ(1, c.disconnects());
  // Connect, the legacy exchanges, the locks and Disconnect of a V4 plug-in
  // all went through its V4 interface.
  EXPECT_EQ(0, c.legacyFaceCalls());
}

TEST_F(PluginChannelTest, V4LengthBeyondTheBufferIsAnOverflowAndLegacyPluginsRefuseV4) {
  ASSERT_EQ(TLK_S_OK, TlkEnableLogging(1 << 20));
  // The search for a missing "Rx:" below depends on this level. At a level that prints no received
  // data it would succeed without proving anything.
  TlkSetLogVerbosity(TLK_LOGLVL_DUMP);
  c.setMode(kV4Overlong);
  TlkHandle h = Open(std::wstring(kChannelV4) + L";");
  ASSERT_NE(nullptr, h);
  LogText();
  TlkBoardInfo info{};
  // The result is ignored because the test is about how the V4 attempt ended, and only the log
  // shows that.
  TlkGetInfo(h, &info);  // detection asks the V4 parameters first
  std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find("SendRecvPacketV4(cmd:0x20")) << log;
  EXPECT_NE(std::string::npos, log.find("done [ERROR code=0x80000084]")) << log;
  TlkCloseCom(h);

  c.setMode(kNormal);
  h = Open(std::wstring(kChannelLegacy) + L";");
  ASSERT_NE(nullptr, h);
  LogText();
  c.reset();
  TlkGetInfo(h, &info);
  log = LogText();
  const size_t v4 = log.find("SendRecvPacketV4(cmd:0x20");
  ASSERT_NE(std::string::npos, v4) << log;
  // The record is cut from the V4 call to its own "done", so that an "Rx:" from later exchanges of
  // the same detection does not count against it.
  const std::string record = log.substr(v4, log.find("done", v4) - v4);
  EXPECT_EQ(std::string::npos, record.find("Rx:")) << "nothing reached the plug-in: " << log;
  // The search starts at v4, so the same code in an earlier record cannot satisfy it.
  EXPECT_NE(std::string::npos, log.find("done [ERROR code=0x80000115]", v4)) << log;
  TlkCloseCom(h);
}

TEST_F(PluginChannelTest, ConnectFailureKeepsCodeAndTextAfterTheFailedOpen) {
  c.setMode(kConnectFail);
  // The handle starts as a non-null dummy, so the null check afterwards proves that a failed open
  // writes null to it.
  TlkHandle h = reinterpret_cast<TlkHandle>(0x1);
  EXPECT_EQ(kChannelConnectFailure, TlkOpenComEx(&h, (std::wstring(kChannelV4) + L"; x").c_str()));
  EXPECT_EQ(nullptr, h);
  char text[256] = {};
  // No session exists at this point and the call takes none, so the text has to be kept outside
  // the session that failed.
  EXPECT_GT(TlkGetErrorMessage(static_cast<uint32_t>(kChannelConnectFailure), text, sizeof text), 0u);
  EXPECT_STREQ("The channel test plug-in refused to connect.", text);
  TlkOpenFailure failure{};
  ASSERT_EQ(TLK_S_OK, TlkGetLastOpenFailure(&failure));
  EXPECT_EQ(kChannelConnectFailure, failure.result);
  EXPECT_STREQ("The channel test plug-in refused to connect.", failure.text);
  EXPECT_EQ(0, c.disconnects()) << "a connection that failed is not disconnected";

  // A session's own plug-in gives its texts; without the interface, none.
  c.setMode(kNormal);
  h = Open(std::wstring(kChannelV4) + L";");
  ASSERT_NE(nullptr, h);
  std::memset(text, 0, sizeof text);
  // The return value is the text's length without its terminator, 44 here, and 0 means that no
  // text was found.
  EXPECT_EQ(std::strlen("The channel test plug-in refused to connect."),
            TlkGetErrorMessage2(h, static_cast<uint32_t>(kChannelConnectFailure), text, sizeof text));
  EXPECT_EQ(0u, TlkGetErrorMessage2(h, 0x80042002u, text, sizeof text));
  // The mode changes while the session is open, so the answer has to follow the plug-in's present
  // state and not something remembered from the open.
  c.setMode(kNoErrorText);
  EXPECT_EQ(0u, TlkGetErrorMessage2(h, static_cast<uint32_t>(kChannelConnectFailure), text, sizeof text));
  TlkCloseCom(h);
}

// The open must notice the null object before using it, and must leave no handle that the caller
// would have to close.
TEST_F(PluginChannelTest, CreationWithoutAnObjectIsAPointerFailure) {
  c.setMode(kCreateNull);
  TlkHandle h = nullptr;
  EXPECT_EQ(TLK_E_POINTER, TlkOpenComEx(&h, (std::wstring(kChannelV4) + L";").c_str()));
  EXPECT_EQ(nullptr, h);
}

// Threads that each hold a slot until released.
class Holders {
 public:
  explicit Holders(TlkHandle h) : m_h(h) {}
  // Destroying a joinable std::thread ends the process, so the threads are joined here even when a
  // failed ASSERT leaves the test early. A second Release finds no threads and does nothing.
  ~Holders() { Release(); }
  // Starts a thread that attaches, reports its result and waits.
  TlkResult Start(bool detachAtEnd) {
    std::promise<TlkResult> attached;
    auto result = attached.get_future();
    // The promise can only be moved, so the thread takes ownership of it. The lambda is mutable
    // because set_value changes the promise.
    m_threads.emplace_back([this, detachAtEnd, p = std::move(attached)]() mutable {
      p.set_value(TlkAttachThread(m_h));
      std::unique_lock<std::mutex> hold(m_lock);
      // The predicate handles spurious wake-ups, and also a release that comes before the thread
      // starts to wait.
      m_wake.wait(hold, [&] { return m_released; });
      // The lock is still held here, so the holders detach one after another.
      if (detachAtEnd) TlkDetachThread(m_h);
    });
    // Waiting for the result means the slot is taken, or refused, before Start returns. Successive
    // calls therefore fill the slots one by one.
    return result.get();
  }
  void Release() {
    {
      // Setting the flag under the lock closes the gap between a holder's check and its wait,
      // where a notification would be lost. The lock is dropped before the joins, because a waking
      // holder needs it to finish.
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

// The thread is joined before the return, so bodies may capture locals by reference. Each call is
// a new thread that is gone afterwards, and a slot it took without detaching stays taken.
TlkResult OnNewThread(const std::function<TlkResult()>& body) {
  TlkResult result = TLK_E_FAIL;
  std::thread([&] { result = body(); }).join();
  return result;
}

TEST_F(PluginChannelTest, FourThreadsAtATimeAndAFifthAfterADetach) {
  TlkHandle h = Open(std::wstring(kChannelV4) + L";");
  ASSERT_NE(nullptr, h);
  // The opening thread holds slot 0 without attaching.
  EXPECT_EQ(TLK_S_OK, TlkAttachThread(h));
  Holders holders(h);
  // Three holders and the opener make four, so the next thread has to be refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TLK_S_OK, holders.Start(false));
  EXPECT_EQ(TLK_E_TOO_MANY_THREADS, OnNewThread([&] { return TlkAttachThread(h); }));
  uint8_t b[1] = {};
  // An exchange takes a slot by itself for a thread that has none, so the limit applies here just
  // as it does to an explicit attach.
  EXPECT_EQ(TLK_E_TOO_MANY_THREADS,
            OnNewThread([&] { return TlkSendRecvPacket(h, 0x10, b, 1, b, 1, 0); }));
  // A thread that holds nothing detaches: nothing changes.
  OnNewThread([&] {
    TlkDetachThread(h);
    return TLK_S_OK;
  });
  EXPECT_EQ(TLK_E_TOO_MANY_THREADS, OnNewThread([&] { return TlkAttachThread(h); }));
  // The opening thread gives its slot back; a new thread takes it and
  // exchanges, then gives it back too.
  TlkDetachThread(h);
  // The thread never calls TlkAttachThread. Success shows that the exchange took the slot the
  // opener has just given up.
  EXPECT_EQ(TLK_S_OK, OnNewThread([&] {
              const TlkResult hr = TlkSendRecvPacket(h, 0x10, b, 1, b, 1, 0);
              TlkDetachThread(h);
              return hr;
            }));
  TlkDetachThread(nullptr);
  EXPECT_EQ(TLK_E_NOT_OPEN, TlkAttachThread(nullptr));
  holders.Release();  // the three end without detaching: they keep their slots
  // The session closes from a thread that never attached while every slot
  // but the opener's is held by a thread that is gone.
  EXPECT_EQ(TLK_S_OK, OnNewThread([&] {
              TlkCloseCom(h);
              return TLK_S_OK;
            }));
  EXPECT_EQ(1, c.disconnects());
}

TEST_F(PluginChannelTest, CloseFromAThreadWithoutASlotDisconnectsThroughAnother) {
  TlkHandle h = Open(std::wstring(kChannelV4) + L";");
  ASSERT_NE(nullptr, h);
  Holders holders(h);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(TLK_S_OK, holders.Start(true));
  // All four slots are held (the opener's and three); a fifth thread closes.
  EXPECT_EQ(TLK_S_OK, OnNewThread([&] {
              // Release joins the three threads, so their detaches are complete before the close
              // begins. The opener still holds its slot, and the closing thread has none of its
              // own.
              holders.Release();  // the three detach: their slots wait again
              TlkCloseCom(h);
              return TLK_S_OK;
            }));
  EXPECT_EQ(1, c.disconnects());
}

TEST_F(PluginChannelTest, ManyThreadsExchangeConcurrently) {
  TlkHandle h = Open(std::wstring(kChannelV4) + L";");
  ASSERT_NE(nullptr, h);
  TlkDetachThread(h);  // the opener's slot goes to one of the four
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // running. Everything else is shared by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // With i below 200 it fits in a byte, so the 800 requests all differ. An answer delivered
        // to the wrong thread or the wrong round therefore shows up in the comparison.
        uint8_t req[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        uint8_t ans[2] = {};
        if (TlkSendRecvPacket(h, 0x10, req, 2, ans, 2, 0) != TLK_S_OK ||
            std::memcmp(req, ans, 2) != 0) {
          ++failures;
        }
      }
      TlkDetachThread(h);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  TlkCloseCom(h);
  EXPECT_EQ(1, c.disconnects());
}

TEST(PluginChannelSerial, AttachThreadOnASerialSessionIsOk) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr));
  // The variable counts ports from one and TlkOpenCom from zero, so index 36 below opens the
  // pseudo-terminal named under COM37.
  setenv("TLK_COM37", name, 1);
  TlkHandle h = nullptr;
  ASSERT_EQ(TLK_S_OK, TlkOpenCom(&h, 36, 115200, nullptr));
  EXPECT_EQ(TLK_S_OK, TlkAttachThread(h));
  EXPECT_EQ(TLK_S_OK, OnNewThread([&] { return TlkAttachThread(h); }));
  TlkDetachThread(h);
  TlkCloseCom(h);
  unsetenv("TLK_COM37");
  close(slave);
  close(master);
}

// ---- Named connections ---------------------------------------------------

std::wstring Load(const wchar_t* name, int machine, TlkResult* hr) {
  // The first call, with no buffer, asks for the size and the second fetches the string. A missing
  // name gives an empty string, and hr tells it apart from a stored one.
  int size = 0;
  *hr = TlkLoadNamedConnection(name, machine, nullptr, &size);
  if (*hr != TLK_S_OK) return L"";
  std::vector<wchar_t> buffer(static_cast<size_t>(size));
  *hr = TlkLoadNamedConnection(name, machine, buffer.data(), &size);
  return buffer.data();
}

TEST_F(PluginChannelTest, NamedConnectionsSaveLoadListAndDelete) {
  TlkResult hr;
  EXPECT_EQ(TLK_E_ACCESSDENIED, TlkLoadNamedConnection(L"bench", 0, nullptr, nullptr));
  ASSERT_EQ(TLK_S_OK, TlkSaveNamedConnection(L"bench", 0, L"LOOP; name=User"));
  ASSERT_EQ(TLK_S_OK, TlkSaveNamedConnection(L"bench", 1, L"LOOP; name=Machine"));
  ASSERT_EQ(TLK_S_OK, TlkSaveNamedConnection(L"other", 0, L"RS232;port=COM3"));
  EXPECT_EQ(L"LOOP; name=User", Load(L"bench", 0, &hr));
  int size = 0;
  EXPECT_EQ(TLK_S_OK, TlkLoadNamedConnection(L"bench", 0, nullptr, &size));
  // The string has 15 characters, and the size includes the terminator.
  EXPECT_EQ(16, size);
  wchar_t small[5];
  // Room for 5 holds four characters and the terminator, so the text is cut to "LOOP" and
  // TLK_S_FALSE reports the cut.
  size = 5;
  EXPECT_EQ(TLK_S_FALSE, TlkLoadNamedConnection(L"bench", 0, small, &size));
  EXPECT_STREQ(L"LOOP", small);

  // The user's name hides the machine's; the first field alone is the name.
  int32_t scope = -1;
  wchar_t found[64];
  size = 64;
  EXPECT_EQ(TLK_S_OK, TlkIsNamedConnection(L"  bench; ignored", &scope, found, &size));
  EXPECT_EQ(TLK_NAMEDCONN_USER, scope);
  EXPECT_STREQ(L"LOOP; name=User", found);
  // Only the user's entry goes. The machine's entry of the same name then becomes visible, and a
  // second delete in the user scope finds nothing.
  ASSERT_EQ(TLK_S_OK, TlkDeleteNamedConnection(L"bench", 0));
  EXPECT_EQ(TLK_S_OK, TlkIsNamedConnection(L"bench", &scope, found, &size));
  EXPECT_EQ(TLK_NAMEDCONN_MACHINE, scope);
  EXPECT_EQ(TLK_E_FAIL, TlkDeleteNamedConnection(L"bench", 0));
  EXPECT_EQ(TLK_E_FAIL, TlkIsNamedConnection(L"nothing", &scope, found, &size));
  EXPECT_EQ(TLK_E_INVALIDARG, TlkIsNamedConnection(std::wstring(256, L'n').c_str(), &scope, found, &size));

  // Saving over a name replaces its string.
  ASSERT_EQ(TLK_S_OK, TlkSaveNamedConnection(L"other", 0, L"RS232;port=COM4"));
  EXPECT_EQ(L"RS232;port=COM4", Load(L"other", 0, &hr));

  // Listing, until E_FAIL.
  ASSERT_EQ(TLK_S_OK, TlkSaveNamedConnection(L"third", 0, L"x"));
  std::vector<std::wstring> names;
  for (uint32_t i = 0;; ++i) {
    // The size is both input and output, so the buffer's capacity has to be set again for each
    // entry.
    size = 64;
    hr = TlkEnumNamedConnection(i, 0, found, &size);
    if (hr != TLK_S_OK) break;
    names.push_back(found);
  }
  EXPECT_EQ(TLK_E_FAIL, hr);
  // "bench" is absent because its user entry was deleted and the listing covers scope 0 alone.
  EXPECT_EQ((std::vector<std::wstring>{L"other", L"third"}), names);

  // Nothing is stored that load and enumeration would refuse.
  EXPECT_EQ(TLK_E_INVALIDARG, TlkSaveNamedConnection(L"", 0, L"x"));
  EXPECT_EQ(TLK_E_INVALIDARG, TlkSaveNamedConnection(std::wstring(256, L'n').c_str(), 0, L"x"));
  EXPECT_EQ(TLK_S_OK, TlkSaveNamedConnection(std::wstring(255, L'n').c_str(), 0, L"x"));
  EXPECT_EQ(TLK_E_INVALIDARG,
            TlkSaveNamedConnection(L"long", 0, std::wstring(TLK_NAMEDCONN_MAX_STRING + 1, L's').c_str()));
  // Both limits are tested on each side: 255 characters pass and 256 fail for a name, and the
  // longest string must also load back whole.
  const std::wstring longest(TLK_NAMEDCONN_MAX_STRING, L's');
  EXPECT_EQ(TLK_S_OK, TlkSaveNamedConnection(L"long", 0, longest.c_str()));
  EXPECT_EQ(longest, Load(L"long", 0, &hr));
  EXPECT_EQ(TLK_E_POINTER, TlkSaveNamedConnection(nullptr, 0, L"x"));
  EXPECT_EQ(TLK_E_POINTER, TlkSaveNamedConnection(L"n", 0, nullptr));
}

TEST_F(PluginChannelTest, NamesThatNoConnectStringCouldOpenAreRefusedAtSave) {
  // The first field of a connect string ends at ';' and starts after
  // blanks: such names could be saved but never opened.
  const wchar_t* const refused[] = {L"lab;2", L" lab", L"lab ", L"\tlab", L"la\nb", L"la\x7F" L"b",
                                    L"la\x1B" L"b"};
  for (const wchar_t* name : refused) {
    EXPECT_EQ(TLK_E_INVALIDARG, TlkSaveNamedConnection(name, 0, L"RS232;port=COM3"))
        << std::wstring(name).size();
  }
  int size = 0;
  EXPECT_EQ(TLK_E_ACCESSDENIED, TlkEnumNamedConnection(0, 0, nullptr, &size));  // nothing was stored
  for (const wchar_t* name : {L"lab 2", L"Prüfstand", L"a.b-c_d"}) {
    ASSERT_EQ(TLK_S_OK, TlkSaveNamedConnection(name, 0, L"LOOP; name=Kept"));
    TlkHandle h = Open(name);
    TlkCloseCom(h);
  }
}

TEST_F(PluginChannelTest, ADamagedStoreKeepsTheCodesAndRecordsWhichFile) {
  const std::string file = m_dir.path() + "/user.db";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(4096, 'j');
  }
  TlkOpenFailure f{};
  struct Case {
    const char* call;
    std::function<TlkResult()> run;
    TlkResult expected;
  };
  const Case cases[] = {
      {"save", [] { return TlkSaveNamedConnection(L"lab", 0, L"x"); }, TLK_E_ACCESSDENIED},
      {"load", [] { return TlkLoadNamedConnection(L"lab", 0, nullptr, nullptr); }, TLK_E_ACCESSDENIED},
      {"delete", [] { return TlkDeleteNamedConnection(L"lab", 0); }, TLK_E_ACCESSDENIED},
      {"enum", [] { int n = 0; return TlkEnumNamedConnection(0, 0, nullptr, &n); }, TLK_E_ACCESSDENIED},
      {"open", [] { TlkHandle h = nullptr; return TlkOpenComEx(&h, L"lab"); }, TLK_E_CONNECT_STRING},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.expected, k.run()) << k.call;
    ASSERT_EQ(TLK_S_OK, TlkGetLastOpenFailure(&f)) << k.call;
    EXPECT_EQ(TLK_OPENFAIL_SETTINGS_DAMAGED, f.cause) << k.call;
    EXPECT_EQ(k.expected, f.result) << k.call;
    EXPECT_STREQ(file.c_str(), f.path) << k.call;
    EXPECT_NE(nullptr, std::strstr(f.text, "damaged")) << f.text;
  }
  // The machine's store is sound and still found; the damaged file is left
  // as it was.
  ASSERT_EQ(TLK_S_OK, TlkSaveNamedConnection(L"bench", 1, L"RS232;port=COM3"));
  int32_t scope = -1;
  int size = 0;
  EXPECT_EQ(TLK_S_OK, TlkIsNamedConnection(L"bench", &scope, nullptr, &size));
  EXPECT_EQ(TLK_NAMEDCONN_MACHINE, scope);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(4096, 'j'),
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

TEST_F(PluginChannelTest, OpenFollowsNamedConnectionsTenLevelsDeep) {
  ASSERT_EQ(TLK_S_OK, TlkSaveNamedConnection(L"n0", 0, L"LOOP; name=Chained"));
  // Each name points to the one before it, and i % 2 alternates the scope, so every step crosses
  // between user and machine. The "; tail" must be dropped, or the next name would not be found.
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(TLK_S_OK, TlkSaveNamedConnection((L"n" + std::to_wstring(i)).c_str(), i % 2,
                                               (L"n" + std::to_wstring(i - 1) + L"; tail").c_str()));
  }
  TlkHandle h = nullptr;
  ASSERT_EQ(TLK_S_OK, TlkOpenComEx(&h, L"n9"));  // ten names, then the plug-in string
  TlkBoardInfo info{};
  ASSERT_GE(TlkGetInfo(h, &info), 0);
  EXPECT_STREQ("Chained", reinterpret_cast<const char*>(info.boardName));
  TlkCloseCom(h);
  EXPECT_EQ(TLK_E_CONNECT_STRING, TlkOpenComEx(&h, L"n10"));  // the eleventh
  EXPECT_EQ(nullptr, h);
  // A name that refers to itself has no end, so it is the level limit that turns it into an error.
  ASSERT_EQ(TLK_S_OK, TlkSaveNamedConnection(L"loop", 0, L"loop"));
  EXPECT_EQ(TLK_E_CONNECT_STRING, TlkOpenComEx(&h, L"loop"));
  EXPECT_EQ(TLK_E_CONNECT_STRING, TlkOpenComEx(&h, L"xyz"));
}

}  // namespace
