// The default comm settings and timeouts of a serial session, as values for
// the serial driver and the connect-string parser. Stateless; thread-safe.
#ifndef TLK_SERIAL_COMM_DEFAULTS_H
#define TLK_SERIAL_COMM_DEFAULTS_H

#include "tlkcom.h"

namespace tlk {

// The default comm settings (9600 bit/s, 8N1, bit field 0x1001).
DCB DefaultCommState();

// The default comm timeouts of a serial session: 40, 40, 50, 40, 50.
COMMTIMEOUTS DefaultCommTimeouts();

}  // namespace tlk

#endif  // TLK_SERIAL_COMM_DEFAULTS_H
