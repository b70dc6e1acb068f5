// The built-in board-server plug-in (TLK_CLSID_BOARD_SERVER, short ID
// "SERVER"): a board that `tlk serve` shares with other clients, packet by
// packet, over TCP (board_server_wire.h). The server owns the line; this
// plug-in carries one session's exchanges and feature locks to it.
//
// Its part of the connect string, fields separated by ';' (blanks around
// them ignored, keys in any case):
//   HOST[:PORT]     the server ([v6-address]:port); PORT 7410 when not given
//   COMn            the board on the server (COM1 when not given)
//   host=H port=P com=N   the same as keys
//   speed=BAUD      the line speed asked for (0, the default: the line's)
//   exclusive=0|1   the board for this client alone (0)
//   tokenfile=PATH  the server's token from PATH's first line; without it
//                   $TLK_SERVE_TOKEN, else the token file the server writes
//                   for its port (BoardServerTokenPath)
//   timeout=MS      how long one request waits for its reply (5000)
// e.g. "SERVER;127.0.0.1;COM2" or "SERVER;host=pc;port=7411;com=1;exclusive=1".
// The token itself never goes into the connect string, which the log shows
// and named connections store.
//
// Result codes of Connect: TLK_E_CONNECT_STRING for a part it cannot read;
// TLK_E_SERVER_CONNECT when the server cannot be reached, there is no token
// or the server refuses it; the server's refusals (TLK_E_SERVER_PORT_*)
// unchanged. Exchanges give the line's codes, TLK_E_FEATURE_NOT_LOCKED for
// a feature another client holds, TLK_E_RESPONSE_TIMEOUT when the server
// did not answer in time, and TLK_E_REMOTE_LOST once the connection is
// gone. The error-text interface tells the server's reason.
//
// Threads: the library calls one object from up to four threads; its own
// lock keeps one request on the connection at a time (feature locks come
// without the session lock).
#ifndef TLK_TRANSPORT_BOARD_SERVER_BOARD_SERVER_PLUGIN_H
#define TLK_TRANSPORT_BOARD_SERVER_BOARD_SERVER_PLUGIN_H

#include <cstdint>
#include <string>

#include "tlkcom.h"

namespace tlk::plugins {

struct BoardServerSettings {
  std::string host;
  uint32_t port = 7410;
  uint32_t com = 1;
  uint32_t speed = 0;
  bool exclusive = false;
  std::string tokenFile;
  uint32_t timeoutMs = 5000;
};

// Reads the plug-in's part; false when it names no server or has a field it
// does not know or cannot read.
bool ParseBoardServerPart(const std::wstring& part, BoardServerSettings* settings);

// The token file `tlk serve` writes for `port`: serve-PORT.token in
// $TLK_SETTINGS_DIR, else in ${XDG_CONFIG_HOME:-$HOME/.config}/tlkcom.
std::string BoardServerTokenPath(uint32_t port);

// The class factory of the built-in plug-in (TlkGetClassObjectFn).
TlkResult TLK_STDCALL CreateBoardServerPlugin(const TlkGuid* clsid, const TlkGuid* iid, void** out);

}  // namespace tlk::plugins

#endif  // TLK_TRANSPORT_BOARD_SERVER_BOARD_SERVER_PLUGIN_H
