// Serial connect strings that name the device by its path (device=PATH, or
// port=PATH), with the line settings as keys, through the public C API
// against tlk-sim on a pseudo-terminal: no TLK_COM<n> and no store entry,
// the tty's settings read back, a symbolic link as a by-id name would be,
// and the refusals of keys and values that cannot be meant.
#include <gtest/gtest.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "serial/tlk_rs232.h"
#include "session/rs232_connect_string.h"
#include "support/recording_serial.h"
#include "tlkcom.h"
#include "tlksim.h"

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The line settings of the tty at `path`, read through a descriptor of our
// own (the session's lock does not keep a reader of settings out).
termios SettingsOf(const std::string& path) {
  termios t{};
  const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) {
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
  }
  return t;
}

TEST(SerialDevicePath, OpensByPathWithTheLineSettingsAsked) {
  tlksim::PtyTarget board(tlksim::BoardPreset("v4"));
  const std::string path = board.DevicePath();
  // A pseudo-terminal keeps 8 data bits without parity whatever it is told
  // (the driver's own requests are checked below); stop bits, flow control
  // and the speed it keeps.
  const struct {
    std::wstring keys;
    bool twoStops, rtscts, xon;
  } cases[] = {
      {L"", false, false, false},
      {L";databits=7;parity=even;stopbits=2", true, false, false},
      {L"; Parity = ODD ; flow = rtscts", false, true, false},
      {L";parity=n;flow=xonxoff;dtr=off;rts=on", false, false, true},
  };
  for (const auto& c : cases) {
    for (const wchar_t* key : {L"device", L"port"}) {
      const std::wstring cs = L"RS232;" + std::wstring(key) + L"=" + Wide(path) + L";speed=57600" + c.keys;
      SCOPED_TRACE(std::string(cs.begin(), cs.end()));
      TlkHandle h = nullptr;
      ASSERT_EQ(TlkOpenComEx(&h, cs.c_str()), TLK_S_OK);
      TlkBoardInfo info{};
      EXPECT_GE(TlkDetect(h, &info), 0);
      EXPECT_EQ(info.protocolVersion, 4);
      const termios t = SettingsOf(path);
      EXPECT_EQ(cfgetospeed(&t), B57600);
      EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
      EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
      EXPECT_EQ((t.c_iflag & IXON) != 0, c.xon);
      TlkCloseCom(h);
    }
  }
}

// What the driver asks of the device for each key: data bits, parity,
// stop bits and the modem lines, which no pseudo-terminal shows.
TEST(SerialDevicePath, TheDriverAppliesEveryLineKey) {
  const struct {
    const wchar_t* keys;
    const char* line;
    const char* modem;
  } cases[] = {
      {L"", "line 9600 8 0 0", "dtr on"},
      {L";speed=57600;databits=7;parity=even;stopbits=2", "line 57600 7 2 2", "dtr on"},
      {L";parity=mark;stopbits=1.5;dtr=off;rts=on", "line 9600 8 3 1", "dtr off|rts on"},
      {L";databits=5;parity=space;rts=off", "line 9600 5 4 0", "rts off"},
  };
  for (const auto& c : cases) {
    const std::wstring cs = std::wstring(L"RS232;device=/dev/ttyX") + c.keys;
    SCOPED_TRACE(std::string(cs.begin(), cs.end()));
    tlk::SerialConnectRequest request;
    ASSERT_EQ(tlk::ParseSerialConnectString(cs.c_str(), &request), TLK_S_OK);
    EXPECT_EQ(request.devicePath, "/dev/ttyX");
    tlk::test::RecordingSerial device;
    CTlkRS232 port(device);
    ASSERT_EQ(port.OpenAndConfigure(-1, request.devicePath, request.commState, &request.timeouts, request.dtr,
                                    request.rts),
              TLK_S_OK);
    std::string calls;
    for (const std::string& call : device.calls) calls += call + "|";
    EXPECT_NE(calls.find(std::string(c.line) + "|"), std::string::npos) << calls;
    EXPECT_NE(calls.find(c.modem), std::string::npos) << calls;
  }
}

