// The board's flash programmer: a command/status variable and an I/O buffer
// in RAM, and a flash region of its own. A host writes the flash address,
// the byte count and the data into the buffer, then a command into the
// variable; the board reports busy (bit 7) for a time that grows with the
// byte count, then does the work and leaves the command's error code in the
// variable. Poll() runs around every request, on the board's clock.
#ifndef TLKSIM_FLASH_H
#define TLKSIM_FLASH_H

#include <cstdint>
#include <vector>

namespace tlksim {

class Board;

struct FlashState {
  std::vector<uint8_t> flash;   // erased: 0xFF
  bool initialised = false;
  bool busy = false;
  uint64_t doneAtNs = 0;        // board time the running command completes
  uint8_t command = 0;          // the running command as written
  uint16_t lastStatus = 0;      // what the board last left in the variable
};

// Brings the programmer to the board's present time: a command written
// since the last poll starts, a running one completes when its time is up.
void PollFlash(Board& board);

}  // namespace tlksim

#endif  // TLKSIM_FLASH_H
