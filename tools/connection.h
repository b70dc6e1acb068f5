// How the tool reaches a target: a connect string (-c), a serial device (-d,
// mapped to a free COM number through TLK_COM<n> in this process), or the
// virtual target (--sim, started in the background for the command's
// duration). A Connection owns the session and, with --sim, the simulator;
// it belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim_process.h"
#include "tlkcom.h"

namespace tlk {

struct ConnectOptions {
  std::string connect;  // -c
  std::string device;   // -d
  uint32_t baud = 115200;
  bool sim = false;
  std::string board;  // --board, with --sim
};

// Maps the device path to a COM number by setting TLK_COM<n> in this
// process: reuses a number that already names this path, else takes the
// first n without a variable. Returns n. Throws ToolError.
int mapDeviceToComNumber(const std::string& device);

// The serial connect string for a COM number and speed.
std::wstring serialConnectString(int comNumber, uint32_t baud);

// UTF-8 (or the locale's encoding) to a wide string. Throws UsageError.
std::wstring widen(const std::string& text);

// Resolves variable names of the virtual target. Lists the variables on
// first use (only with --sim).
class SimVariables final {
public:
  explicit SimVariables(const ConnectOptions& options) : m_options(options) {}

  // The variable called `name`, or nullptr when there is none. Throws
  // UsageError without --sim, ToolError when the list cannot be had.
  const SimVariable* find(const std::string& name);

private:
  const ConnectOptions& m_options;
  bool m_loaded = false;
  std::vector<SimVariable> m_vars;
};

class Connection final {
public:
  // Opens the session the options name (starting tlk-sim first with --sim).
  // Does not contact the target. Throws UsageError, ToolError or
  // LibraryError.
  static std::unique_ptr<Connection> open(const ConnectOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  TlkHandle handle() const { return m_handle; }

private:
  Connection() = default;

  // Declared first so that it is destroyed last: the session closes before
  // the simulator stops.
  std::unique_ptr<SimProcess> m_sim;
  TlkHandle m_handle = nullptr;
};

}  // namespace tlk
