// Why a serial device could not be opened, through the public API: the
// open keeps its result code (TLK_E_FAIL) and leaves no session, while
// TlkGetLastOpenFailure and the log say why (no such device, busy with the
// holding process, access denied with the device's group, not a terminal).
// Real devices: pseudo-terminals, /dev/null, a directory.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/settings_store.h"
#include "support/pty_pair.h"
#include "tlkcom.h"

namespace tlk::test {
namespace {

constexpr int kCom = 41;

std::wstring ConnectString() { return L"RS232;port=COM" + std::to_wstring(kCom) + L";speed=115200"; }

// Opens COM41 (mapped to `path`), expects the open to fail as it always
// has, and returns the record of the failure.
TlkOpenFailure FailedOpen(const std::string& path) {
  ScopedComMapping map(kCom, path);
  TlkHandle h = reinterpret_cast<TlkHandle>(0x1);
  EXPECT_EQ(TlkOpenComEx(&h, ConnectString().c_str()), TLK_E_FAIL);
  EXPECT_EQ(h, nullptr);
  TlkOpenFailure f{};
  EXPECT_EQ(TlkGetLastOpenFailure(&f), TLK_S_OK);
  EXPECT_EQ(f.result, TLK_E_FAIL);
  EXPECT_EQ(f.comNumber, kCom);
  EXPECT_EQ(std::string(f.path), path);
  return f;
}

TEST(SerialOpenFailure, NothingIsRecordedBeforeAnOpenFails) {
  // A fresh process, so that no earlier test has failed an open.
  const pid_t pid = fork();
  if (pid == 0) {
    TlkOpenFailure f;
    f.cause = 99;
    const bool ok = TlkGetLastOpenFailure(&f) == TLK_S_FALSE && f.cause == TLK_OPENFAIL_NONE && f.text[0] == '\0';
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(TlkGetLastOpenFailure(nullptr), TLK_E_POINTER);
}

TEST(SerialOpenFailure, EachCauseIsNamed) {
  struct Case {
    std::string path;
    uint32_t cause;
    const char* text;
  };
  const Case cases[] = {
      {"/dev/tlk-no-such-device", TLK_OPENFAIL_NOT_FOUND, ": no such device"},
      {"/dev/null", TLK_OPENFAIL_NOT_A_TERMINAL, ": not a terminal device"},
      {"/tmp", TLK_OPENFAIL_NOT_A_TERMINAL, ": a directory, not a serial port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const TlkOpenFailure f = FailedOpen(c.path);
    EXPECT_EQ(f.cause, c.cause);
    EXPECT_NE(f.osError, 0);
    EXPECT_EQ(std::string(f.text).rfind(c.path + c.text, 0), 0u) << f.text;
  }
}

TEST(SerialOpenFailure, BusyNamesTheHoldingProcessAndTheLogSaysIt) {
  PtyPair pty;
  ASSERT_TRUE(pty.Ok());
  ScopedComMapping map(kCom, pty.SlavePath());
  TlkHandle first = nullptr;
  ASSERT_EQ(TlkOpenComEx(&first, ConnectString().c_str()), TLK_S_OK);

  ASSERT_EQ(TlkEnableLogging(64 * 1024), TLK_S_OK);
  TlkSetLogVerbosity(TLK_LOGLVL_BASIC);
  const TlkOpenFailure f = FailedOpen(pty.SlavePath());
  EXPECT_EQ(f.cause, TLK_OPENFAIL_BUSY);
  EXPECT_EQ(f.holderPid, getpid()) << "this process holds it through the first session";
  EXPECT_NE(std::string(f.text).find("the device is in use by process " + std::to_string(getpid())),
            std::string::npos)
      << f.text;

  std::string log;
  char line[512];
  while (TlkReadLogLine(line, sizeof line, nullptr) == TLK_S_OK) log += line;
  EXPECT_NE(log.find("cannot open COM" + std::to_string(kCom) + " (" + pty.SlavePath() + ": the device is in use"),
            std::string::npos)
      << log;
  TlkSetLogVerbosity(0);
  TlkEnableLogging(0);
  TlkCloseCom(first);

  // Once the first session is gone the device opens again.
  TlkHandle again = nullptr;
  EXPECT_EQ(TlkOpenComEx(&again, ConnectString().c_str()), TLK_S_OK);
  TlkCloseCom(again);
}

// A device open in two processes: the one that holds its lock is named as
// the holder (the one to ask), the other (here the far end of the pty, as a
// simulator would be) separately.
TEST(SerialOpenFailure, BusyNamesTheLockHolderAndEveryOtherHolderApart) {
  PtyPair pty;  // this process keeps the slave open, without a lock
  ASSERT_TRUE(pty.Ok());
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1) << "the child could not lock the device";
  const TlkOpenFailure f = FailedOpen(pty.SlavePath());
  (void)!write(release[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

  EXPECT_EQ(f.cause, TLK_OPENFAIL_BUSY);
  EXPECT_EQ(f.holderPid, child) << f.text;
  const std::string text = f.text;
  EXPECT_NE(text.find("in use by process " + std::to_string(child)), std::string::npos) << text;
  EXPECT_NE(text.find("which holds its lock"), std::string::npos) << text;
  EXPECT_NE(text.find("also open in process " + std::to_string(getpid())), std::string::npos) << text;
}

TEST(SerialOpenFailure, AccessDeniedNamesTheDevicesGroup) {
  PtyPair pty;  // owned by root (when we are), mode 0620
  ASSERT_TRUE(pty.Ok());
  struct stat st {};
  ASSERT_EQ(stat(pty.SlavePath().c_str(), &st), 0);
  const group* gr = getgrgid(st.st_gid);
  ASSERT_NE(gr, nullptr);
  const std::string groupName = gr->gr_name;
  if (getuid() != 0) {
    // Without root the test makes its own device unreadable to itself.
    ASSERT_EQ(chmod(pty.SlavePath().c_str(), 0), 0);
  }
  // An unprivileged child opens it (root would be let in).
  const pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    ScopedComMapping map(kCom, pty.SlavePath());
    TlkHandle h = nullptr;
    if (TlkOpenComEx(&h, ConnectString().c_str()) != TLK_E_FAIL || h != nullptr) _exit(4);
    TlkOpenFailure f{};
    if (TlkGetLastOpenFailure(&f) != TLK_S_OK) _exit(5);
    if (f.cause != TLK_OPENFAIL_ACCESS_DENIED) _exit(6);
    if (groupName != f.group) _exit(7);
    if (std::string(f.text).find("permission denied (the device belongs to group " + groupName + ")") ==
        std::string::npos)
      _exit(8);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check number " << WEXITSTATUS(status);
}

TEST(ComPortDevice, SaysWhichDeviceANumberNamesAndWhy) {
  namespace p = tlk::platform;
  char path[64];
  uint32_t source = 0;
  {
    ScopedComMapping map(43, "/dev/ttyUSB7");
    ASSERT_EQ(TlkGetComPortDevice(43, path, sizeof path, &source), TLK_S_OK);
    EXPECT_STREQ(path, "/dev/ttyUSB7");
    EXPECT_EQ(source, TLK_COMSRC_ENVIRONMENT);
    char small[8];
    EXPECT_EQ(TlkGetComPortDevice(43, small, sizeof small, nullptr), TLK_S_FALSE);
    EXPECT_STREQ(small, "/dev/tt");
  }
  // The settings store (the suite's own folder) maps COM44.
  const std::vector<uint8_t> data = p::EncodeRegString(L"/dev/stored44");
  ASSERT_EQ(p::SettingsStore::Default().Write(p::SettingsRoot::kUser,
                                              [&](p::SettingsWriter& w) {
                                                return w.SetValue(p::PortsKeyPath(), "COM44", p::kRegSz,
                                                                  data.data(), data.size());
                                              }),
            p::SettingsStatus::kOk);
  ASSERT_EQ(TlkGetComPortDevice(44, path, sizeof path, &source), TLK_S_OK);
  EXPECT_STREQ(path, "/dev/stored44");
  EXPECT_EQ(source, TLK_COMSRC_SETTINGS);
  p::SettingsStore::Default().Write(p::SettingsRoot::kUser, [&](p::SettingsWriter& w) {
    return w.DeleteValue(p::PortsKeyPath(), "COM44");
  });

  ASSERT_EQ(TlkGetComPortDevice(45, path, sizeof path, &source), TLK_S_OK);
  EXPECT_STREQ(path, "/dev/ttyS44");
  EXPECT_EQ(source, TLK_COMSRC_DEFAULT);
  EXPECT_EQ(TlkGetComPortDevice(0, path, sizeof path, &source), TLK_E_INVALIDARG);
  EXPECT_EQ(TlkGetComPortDevice(1, nullptr, 10, &source), TLK_E_POINTER);
  EXPECT_EQ(TlkGetComPortDevice(1, path, 0, &source), TLK_E_POINTER);
}

}  // namespace
}  // namespace tlk::test
