// What the server knows of every open connection, whatever its protocol
// (the board clients' frames, the page's HTTP and WebSocket): it can be
// ended from any thread and it describes itself for the status.
//
// Threads: both members may be called from any thread.
#pragma once

#include "../json.h"

namespace tlk::serve {

class Connection {
public:
  virtual ~Connection() = default;
  // Ends the connection on its own strand; the server forgets the client.
  virtual void closeLater() = 0;
  // {"client","peer",...} for the server's status.
  virtual Json status() const = 0;
};

}  // namespace tlk::serve
