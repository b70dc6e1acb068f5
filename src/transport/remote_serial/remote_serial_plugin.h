// The built-in remote-serial plug-in (TLK_CLSID_REMOTE_SERIAL, short ID
// "TCP"): COM n of another machine through a serial-to-network server such
// as ser2net, over TCP, raw or with RFC 2217. Each packet is one frame of
// the serial transport (the same CTlkRS232 and frame codec as a local port)
// over a TelnetSerialDevice.
//
// Its part of the connect string, fields separated by ';' (blanks around
// them ignored, keys in any case):
//   SERVER        host or host:port ([v6-address]:port); without a port,
//                 COM n is port 2000 + n - 1
//   COMn          the port of the server (with SERVER)
//   host=H port=P the server directly
//   speed=BAUD    line speed (115200)
//   rfc2217=0|1   telnet with COM port control (1, the default) or raw TCP
//   timeout=MS    the read time an answer's first bytes get (the serial
//                 default of 50 ms plus 40 ms per byte otherwise)
//   exclusive=..  accepted for compatibility; the server decides
// e.g. "TCP;host=127.0.0.1;port=2000;rfc2217=1;speed=115200", or what
// TlkOpenCom builds: "{clsid};pi.local;COM3;speed=115200;exclusive=1".
//
// Result codes of Connect: TLK_E_CONNECT_STRING for a part it cannot read;
// TLK_E_SERVER_CONNECT when the server cannot be reached (refused, no such
// host, timed out); TLK_E_SERVER_RESPONSE when the server does not confirm
// the line speed. Exchanges give the serial transport's codes, and
// TLK_E_REMOTE_LOST once the server closed the connection. The error-text
// interface tells the details of each.
//
// Threads: the library calls one object from up to four threads, one call
// at a time (its session lock); the object keeps no per-thread state.
#ifndef TLK_TRANSPORT_REMOTE_SERIAL_REMOTE_SERIAL_PLUGIN_H
#define TLK_TRANSPORT_REMOTE_SERIAL_REMOTE_SERIAL_PLUGIN_H

#include <cstdint>
#include <string>

#include "tlkcom.h"

namespace tlk::plugins {

// The settings of one remote serial port, read from the plug-in's part.
struct RemoteSerialSettings {
  std::string host;
  uint32_t port = 0;
  uint32_t speed = 115200;
  bool rfc2217 = true;
  uint32_t timeoutMs = 0;  // 0: the serial transport's default
};

// Reads the plug-in's part; false when it names no server or has a field
// it does not know or cannot read.
bool ParseRemoteSerialPart(const std::wstring& part, RemoteSerialSettings* settings);

// The class factory of the built-in plug-in (TlkGetClassObjectFn).
TlkResult TLK_STDCALL CreateRemoteSerialPlugin(const TlkGuid* clsid, const TlkGuid* iid, void** out);

}  // namespace tlk::plugins

#endif  // TLK_TRANSPORT_REMOTE_SERIAL_REMOTE_SERIAL_PLUGIN_H