TEST(SerialDevicePath, ALinkNamesTheDeviceAsItsTargetDoes) {
  tlksim::PtyTarget board(tlksim::BoardPreset("legacy32"));
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tlk-by-id-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path link = dir / "usb-Maker_Board_0001-if00-port0";
  std::filesystem::create_symlink(board.DevicePath(), link);
  TlkHandle h = nullptr;
  const std::wstring cs = L"RS232;device=" + Wide(link.string()) + L";speed=115200";
  ASSERT_EQ(TlkOpenComEx(&h, cs.c_str()), TLK_S_OK);
  uint8_t value[4] = {};
  EXPECT_GE(TlkReadVar(h, value, 0x100, 4), 0);
  // The device is held: a second open by its own path is refused as busy.
  TlkHandle second = nullptr;
  EXPECT_EQ(TlkOpenComEx(&second, (L"RS232;device=" + Wide(board.DevicePath())).c_str()), TLK_E_FAIL);
  TlkOpenFailure f{};
  EXPECT_EQ(TlkGetLastOpenFailure(&f), TLK_S_OK);
  EXPECT_EQ(f.cause, TLK_OPENFAIL_BUSY);
  EXPECT_EQ(f.comNumber, 0);
  EXPECT_EQ(std::string(f.path), board.DevicePath());
  TlkCloseCom(h);
  std::filesystem::remove_all(dir);
}

TEST(SerialDevicePath, KeysThatCannotBeMeantAreRefused) {
  const wchar_t* const invalid[] = {
      L"RS232;device=",
      L"RS232;device=dev/ttyUSB0",
      L"RS232;port=COM3;device=/dev/ttyUSB0",
      L"RS232;device=/dev/ttyUSB0;device=/dev/ttyUSB1",
      L"RS232;device=/dev/ttyUSB0;parity=maybe",
      L"RS232;device=/dev/ttyUSB0;databits=9",
      L"RS232;device=/dev/ttyUSB0;stopbits=3",
      L"RS232;device=/dev/ttyUSB0;flow=dsr",
      L"RS232;device=/dev/ttyUSB0;dtr=sometimes",
      L"RS232;device=/dev/ttyUSB0;speed=fast",
      L"RS232;port=COM3;parity=maybe",
  };
  for (const wchar_t* cs : invalid) {
    SCOPED_TRACE(std::wstring(cs).size());
    TlkHandle h = reinterpret_cast<TlkHandle>(0x1);
    EXPECT_EQ(TlkOpenComEx(&h, cs), TLK_E_CONNECT_STRING) << std::string(cs, cs + std::wcslen(cs));
    EXPECT_EQ(h, nullptr);
  }
  // A device that is not there fails to open, as a COM port would, and the
  // failure names the path.
  TlkHandle h = nullptr;
  EXPECT_EQ(TlkOpenComEx(&h, L"RS232;device=/dev/tlk-no-such-device"), TLK_E_FAIL);
  TlkOpenFailure f{};
  EXPECT_EQ(TlkGetLastOpenFailure(&f), TLK_S_OK);
  EXPECT_EQ(f.cause, TLK_OPENFAIL_NOT_FOUND);
  EXPECT_EQ(std::string(f.path), "/dev/tlk-no-such-device");
  // The COM-number form is read as it always was.
  int com = 0;
  DCB dcb{};
  EXPECT_EQ(TlkIsRS232ConnectString(L"RS232;port=COM3;speed=19200;parity=even", &com, &dcb, nullptr), TLK_S_OK);
  EXPECT_EQ(com, 3);
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_EQ(TlkIsRS232ConnectString(L"RS232;device=/dev/ttyUSB0", &com, &dcb, nullptr), TLK_E_FAIL);
}

}  // namespace
