// The default line settings and comm timeouts of a serial session.
#include "serial/comm_defaults.h"

namespace tlk {

namespace {

constexpr uint32_t kDefaultBaudRate = 9600;

}  // namespace

DCB DefaultCommState() {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = kDefaultBaudRate;
  dcb.fBinary = 1;
  dcb.fRtsControl = 1;  // enable
  dcb.XonLim = 100;
  dcb.XoffLim = 100;
  dcb.ByteSize = 8;
  dcb.Parity = 0;
  dcb.StopBits = 0;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}

COMMTIMEOUTS DefaultCommTimeouts() { return COMMTIMEOUTS{40, 40, 50, 40, 50}; }

}  // namespace tlk
