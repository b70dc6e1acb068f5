// Serial connect strings beyond the COM-number form: "RS232;device=PATH;..."
// names the device by its path, so that no TLK_COM<n> variable or store
// entry is needed, and keys for the line settings that the comm state
// carries, on either form:
//
//   databits=5..8   parity=none|odd|even|mark|space   stopbits=1|1.5|2
//   flow=none|rtscts|xonxoff   dtr=on|off   rts=on|off
//
// Keys are separated by ';', names compare without regard to ASCII case,
// blanks around names and values are dropped. The COM-number form
// ("RS232;port=COMn;speed=...;tmoRI=...") is read by TlkIsRS232ConnectString
// exactly as before; these keys come on top of it. Stateless; thread-safe.
#ifndef TLK_SESSION_RS232_CONNECT_STRING_H
#define TLK_SESSION_RS232_CONNECT_STRING_H

#include <string>

#include "tlkcom.h"

namespace tlk {

// What a serial connect string asks for.
struct SerialConnectRequest {
  int comNumber = 0;         // COMn, when no device path is given
  std::string devicePath;    // device=PATH (an absolute path), else empty
  DCB commState{};           // the defaults, with speed and the line keys applied
  COMMTIMEOUTS timeouts{};   // the defaults, with the tmo keys applied
  bool lineKeys = false;     // any of the line keys above was given
  int dtr = -1;              // -1 as the driver does (raised), 0 low, 1 high
  int rts = -1;              // -1 as the comm state says, 0 low, 1 high
};

// Parses `connectString`. TLK_S_OK with `*request` filled; TLK_E_FAIL when
// it is no serial connect string at all (another kind: plug-in, name);
// TLK_E_CONNECT_STRING when it is one with a bad key or value (a relative
// or empty device path, both a device and a COM port, parity=maybe, ...).
TlkResult ParseSerialConnectString(const wchar_t* connectString, SerialConnectRequest* request);

}  // namespace tlk

#endif  // TLK_SESSION_RS232_CONNECT_STRING_H
