// The board's parameter block: the second generator's parameters, the
// motor model it drives, the status flags, the sampled signal, a
// calibration table and a pointer, laid out exactly as the firmware source
// (sim/firmware/) lays them out: each object on a 16-byte boundary, in the
// order of the source files, members at their natural alignment. Runs under
// the Target's lock.
#ifndef TLKSIM_FIRMWARE_BLOCK_H
#define TLKSIM_FIRMWARE_BLOCK_H

#include <cstdint>
#include <vector>

#include "board.h"

namespace tlksim {

class FirmwareBlock final {
 public:
  // Places the objects above the signal area when they fit the memory image
  // (otherwise the block is absent and Update does nothing) and writes their
  // initial values.
  explicit FirmwareBlock(Board& board);
  bool present() const { return !m_objects.empty(); }
  const std::vector<FirmwareObject>& objects() const { return m_objects; }

  // Moves the motor model on by dt seconds; `phase`, `amplitude` and
  // `offset` are the first generator's, for the sampled signal.
  void Update(double dt, double phase, double amplitude, double offset);

 private:
  uint64_t Address(const char* name, const char* file = "board_vars.c") const;
  double LoadSample(uint64_t at) const;
  void StoreSample(uint64_t at, double value);
  uint64_t LoadU(uint64_t at, size_t n) const;
  void StoreU(uint64_t at, uint64_t value, size_t n);

  Board& m_board;
  bool m_small;
  std::vector<FirmwareObject> m_objects;
  double m_motorPhase = 0.0;
  double m_position = 0.0;
};

}  // namespace tlksim

#endif  // TLKSIM_FIRMWARE_BLOCK_H
