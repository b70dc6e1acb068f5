// The board's authentication: challenge (0x2C) and answer (0x2D) of a V4
// board whose configuration holds a password digest, and the gate that
// answers the protected services "Authentication is needed" until a host
// has answered a challenge. The board keeps only the digest.
#ifndef TLKSIM_ACCESS_H
#define TLKSIM_ACCESS_H

#include <cstdint>
#include <vector>

namespace tlksim {

class Board;
struct Request;

struct AccessState {
  bool authenticated = false;
  uint8_t level = 0;
  // The challenge of the last 0x2C, good for one answer.
  bool challengePending = false;
  uint8_t challengeRequire = 0;
  std::vector<uint8_t> challenge;
};

// True when `request` may be served on this board now; false when it needs
// an authentication that has not taken place.
bool AccessAllows(const Board& board, const Request& request);
// The status a refused request gets: "Authentication is needed" (0x91).
uint8_t AuthenticationNeededStatus();

}  // namespace tlksim

#endif  // TLKSIM_ACCESS_H
