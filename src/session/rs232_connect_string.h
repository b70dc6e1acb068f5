// Serial connect strings ("RS232;port=COM3;speed=115200;tmoRI=40") and the
// default line settings and comm timeouts. The exports TlkIsRS232ConnectString,
// TlkBuildRS232ConnectString and TlkGetRS232Defaults are declared in tlkcom.h;
// this header adds the defaults as values for internal callers. Everything
// here is stateless and safe from any thread.
#ifndef TLK_SESSION_RS232_CONNECT_STRING_H
#define TLK_SESSION_RS232_CONNECT_STRING_H

#include "tlkcom.h"

namespace tlk {

// The default comm settings (9600 bit/s, 8N1, bit field 0x1001).
DCB DefaultCommState();

// The default comm timeouts of a serial session: 40, 40, 50, 40, 50.
COMMTIMEOUTS DefaultCommTimeouts();

}  // namespace tlk

#endif  // TLK_SESSION_RS232_CONNECT_STRING_H
