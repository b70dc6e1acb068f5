// The virtual target as a child process of the tool: finding the tlk-sim
// executable, starting it in the background (it serves one pseudo-terminal
// and prints its device path), reading its variable list, and stopping it.
// A SimProcess belongs to the thread that started it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "values.h"

namespace tlk {

// Owns one file descriptor; closes it on destruction.
class UniqueFd final {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return m_fd; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

private:
  int m_fd = -1;
};

// The tlk-sim executable: next to the running tlk, then $TLK_SIM_EXE, then
// the PATH, then the build tree this tlk was built in. Throws ToolError.
std::string findSimExecutable();

// One variable of the virtual target, as `tlk-sim --list --json` lists it.
struct SimVariable {
  std::string name;
  uint64_t address = 0;
  ValueSpec type;
  bool writable = false;
  std::string description;
};

// Runs `exe --list --json [--board board]` and parses its output. Throws
// ToolError when the simulator fails or prints something unexpected.
std::vector<SimVariable> listSimVariables(const std::string& exe, const std::string& board);

// What `tlk-sim --describe` says of a board.
struct SimBoard {
  std::string name;
  uint64_t memoryBase = 0;  // target units
  uint64_t memorySize = 0;  // target units
  unsigned unitBytes = 1;   // bytes per address unit
  std::string description;  // the whole JSON document
};

// Runs `exe --firmware [--board board]`: the board's firmware ELF file, or
// empty when tlk-sim has none for it.
std::string simFirmwarePath(const std::string& exe, const std::string& board);

// Runs `exe --describe [--board board] [options...]`. Throws ToolError.
SimBoard describeSimBoard(const std::string& exe, const std::string& board,
                          const std::vector<std::string>& options = {});

class Secret;

// The board preset of tlk-sim that is protected by a password.
constexpr const char* kProtectedSimBoard = "v4-protected";

// A running tlk-sim. The destructor stops it with SIGTERM and reaps it; the
// child also gets SIGTERM should the tool die first.
class SimProcess final {
public:
  // Starts the simulator and waits (at most a few seconds) for its device
  // path. `password`, when given, protects the board: it goes to tlk-sim in
  // its environment (TLK_SIM_PASSWORD), never on its command line. Throws
  // ToolError.
  // `options` are more tlk-sim options (such as --flash-programmer).
  static std::unique_ptr<SimProcess> start(const std::string& exe, const std::string& board,
                                           const Secret* password = nullptr,
                                           const std::vector<std::string>& options = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& devicePath() const { return m_device; }

private:
  SimProcess(pid_t pid, UniqueFd output) : m_pid(pid), m_output(std::move(output)) {}

  pid_t m_pid;
  // Kept open for the simulator's life so that its later writes to stdout
  // never meet a closed pipe.
  UniqueFd m_output;
  std::string m_device;
};

}  // namespace tlk
